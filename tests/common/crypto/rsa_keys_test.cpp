// SPDX-License-Identifier: GPL-2.0-or-later
#include "crypto/rsa_keys.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace quorvin::crypto;

TEST(RsaPrivateKeyTest, RejectsDamagedInput)
{
    const RsaPrivateKey key = RsaPrivateKey::from_file(DEV_PRIVATE_KEY);
    EXPECT_EQ(key.decrypt_base64(""), "");
    EXPECT_EQ(key.decrypt_base64("not base64!"), "");
    EXPECT_EQ(key.decrypt_base64(std::string(172, 'A')), "");
    EXPECT_THROW(RsaPrivateKey::from_pem("-----BEGIN RSA PRIVATE KEY-----\nxx\n"), std::runtime_error);
}

// What the broker says at start when its key file is not the private key it needs.
TEST(RsaPrivateKeyTest, ReadsOnlyAPrivateKeyAndSaysWhy)
{
    EXPECT_NO_THROW(RsaPrivateKey::from_file(DEV_PRIVATE_KEY));
    const auto error_of = [](const std::string& path) {
        try {
            RsaPrivateKey::from_file(path);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("read");
    };
    EXPECT_EQ(error_of(DEV_PUBLIC_KEY).rfind("cannot read the RSA private key: error:", 0), 0u)
        << error_of(DEV_PUBLIC_KEY);
    EXPECT_EQ(error_of("/nonexistent/broker.pem"), "cannot read /nonexistent/broker.pem");
}

TEST(Base64Test, RoundTripsAllLengths)
{
    std::string bytes;
    for (int n = 0; n < 10; ++n) {
        std::string decoded;
        if (n > 0) {
            ASSERT_TRUE(base64_decode(base64_encode(bytes), decoded));
            EXPECT_EQ(decoded, bytes);
        }
        bytes.push_back(static_cast<char>(250 + n));
    }
}

} // namespace
