#include "crypto.h"
#include <gtest/gtest.h>
TEST(Crypto, Smoke) { EXPECT_EQ(crypto::base64_encode(std::vector<std::uint8_t>{'f','o','o'}), "Zm9v"); }
