/*
 * Checks that initialising the library a second time still succeeds.
 */
#include "crypto.h"

#include <gtest/gtest.h>

TEST(CryptoInit, IsIdempotent) {
  EXPECT_TRUE(vxr::crypto::init());
  EXPECT_TRUE(vxr::crypto::init());
}
