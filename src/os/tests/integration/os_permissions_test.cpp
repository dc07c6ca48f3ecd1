/*
 * Checks both permission answers with a virtual X server running and with a display that is not
 * expected to exist.
 */
#include "os/os.h"

#include "xvfb.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vxr::app::os {
namespace {

TEST(OsPermissions, GrantedOnARealXServer) {
  test::Xvfb x("640x480x24");
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  // Comparing the text also fixes the order of the two members.
  EXPECT_EQ(core::json::dump(os_permissions()), R"({"screen_recording":true,"accessibility":true})");
}

TEST(OsPermissions, NothingWithoutADisplay) {
  ::setenv("DISPLAY", ":1999", 1);
  EXPECT_EQ(core::json::dump(os_permissions()), R"({"screen_recording":false,"accessibility":false})");
}

}  // namespace
}  // namespace vxr::app::os
