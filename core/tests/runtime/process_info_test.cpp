/*
 * Checks that the process-wide app version and data directory start unset, keep their first value
 * and refuse later ones, which requires a process where neither was set before.
 */
#include "runtime/process_info.h"

#include <gtest/gtest.h>

TEST(CoreValues, FirstValueWins) {
  EXPECT_EQ(vxr::core::app_version(), std::nullopt);
  EXPECT_EQ(vxr::core::data_dir(), std::nullopt);
  EXPECT_TRUE(vxr::core::set_app_version("1.2.3"));
  EXPECT_FALSE(vxr::core::set_app_version("9.9.9"));
  EXPECT_EQ(vxr::core::app_version(), "1.2.3");
  EXPECT_TRUE(vxr::core::set_data_dir("/tmp/a"));
  EXPECT_FALSE(vxr::core::set_data_dir("/tmp/b"));
  EXPECT_EQ(vxr::core::data_dir(), std::filesystem::path("/tmp/a"));
}
