// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/ExtendedSSL.h"

#include "support/files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <utility>
#include <vector>

namespace quorvin::support {

namespace {

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

using DerKeyReader = EVP_PKEY* (*)(const unsigned char** der, long size);

// A public key of one form only: the library's general key readers take any form. As the
// library's reader of one form does, blocks of other labels are skipped.
EVP_PKEY* read_public_block(BIO* bio, const char* label, DerKeyReader read_der)
{
    unsigned char* data = nullptr;
    long size = 0;
    char* name = nullptr;
    if (PEM_bytes_read_bio(&data, &size, &name, label, bio, nullptr, nullptr) != 1)
        return nullptr;
    const unsigned char* der = data;
    EVP_PKEY* key = read_der(&der, size);
    OPENSSL_free(data);
    OPENSSL_free(name);
    return key;
}

EVP_PKEY* read_pkcs1_public(BIO* bio)
{
    return read_public_block(bio, PEM_STRING_RSA_PUBLIC, [](const unsigned char** der, long size) {
        return d2i_PublicKey(EVP_PKEY_RSA, nullptr, der, size);
    });
}

EVP_PKEY* read_subject_public_key_info(BIO* bio)
{
    return read_public_block(bio, PEM_STRING_PUBLIC,
                             [](const unsigned char** der, long size) { return d2i_PUBKEY(nullptr, der, size); });
}

EVP_PKEY* read_key(BIO* bio, int kind)
{
    EVP_PKEY* key = nullptr;
    switch (kind) {
    case TCustomRSA::pkcs1_public: key = read_pkcs1_public(bio); break;
    case TCustomRSA::rsa_private: key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr); break;
    case TCustomRSA::subject_public_key_info: key = read_subject_public_key_info(bio); break;
    default: break;
    }
    if (key != nullptr && EVP_PKEY_is_a(key, "RSA") != 1) {
        EVP_PKEY_free(key);
        key = nullptr;
        ERR_raise(ERR_LIB_EVP, EVP_R_EXPECTING_AN_RSA_KEY);
    }
    return key;
}

CtxPtr oaep_context(EVP_PKEY* key, bool encrypt)
{
    CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx)
        return nullptr;
    const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1)
        return nullptr;
    return ctx;
}

} // namespace

std::string next_crypto_error_text()
{
    const unsigned long code = ERR_get_error();
    if (code == 0)
        return {};
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

std::string base64_encode(const std::string& bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

bool base64_decode(const std::string& text, std::string& bytes)
{
    bytes.clear();
    if (text.empty() || text.size() % 4 != 0)
        return false;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return false;
    size_t padding = 0;
    if (text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    out.resize(static_cast<size_t>(n) - padding);
    bytes = std::move(out);
    return true;
}

void bind_pem_functions()
{
    // Linked at build time: loading and initialising the library is all that is left to do.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
}

TCustomRSA::TCustomRSA(std::function<void(const std::string&)> show_box) : show_box_(std::move(show_box)) {}

TCustomRSA::~TCustomRSA() { EVP_PKEY_free(key_handle); }

void TCustomRSA::LoadKey(const std::string& text, int kind)
{
    EVP_PKEY_free(key_handle);
    key_handle = nullptr;
    key_text = text;
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(key_text.c_str(), -1));
    if (!bio)
        throw std::runtime_error("Failed to create key PBIO " + next_crypto_error_text());
    EVP_PKEY* key = read_key(bio.get(), kind);
    if (key == nullptr) {
        const std::string message = "Failed to create PRSA " + next_crypto_error_text();
        ERR_clear_error();
        if (show_box_)
            show_box_(message);
        throw OperationAborted();
    }
    key_handle = key;
}

std::string TCustomRSA::Encrypt(const std::string& text) const
{
    if (key_handle == nullptr)
        throw std::runtime_error("RSA encrypt error: no key is loaded");
    const std::string plain = text.substr(0, text.find('\0'));
    ERR_clear_error();
    CtxPtr ctx = oaep_context(key_handle, true);
    std::vector<unsigned char> block(static_cast<size_t>(EVP_PKEY_get_size(key_handle)));
    size_t block_size = block.size();
    if (!ctx || EVP_PKEY_encrypt(ctx.get(), block.data(), &block_size,
                                 reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) != 1) {
        const std::string message = "RSA encrypt error: " + next_crypto_error_text();
        ERR_clear_error();
        throw std::runtime_error(message);
    }
    return base64_encode(std::string(reinterpret_cast<const char*>(block.data()), block_size));
}

RsaPrivateKey::RsaPrivateKey(std::shared_ptr<evp_pkey_st> key)
    : key_(std::move(key)), decryption_(oaep_context(key_.get(), false).release(), EVP_PKEY_CTX_free)
{
    if (!decryption_) {
        const std::string message = "cannot set up RSA decryption: " + next_crypto_error_text();
        ERR_clear_error();
        throw std::runtime_error(message);
    }
}

RsaPrivateKey::RsaPrivateKey(const RsaPrivateKey& other) : RsaPrivateKey(other.key_) {}

RsaPrivateKey& RsaPrivateKey::operator=(const RsaPrivateKey& other)
{
    if (this != &other)
        *this = RsaPrivateKey(other.key_);
    return *this;
}

RsaPrivateKey::~RsaPrivateKey() = default;

RsaPrivateKey RsaPrivateKey::from_pem(const std::string& pem)
{
    ERR_clear_error();
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* key = bio ? read_key(bio.get(), TCustomRSA::rsa_private) : nullptr;
    if (key == nullptr) {
        const std::string message = "cannot read the RSA private key: " + next_crypto_error_text();
        ERR_clear_error();
        throw std::runtime_error(message);
    }
    return RsaPrivateKey(std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free));
}

RsaPrivateKey RsaPrivateKey::from_file(const std::string& path) { return from_pem(read_whole_file(path)); }

std::string RsaPrivateKey::decrypt_base64(const std::string& base64) const
{
    std::string block;
    if (!base64_decode(base64, block))
        return {};
    std::vector<unsigned char> plain(block.size());
    size_t plain_size = plain.size();
    const bool ok = EVP_PKEY_decrypt(decryption_.get(), plain.data(), &plain_size,
                                     reinterpret_cast<const unsigned char*>(block.data()), block.size()) == 1;
    ERR_clear_error();
    if (!ok)
        return {};
    return std::string(reinterpret_cast<const char*>(plain.data()), plain_size);
}

} // namespace quorvin::support
