// telemetry_crash_child MODE DATADIR: installs the crash hook as an engine's start does
// (CatchCrashes on DATADIR) and then fails: "segv" (a null pointer written through), "abort",
// or "throw" (an exception that no one catches, on a thread named "worker").
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "telemetry/crash.h"

int* volatile gNull = nullptr;

// Outside any namespace and exported, so that the trace names them.

// Not instrumented by the undefined-behaviour sanitizer, which would stop the write first.
extern "C" [[gnu::noinline, gnu::no_sanitize_undefined]] void crashByNullPointer() {
  *gNull = 1;
  std::puts("still alive");
}

// Through a pointer the compiler cannot see as noreturn, so that code follows the call and
// its return address lies inside this function.
void (*volatile gAbort)() = std::abort;
extern "C" [[gnu::noinline]] void crashByAbort() {
  gAbort();
  std::puts("still alive");
}

extern "C" [[gnu::noinline]] void throwFromWorker() {
  throw std::runtime_error("boom from a worker");
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  mirvak::telemetry::CatchCrashes(argv[2], nullptr);
  const std::string_view mode = argv[1];
  if (mode == "segv") crashByNullPointer();
  if (mode == "abort") crashByAbort();
  if (mode == "throw") {
    std::thread t([] {
      pthread_setname_np(pthread_self(), "worker");
      throwFromWorker();
    });
    t.join();
  }
  return 3;
}
