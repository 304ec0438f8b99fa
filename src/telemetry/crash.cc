#include "telemetry/crash.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>

#if defined(__SANITIZE_ADDRESS__)
#define MIRVAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MIRVAK_ASAN 1
#endif
#endif
#ifndef MIRVAK_ASAN
#define MIRVAK_ASAN 0
#endif

namespace mirvak::telemetry {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr int kMaxFrames = 64;

// The crash file's descriptor, or -1.
std::atomic<int> gCrashFd{-1};
// 0: no report yet; 1: one thread is writing it; 2: written. Only the first failure of the
// process is reported; a second thread that fails meanwhile waits for the report.
std::atomic<int> gReportState{0};
std::once_flag gInstallOnce;

// ---- Async-signal-safe output: write(2) on a stack buffer, nothing else ----

void writeFd(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A line under construction in a fixed buffer; longer text is cut.
class Line {
 public:
  Line& text(const char* s) {
    while (*s != '\0' && len_ < sizeof buf_) buf_[len_++] = *s++;
    return *this;
  }
  Line& number(unsigned long long v, unsigned base = 10) {
    char digits[24];
    std::size_t n = 0;
    do {
      const unsigned d = static_cast<unsigned>(v % base);
      digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
      v /= base;
    } while (v != 0 && n < sizeof digits);
    while (n > 0 && len_ < sizeof buf_) buf_[len_++] = digits[--n];
    return *this;
  }
  Line& signedNumber(long long v) {
    if (v < 0) text("-");
    return number(v < 0 ? 0ull - static_cast<unsigned long long>(v)
                        : static_cast<unsigned long long>(v));
  }
  Line& hex(unsigned long long v) { return text("0x").number(v, 16); }
  // Writes the line to the crash file and to standard error.
  void emit(int fd) const {
    writeFd(fd, buf_, len_);
    writeFd(STDERR_FILENO, buf_, len_);
  }

 private:
  char buf_[512];
  std::size_t len_ = 0;
};

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV: segmentation violation";
    case SIGBUS:
      return "SIGBUS: bus error";
    case SIGFPE:
      return "SIGFPE: floating-point exception";
    case SIGILL:
      return "SIGILL: illegal instruction";
    case SIGABRT:
      return "SIGABRT: abort";
    case SIGTRAP:
      return "SIGTRAP: trace trap";
    case SIGSYS:
      return "SIGSYS: bad system call";
    default:
      return "unknown signal";
  }
}

// The failing thread's identity and its stack, to the crash file and standard error.
void writeStack(int fd) {
  Line head;
  head.text("\nthread ");
#ifdef __linux__
  head.number(static_cast<unsigned long long>(::syscall(SYS_gettid)));
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) == 0 && name[0] != '\0') {
    head.text(" (").text(name).text(")");
  }
#endif
  head.text(" stack:\n");
  head.emit(fd);
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, n, fd);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  Line end;
  end.text("\n");
  end.emit(fd);
}

// Takes the right to write the report. False when it was written or is being written by
// another thread, after waiting a while for that thread to finish.
bool beginReport() {
  int expected = 0;
  if (gReportState.compare_exchange_strong(expected, 1)) return true;
  for (int i = 0; i < 200 && gReportState.load() == 1; i++) {
    const timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  const int fd = gCrashFd.load();
  if (fd >= 0 && beginReport()) {
    Line l;
    l.text("fatal signal ")
        .text(signalName(sig))
        .text(" code=")
        .signedNumber(info != nullptr ? info->si_code : 0);
    if (info != nullptr && (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL)) {
      l.text(" addr=").hex(reinterpret_cast<unsigned long long>(info->si_addr));
    }
    l.text("\n");
    l.emit(fd);
    writeStack(fd);
    gReportState.store(2);
  }
  errno = saved;
  // Back to the default action (SA_RESETHAND did that already where the system allows):
  // the signal raised again, or the faulting instruction run again on return, ends the
  // process as it would have ended without the hook.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

[[noreturn]] void onTerminate() {
  const int fd = gCrashFd.load();
  if (fd >= 0 && beginReport()) {
    // Outside a signal handler: the exception's type and text may be looked up.
    std::string msg = "terminate called without an active exception";
    if (std::exception_ptr ep = std::current_exception()) {
      msg = "terminate called after an uncaught exception";
      if (const std::type_info* t = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
        msg += " of type ";
        msg += status == 0 && name != nullptr ? name : t->name();
        std::free(name);
      }
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        msg += ": ";
        msg += e.what();
      } catch (...) {
      }
    }
    msg += "\n";
    writeFd(fd, msg.data(), msg.size());
    writeFd(STDERR_FILENO, msg.data(), msg.size());
    writeStack(fd);
    gReportState.store(2);
  }
  std::abort();
}

void installHandlers() {
  // backtrace() loads the unwinder on its first call; do it now, not inside a handler.
  void* warm[4];
  (void)::backtrace(warm, 4);
  // An alternate stack, so that a stack overflow on this thread is still reported. Under the
  // address sanitizer every thread already has one of the sanitizer's, which it unmaps when
  // the thread ends: it must not find our static buffer there.
#if !MIRVAK_ASAN
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  (void)::sigaltstack(&ss, nullptr);
#endif
  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) (void)::sigaction(sig, &sa, nullptr);
  std::set_terminate(onTerminate);
}

}  // namespace

base::Error InstallCrashHook(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Error::New("open " + path + ": " + std::strerror(errno));
  std::call_once(gInstallOnce, installHandlers);
  const int old = gCrashFd.exchange(fd);
  if (old >= 0) ::close(old);
  return {};
}

std::string ReadCrashReport(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out(kCrashReportBytes, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

void CatchCrashes(const std::string& dataDir, Recorder* rec) {
  if (dataDir.empty()) return;
  const std::string path = dataDir + "/" + std::string(kCrashFileName);
  const std::string report = ReadCrashReport(path);
  if (!report.empty() && rec != nullptr) {
    rec->Event("crash", {{"stack", report}, {"state", std::string(kCrashState)}});
  }
  (void)InstallCrashHook(path);
}

}  // namespace mirvak::telemetry
