// The main of every core test program: log capture first, then GoogleTest.
#include "log_capture.h"

#include <gmock/gmock.h>

int main(int argc, char** argv) {
  vxr::test::install_log_capture();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
