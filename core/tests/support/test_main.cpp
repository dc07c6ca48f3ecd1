// The main of every core test program: log capture first, then GoogleTest.
// A program whose every test skipped itself (no network namespace here, say)
// prints a line CTest reads to show it as skipped.
#include "log_capture.h"

#include <gmock/gmock.h>

#include <cstdio>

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
