// The main of every core test program: log capture first, then GoogleTest.
// A program whose every test skipped itself (no network namespace here, say)
// prints a line CTest reads to show it as skipped.
#include "log_capture.h"

#include <gmock/gmock.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
// GLib and GStreamer keep some allocations for the life of the process (their
// type system, caches, thread pools) and free them never; LeakSanitizer
// reports those at exit. The SCTP stack inside the sctp plugin (data
// channels) frees a closed association on its own timer thread, which the
// process can outlive at exit, so its last association shows as leaked now
// and then. Leaks of this program's own allocations still count.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libgstsctp.so\n";
}
#endif

int main(int argc, char** argv) {
  vxr::test::install_log_capture();
  testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  const auto& run = *testing::UnitTest::GetInstance();
  if (result == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0) {
    std::printf("vxr-test: every test skipped itself\n");
  }
  return result;
}
