#include "platform/peer_cred.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace mirvak::platform {
namespace {

TEST(PeerUid, SocketPairIsThisProcess) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto a = PeerUid(sv[0]);
  auto b = PeerUid(sv[1]);
  ::close(sv[0]);
  ::close(sv[1]);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*a, ::geteuid());
  EXPECT_EQ(*b, ::geteuid());
}

TEST(PeerUid, FailsOnSomethingElse) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto r = PeerUid(p[0]);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("peer credentials: ", 0), 0u) << r.error().Message();
}

// The uid the kernel reports is the one the peer had when it connected, whatever it claims.
TEST(PeerUid, ReportsTheConnectingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  char tmpl[] = "/tmp/mvp-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ::chmod(dir.c_str(), 0755);
  std::string path = dir + "/s";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(path.c_str(), 0666);
  ASSERT_EQ(::listen(lfd, 4), 0);

  for (uid_t uid : {uid_t{65534}, uid_t{4242}}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      gid_t g = static_cast<gid_t>(uid);
      if (::setgroups(1, &g) != 0 || ::setgid(g) != 0 || ::setuid(uid) != 0) ::_exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
      char c;
      (void)::read(fd, &c, 1);  // until the parent closes
      ::_exit(0);
    }
    int cfd = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(cfd, 0);
    auto got = PeerUid(cfd);
    ::close(cfd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, uid);
  }
  ::close(lfd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirvak::platform
