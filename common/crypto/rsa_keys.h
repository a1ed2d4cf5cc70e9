// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// RSA keys read from PEM text, and RSA with OAEP (SHA-1) over OpenSSL's EVP interface.

#include <memory>
#include <string>

struct bio_st;
struct evp_pkey_st;
struct evp_pkey_ctx_st;

namespace quorvin::crypto {

// The crypto library's text for the next error on this thread's queue; empty when none.
std::string next_crypto_error_text();

std::string base64_encode(const std::string& bytes);
// Standard alphabet with padding; nullopt-like empty result and false on bad input.
bool base64_decode(const std::string& text, std::string& bytes);

// The PEM forms an RSA key is read from, numbered as the tool's key loader numbers them.
enum class RsaKeyForm { pkcs1_public = 0, rsa_private = 1, subject_public_key_info = 2 };

// The RSA key of the first block of the form; nullptr, with the reason on the library's error
// queue, when there is none or the key is not RSA.
evp_pkey_st* read_rsa_key(bio_st* bio, RsaKeyForm form);

struct PkeyContextDeleter {
    void operator()(evp_pkey_ctx_st* context) const;
};
using PkeyContext = std::unique_ptr<evp_pkey_ctx_st, PkeyContextDeleter>;

// A context for OAEP with SHA-1 as digest and mask, the padding the tool and the broker agree
// on; nullptr when the library refuses.
PkeyContext oaep_context(evp_pkey_st* key, bool encrypt);

// The broker's side: decrypts what the tool's encrypter produced. An object keeps its decryption
// context from call to call (making one takes the library's process-wide locks and lookups), so
// it serves one thread at a time; a copy makes a context of its own.
class RsaPrivateKey {
public:
    // Throws std::runtime_error with the library's text when the PEM holds no private key.
    static RsaPrivateKey from_pem(const std::string& pem);
    static RsaPrivateKey from_file(const std::string& path);
    // The plain bytes, or an empty text when the Base64 or the block does not decrypt.
    std::string decrypt_base64(const std::string& base64) const;

    RsaPrivateKey(const RsaPrivateKey& other);
    RsaPrivateKey& operator=(const RsaPrivateKey& other);
    RsaPrivateKey(RsaPrivateKey&&) noexcept = default;
    RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept = default;
    ~RsaPrivateKey();

private:
    explicit RsaPrivateKey(std::shared_ptr<evp_pkey_st> key);

    std::shared_ptr<evp_pkey_st> key_;
    PkeyContext decryption_;
};

// The tool's side: enciphers a session key for the broker, in Base64.
class RsaPublicKey {
public:
    // Throws std::runtime_error with the library's text when the text holds no key of the form.
    static RsaPublicKey from_pem(const std::string& pem, RsaKeyForm form);
    // Throws std::runtime_error when the library refuses; the text ends at its first NUL.
    std::string encrypt_base64(const std::string& text) const;

private:
    std::shared_ptr<evp_pkey_st> key_;
};

// What RsaPublicKey::encrypt_base64 does, over a key read elsewhere.
std::string encrypt_base64(evp_pkey_st* key, const std::string& text);

} // namespace quorvin::crypto
