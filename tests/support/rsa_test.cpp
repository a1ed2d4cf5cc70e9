#include "support/ExtendedSSL.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string file_text(const char* path)
{
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string public_pem()
{
    std::string pem = file_text(DEV_PUBLIC_KEY);
    while (!pem.empty() && pem.back() == '\n')
        pem.pop_back();
    return pem;
}

class RsaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bind_pem_functions();
        rsa.LoadKey(public_pem(), TCustomRSA::subject_public_key_info);
    }
    std::vector<std::string> shown;
    TCustomRSA rsa{[this](const std::string& text) { shown.push_back(text); }};
    RsaPrivateKey private_key = RsaPrivateKey::from_file(DEV_PRIVATE_KEY);
};

TEST_F(RsaTest, DevelopmentKeyHasTheBuiltInForm)
{
    EXPECT_EQ(public_pem().size(), 271u);
}

TEST_F(RsaTest, EncryptsToOneBase64BlockThatThePrivateKeyOpens)
{
    const std::string key = "abcdefghijklmnopqrstuvwxyzABCDEF";
    const std::string first = rsa.Encrypt(key);
    const std::string second = rsa.Encrypt(key);
    EXPECT_EQ(first.size(), 172u);
    EXPECT_EQ(first.back(), '=');
    EXPECT_NE(first[first.size() - 2], '=');
    EXPECT_NE(first, second);
    EXPECT_EQ(private_key.decrypt_base64(first), key);
    EXPECT_EQ(private_key.decrypt_base64(second), key);
}

TEST_F(RsaTest, PlainTextLimitAndZeroByte)
{
    EXPECT_EQ(private_key.decrypt_base64(rsa.Encrypt(std::string(86, 'x'))), std::string(86, 'x'));
    try {
        rsa.Encrypt(std::string(87, 'x'));
        FAIL() << "87 bytes encrypted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("RSA encrypt error: error:", 0), 0u) << e.what();
    }
    EXPECT_EQ(private_key.decrypt_base64(rsa.Encrypt(std::string("ab\0cd", 5))), "ab");
}

TEST_F(RsaTest, UnreadableKeyShowsTheBoxAbortsAndLeavesNoKey)
{
    EXPECT_THROW(rsa.LoadKey("", TCustomRSA::subject_public_key_info), OperationAborted);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rfind("Failed to create PRSA ", 0), 0u);
    EXPECT_FALSE(rsa.holds_key());
    EXPECT_THROW(rsa.Encrypt("x"), std::runtime_error);
}

TEST_F(RsaTest, KeyKindsMustMatchTheirReaders)
{
    EXPECT_THROW(rsa.LoadKey(public_pem(), TCustomRSA::rsa_private), OperationAborted);
    rsa.LoadKey(file_text(DEV_PRIVATE_KEY), TCustomRSA::rsa_private);
    EXPECT_TRUE(rsa.holds_key());
    EXPECT_EQ(private_key.decrypt_base64(rsa.Encrypt("k")), "k");
}

TEST(RsaPrivateKeyTest, RejectsDamagedInput)
{
    const RsaPrivateKey key = RsaPrivateKey::from_file(DEV_PRIVATE_KEY);
    EXPECT_EQ(key.decrypt_base64(""), "");
    EXPECT_EQ(key.decrypt_base64("not base64!"), "");
    EXPECT_EQ(key.decrypt_base64(std::string(172, 'A')), "");
    EXPECT_THROW(RsaPrivateKey::from_pem("-----BEGIN RSA PRIVATE KEY-----\nxx\n"), std::runtime_error);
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
