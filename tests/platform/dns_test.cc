#include "platform/dns.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fake_command_runner.h"

namespace mirvak::platform {
namespace {

using Args = std::vector<std::vector<std::string>>;
using Call = FakeCommandRunner::Call;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}
bool exists(const std::string& path) { return std::filesystem::exists(path); }

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/mvdns-XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// ---- darwin: networksetup through the recording runner ----

constexpr const char* kListing =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "Wi-Fi\n"
    "*Bluetooth PAN\n"
    "\n"
    "Thunderbolt Bridge\n"
    "USB 10/100/1000 LAN\n";

const std::vector<std::string> kList{"networksetup", "-listallnetworkservices"};

class NetworksetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner->Reply(kList, kListing);
    runner->Reply({"networksetup", "-getdnsservers", "Wi-Fi"}, "192.0.2.53\n2001:db8::53\n");
    runner->Reply({"networksetup", "-getdnsservers", "Thunderbolt Bridge"},
                  "There aren't any DNS Servers set on Thunderbolt Bridge.\n");
    runner->Reply({"networksetup", "-getdnsservers", "USB 10/100/1000 LAN"}, "198.51.100.7\n");
  }
  base::LogFunc logf() {
    return [this](std::string_view l) { logs.emplace_back(l); };
  }

  std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
  NetworksetupDns dns{runner};
  TempDir tmp;
  std::string saved = tmp / "dns-saved.json";
  std::vector<std::string> logs;
};

const std::string kSaved =
    "{\"Thunderbolt Bridge\":null,\"USB 10/100/1000 LAN\":[\"198.51.100.7\"],"
    "\"Wi-Fi\":[\"192.0.2.53\",\"2001:db8::53\"]}";

const std::vector<Call> kOverrideCalls = {
    {{"networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1"}, true},
    {{"networksetup", "-setdnsservers", "Thunderbolt Bridge", "1.1.1.1"}, true},
    {{"networksetup", "-setdnsservers", "USB 10/100/1000 LAN", "1.1.1.1"}, true},
    {{"dscacheutil", "-flushcache"}, true},
    {{"killall", "-HUP", "mDNSResponder"}, true},
};

TEST_F(NetworksetupTest, ServicesSkipHeadingDisabledAndEmptyLines) {
  auto names = services(dns);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names,
            (std::vector<std::string>{"Wi-Fi", "Thunderbolt Bridge", "USB 10/100/1000 LAN"}));
  EXPECT_EQ(runner->Calls(), (std::vector<Call>{{kList, false}}));
}

TEST_F(NetworksetupTest, ServersKeepOnlyAddresses) {
  struct Case {
    std::string output;
    std::vector<std::string> servers;
  };
  for (const auto& c : std::vector<Case>{{"192.0.2.1\n192.0.2.2\n", {"192.0.2.1", "192.0.2.2"}},
                                         {"There aren't any DNS Servers set on Wi-Fi.\n", {}},
                                         {"fe80::1 not-an-ip 300.1.1.1 01.2.3.4 ::ffff:192.0.2.9",
                                          {"fe80::1", "::ffff:192.0.2.9"}},
                                         {"", {}}}) {
    runner->Reply({"networksetup", "-getdnsservers", "X"}, c.output);
    EXPECT_EQ(dns.Servers("X"), c.servers) << c.output;
  }
  runner->Reply({"networksetup", "-getdnsservers", "X"}, "192.0.2.1\n",
                base::Error::New("exit status 1"));
  EXPECT_TRUE(dns.Servers("X").empty());
}

TEST_F(NetworksetupTest, OverrideSavesFirstThenSetsEveryEnabledService) {
  ASSERT_FALSE(setDNS(dns, saved, logf()));
  std::vector<Call> want = {
      {kList, false},
      {{"networksetup", "-getdnsservers", "Wi-Fi"}, false},
      {{"networksetup", "-getdnsservers", "Thunderbolt Bridge"}, false},
      {{"networksetup", "-getdnsservers", "USB 10/100/1000 LAN"}, false},
  };
  want.insert(want.end(), kOverrideCalls.begin(), kOverrideCalls.end());
  EXPECT_EQ(runner->Calls(), want);
  EXPECT_EQ(readFile(saved), kSaved);
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(logs.empty());
}

TEST_F(NetworksetupTest, SavedFileIsWrittenOnlyWhenAbsent) {
  // A crash left the user's true settings; the system now shows the override.
  const std::string earlier = "{\"Wi-Fi\":[\"203.0.113.1\"]}";
  writeFile(saved, earlier);
  ASSERT_FALSE(setDNS(dns, saved, logf()));
  std::vector<Call> want = {{kList, false}};
  want.insert(want.end(), kOverrideCalls.begin(), kOverrideCalls.end());
  EXPECT_EQ(runner->Calls(), want);
  EXPECT_EQ(readFile(saved), earlier);
}

TEST_F(NetworksetupTest, RestorePutsSavedServersBackAndEmptyForNone) {
  writeFile(saved, kSaved);
  restoreSavedDNS(dns, saved, logf());
  EXPECT_EQ(runner->Calls(),
            (std::vector<Call>{
                {{"networksetup", "-setdnsservers", "Thunderbolt Bridge", "Empty"}, true},
                {{"networksetup", "-setdnsservers", "USB 10/100/1000 LAN", "198.51.100.7"}, true},
                {{"networksetup", "-setdnsservers", "Wi-Fi", "192.0.2.53", "2001:db8::53"}, true},
                {{"dscacheutil", "-flushcache"}, true},
                {{"killall", "-HUP", "mDNSResponder"}, true},
            }));
  EXPECT_FALSE(exists(saved));
}

TEST_F(NetworksetupTest, RestoreOfSavedFileVariants) {
  struct Case {
    const char* name;
    std::string content;
    Args sets;  // setdnsservers calls expected
  };
  std::vector<Case> cases = {
      {"empty_list", "{\"Wi-Fi\":[]}", {{"networksetup", "-setdnsservers", "Wi-Fi", "Empty"}}},
      {"null_document", "null", {}},
      {"not_json", "{\"Wi-Fi\":[\"192.0.2.1\"", {}},
      {"wrong_shape", "{\"Wi-Fi\":\"192.0.2.1\"}", {}},
      {"not_an_object", "[\"Wi-Fi\"]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner->ClearCalls();
    writeFile(saved, c.content);
    restoreSavedDNS(dns, saved, logf());
    Args want = c.sets;
    want.push_back({"dscacheutil", "-flushcache"});
    want.push_back({"killall", "-HUP", "mDNSResponder"});
    EXPECT_EQ(runner->Args(), want);
    // Decoded or not, the file is gone and the caches flushed.
    EXPECT_FALSE(exists(saved));
  }
}

TEST_F(NetworksetupTest, RestoreWithoutSavedFileDoesNothing) {
  restoreSavedDNS(dns, saved, logf());
  EXPECT_TRUE(runner->Calls().empty());
}

TEST_F(NetworksetupTest, FailuresOfListingOrSavingChangeNothing) {
  runner->Reply(kList, "", base::Error::New("exit status 1"));
  base::Error err = setDNS(dns, saved, logf());
  EXPECT_EQ(err.Message(), "exit status 1");
  EXPECT_EQ(runner->Calls(), (std::vector<Call>{{kList, false}}));
  EXPECT_FALSE(exists(saved));

  runner->Reply(kList, kListing);
  runner->ClearCalls();
  std::string unwritable = tmp / "missing-dir/dns-saved.json";
  err = setDNS(dns, unwritable, logf());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no such file or directory"), std::string::npos) << err.Message();
  for (const auto& args : runner->Args()) EXPECT_NE(args[1], "-setdnsservers");
}

TEST_F(NetworksetupTest, OneFailingServiceIsLoggedAndTheOthersGoOn) {
  runner->Reply({"networksetup", "-setdnsservers", "Thunderbolt Bridge", "1.1.1.1"},
                "** Error: unable to set\n", base::Error::New("exit status 4"));
  ASSERT_FALSE(setDNS(dns, saved, logf()));
  EXPECT_EQ(logs, std::vector<std::string>{
                      "networksetup -setdnsservers Thunderbolt Bridge 1.1.1.1: exit status 4: "
                      "** Error: unable to set"});
  auto calls = runner->Args();
  EXPECT_EQ(calls[calls.size() - 3], (std::vector<std::string>{"networksetup", "-setdnsservers",
                                                               "USB 10/100/1000 LAN", "1.1.1.1"}));

  runner->Reply({"networksetup", "-setdnsservers", "Thunderbolt Bridge", "Empty"}, "no",
                base::Error::New("exit status 4"));
  logs.clear();
  runner->ClearCalls();
  restoreSavedDNS(dns, saved, logf());
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "networksetup -setdnsservers Thunderbolt Bridge Empty: exit status 4: no",
                      "dns: keeping " + saved + " to restore again"}));
  // The other services were still restored.
  calls = runner->Args();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      std::vector<std::string>{"networksetup", "-setdnsservers", "Wi-Fi",
                                               "192.0.2.53", "2001:db8::53"}),
            calls.end());
}

// A restore that fails for a service keeps the saved file, so the settings of a service left
// on the override are not lost: the next start tries again. A service that is no longer
// listed has nothing left to restore and does not hold the file back.
TEST_F(NetworksetupTest, FailedRestoreKeepsTheSavedFileForTheNextStart) {
  struct Case {
    const char* name;
    std::string savedContent;
    std::vector<std::string> failing;  // setdnsservers calls that fail
    bool listingFails;                 // the listing after the failure fails too
    bool kept;
  };
  const std::vector<std::string> wifi{"networksetup", "-setdnsservers", "Wi-Fi", "192.0.2.53",
                                      "2001:db8::53"};
  const std::vector<std::string> gone{"networksetup", "-setdnsservers", "Old LAN", "Empty"};
  const std::string withGone = "{\"Old LAN\":null,\"Wi-Fi\":[\"192.0.2.53\",\"2001:db8::53\"]}";
  const std::vector<Case> cases = {
      {"listed_service_fails", kSaved, wifi, false, true},
      {"listing_fails_too", kSaved, wifi, true, true},
      {"only_a_vanished_service_fails", withGone, gone, false, false},
      {"vanished_and_listed_fail", withGone, wifi, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fx = std::make_shared<FakeCommandRunner>();
    fx->Reply(kList, kListing, c.listingFails ? base::Error::New("exit status 1") : base::Error{});
    fx->Reply(c.failing, "** Error", base::Error::New("exit status 4"));
    if (c.failing != gone) fx->Reply(gone, "** Error", base::Error::New("exit status 4"));
    NetworksetupDns d(fx);
    writeFile(saved, c.savedContent);
    logs.clear();
    restoreSavedDNS(d, saved, logf());

    // Every saved service was tried, then the listing was asked, then the caches flushed.
    Args sets;
    for (const auto& a : fx->Args()) {
      if (a[1] == "-setdnsservers") sets.push_back(a);
    }
    EXPECT_EQ(sets.size(), c.savedContent == kSaved ? 3u : 2u);
    auto args = fx->Args();
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[args.size() - 3], kList);
    EXPECT_EQ(args.back(), (std::vector<std::string>{"killall", "-HUP", "mDNSResponder"}));

    EXPECT_EQ(exists(saved), c.kept);
    if (c.kept) {
      EXPECT_EQ(readFile(saved), c.savedContent);  // untouched, for the whole retry
      EXPECT_EQ(logs.back(), "dns: keeping " + saved + " to restore again");
      // Once the service can be set again, the next restore finishes the job.
      fx->Reply(c.failing, "");
      fx->Reply(gone, "");
      logs.clear();
      restoreSavedDNS(d, saved, logf());
      EXPECT_FALSE(exists(saved));
      EXPECT_TRUE(logs.empty()) << logs.front();
    } else {
      EXPECT_EQ(logs.size(), 1u);  // the failure itself, nothing about keeping
    }
    ::unlink(saved.c_str());
  }
}

TEST_F(NetworksetupTest, UnknownStateOfTheSavedFileCountsAsPresent) {
  // The saved path cannot be tested (its directory is a file): nothing is saved over a
  // guess, and the override still goes ahead.
  const std::string notDir = tmp / "plain";
  writeFile(notDir, "x");
  ASSERT_FALSE(setDNS(dns, notDir + "/dns-saved.json", logf()));
  std::vector<Call> want = {{kList, false}};
  want.insert(want.end(), kOverrideCalls.begin(), kOverrideCalls.end());
  EXPECT_EQ(runner->Calls(), want);
  EXPECT_EQ(readFile(notDir), "x");
}

TEST_F(NetworksetupTest, ServiceAddedAfterTheSaveIsOverriddenButNotRestored) {
  ASSERT_FALSE(setDNS(dns, saved, logf()));
  runner->Reply(kList, std::string(kListing) + "iPhone USB\n");
  runner->ClearCalls();
  ASSERT_FALSE(setDNS(dns, saved, logf()));  // the daemon died; the tunnel came up again
  auto calls = runner->Args();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      std::vector<std::string>{"networksetup", "-setdnsservers", "iPhone USB",
                                               "1.1.1.1"}),
            calls.end());
  EXPECT_EQ(readFile(saved), kSaved);
  runner->ClearCalls();
  restoreSavedDNS(dns, saved, logf());
  for (const auto& args : runner->Args()) EXPECT_NE(args.size() > 2 ? args[2] : "", "iPhone USB");
}

// ---- linux: the resolver configuration file, for real ----

class ResolvConfTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string path = tmp / "resolv.conf";
  std::string saved = tmp / "dns-saved.json";
  std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
  std::vector<std::string> logs;
  base::LogFunc logf = [this](std::string_view l) { logs.emplace_back(l); };
};

TEST_F(ResolvConfTest, OverrideAndRestoreRoundTrip) {
  struct Case {
    const char* name;
    std::string original;
    std::string overridden;
    std::string savedJson;  // with PATH for the file's path
  };
  std::vector<Case> cases = {
      {"two_servers_and_other_lines",
       "# written by dhcp\nsearch example.test\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n"
       "options edns0 trust-ad\n",
       "# written by dhcp\nsearch example.test\nnameserver 1.1.1.1\noptions edns0 trust-ad\n",
       "{\"PATH\":[\"192.0.2.53\",\"2001:db8::53\"]}"},
      {"no_servers", "search example.test\n", "search example.test\nnameserver 1.1.1.1\n",
       "{\"PATH\":null}"},
      {"empty_file", "", "nameserver 1.1.1.1\n", "{\"PATH\":null}"},
      {"zone_and_junk", "nameserver fe80::1%eth0\nnameserver bogus\n", "nameserver 1.1.1.1\n",
       "{\"PATH\":[\"fe80::1%eth0\"]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.original);
    ::chmod(path.c_str(), 0644);
    ResolvConfDns dns(path, runner, {});
    ASSERT_FALSE(setDNS(dns, saved, logf));
    EXPECT_EQ(readFile(path), c.overridden);
    std::string want = c.savedJson;
    want.replace(want.find("PATH"), 4, path);
    EXPECT_EQ(readFile(saved), want);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // the file keeps its mode

    restoreSavedDNS(dns, saved, logf);
    if (std::string(c.name) == "zone_and_junk") {
      EXPECT_EQ(readFile(path), "nameserver fe80::1%eth0\n");  // junk is not a server
    } else {
      EXPECT_EQ(readFile(path), c.original);
    }
    EXPECT_FALSE(exists(saved));
    EXPECT_TRUE(logs.empty());
  }
}

TEST_F(ResolvConfTest, SecondOverrideKeepsTheFirstSave) {
  writeFile(path, "nameserver 192.0.2.53\n");
  ResolvConfDns dns(path, runner, {});
  ASSERT_FALSE(setDNS(dns, saved, logf));
  // The daemon died here; its next tunnel overrides again before any restore.
  ASSERT_FALSE(setDNS(dns, saved, logf));
  EXPECT_EQ(readFile(path), "nameserver 1.1.1.1\n");
  restoreSavedDNS(dns, saved, logf);
  EXPECT_EQ(readFile(path), "nameserver 192.0.2.53\n");
}

TEST_F(ResolvConfTest, SymbolicLinkStaysAndItsTargetChanges) {
  std::string target = tmp / "stub-resolv.conf";
  writeFile(target, "nameserver 192.0.2.53\n");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ResolvConfDns dns(path, runner, {});
  ASSERT_FALSE(setDNS(dns, saved, logf));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(readFile(target), "nameserver 1.1.1.1\n");
  restoreSavedDNS(dns, saved, logf);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(readFile(target), "nameserver 192.0.2.53\n");
}

TEST_F(ResolvConfTest, FlushRunsTheGivenCommands) {
  writeFile(path, "nameserver 192.0.2.53\n");
  runner->Reply({"resolvectl", "flush-caches"}, "", base::Error::New("exit status 1"));
  ResolvConfDns dns(path, runner, {{"resolvectl", "flush-caches"}, {"nscd", "-i", "hosts"}});
  ASSERT_FALSE(setDNS(dns, saved, logf));
  restoreSavedDNS(dns, saved, logf);
  // A failing flush is ignored and logs nothing.
  EXPECT_EQ(runner->Args(), (Args{{"resolvectl", "flush-caches"},
                                  {"nscd", "-i", "hosts"},
                                  {"resolvectl", "flush-caches"},
                                  {"nscd", "-i", "hosts"}}));
  EXPECT_TRUE(logs.empty());
}

TEST_F(ResolvConfTest, MissingFileFailsTheOverrideWithNothingChanged) {
  ResolvConfDns dns(path, runner, {});
  base::Error err = setDNS(dns, saved, logf);
  EXPECT_EQ(err.Message(), "open " + path + ": no such file or directory");
  EXPECT_FALSE(exists(saved));
  EXPECT_FALSE(exists(path));
}

TEST_F(ResolvConfTest, OnlyItsOwnFileIsAService) {
  writeFile(path, "nameserver 192.0.2.53\n");
  ResolvConfDns dns(path, runner, {});
  EXPECT_EQ(dns.SetServers("/etc/hosts", {"1.1.1.1"}).Message(),
            "dns: unknown service \"/etc/hosts\"");
  EXPECT_TRUE(dns.Servers("/etc/hosts").empty());
  EXPECT_EQ(readFile(path), "nameserver 192.0.2.53\n");
  // A saved file naming another file restores nothing there and is still removed.
  writeFile(saved, "{\"/etc/hosts\":[\"192.0.2.1\"]}");
  restoreSavedDNS(dns, saved, logf);
  EXPECT_EQ(logs, std::vector<std::string>{"dns: unknown service \"/etc/hosts\""});
  EXPECT_FALSE(exists(saved));
}

}  // namespace
}  // namespace mirvak::platform

namespace mirvak::platform {
namespace {

// `ip netns exec` bind-mounts a per-namespace file over /etc/resolv.conf; such a file cannot
// be renamed over. Played with scratch files in a mount namespace of a child's own.
TEST(ResolvConfMount, BindMountedFileIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir tmp;
  std::string source = tmp / "netns-resolv.conf", path = tmp / "resolv.conf";
  std::string saved = tmp / "dns-saved.json";
  writeFile(source, "nameserver 192.0.2.53\n");
  writeFile(path, "nameserver 203.0.113.9\n");  // what the mount hides
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(12);
    ResolvConfDns dns(path, std::make_shared<FakeCommandRunner>(), {});
    if (setDNS(dns, saved, {})) ::_exit(13);
    if (readFile(path) != "nameserver 1.1.1.1\n") ::_exit(14);
    restoreSavedDNS(dns, saved, {});
    if (readFile(path) != "nameserver 192.0.2.53\n") ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 10) << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The mount went with the child; the file under it was never touched, and no temporary
  // file was left beside it.
  EXPECT_EQ(readFile(path), "nameserver 203.0.113.9\n");
  EXPECT_EQ(readFile(source), "nameserver 192.0.2.53\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp / ""))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"netns-resolv.conf", "resolv.conf"}));
}

}  // namespace
}  // namespace mirvak::platform

namespace mirvak::platform {
namespace {

// A resolver file that cannot be written when the settings are put back (here a read-only
// bind mount in a mount namespace of a child's own): the saved file stays, and the restore
// at the next start, with the file writable again, brings the user's servers back.
TEST(ResolvConfMount, RestoreThatCannotWriteKeepsTheSavedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir tmp;
  std::string path = tmp / "resolv.conf", saved = tmp / "dns-saved.json";
  writeFile(path, "search example.test\nnameserver 192.0.2.53\n");
  ResolvConfDns dns(path, std::make_shared<FakeCommandRunner>(), {});
  ASSERT_FALSE(setDNS(dns, saved, {}));
  const std::string savedText = readFile(saved);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(12);
    if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::_exit(13);
    }
    std::vector<std::string> logs;
    ResolvConfDns ro(path, std::make_shared<FakeCommandRunner>(), {});
    restoreSavedDNS(ro, saved, [&](std::string_view l) { logs.emplace_back(l); });
    if (readFile(path) != "search example.test\nnameserver 1.1.1.1\n") ::_exit(14);
    if (!exists(saved) || readFile(saved) != savedText) ::_exit(15);
    if (logs.size() != 2 || logs[0] != "open " + path + ": read-only file system" ||
        logs[1] != "dns: keeping " + saved + " to restore again") {
      ::_exit(16);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 10) << "no mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The next start, with the file writable.
  restoreSavedDNS(dns, saved, {});
  EXPECT_EQ(readFile(path), "search example.test\nnameserver 192.0.2.53\n");
  EXPECT_FALSE(exists(saved));
}

}  // namespace
}  // namespace mirvak::platform
