// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// RSA with OAEP (SHA-1) over OpenSSL's EVP interface.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

struct evp_pkey_st;
struct evp_pkey_ctx_st;

namespace quorvin::support {

// The silent abort: ends an operation without anything being shown.
struct OperationAborted : std::runtime_error {
    OperationAborted() : std::runtime_error("Operation aborted") {}
};

// The crypto library's text for the next error on this thread's queue; empty when none.
std::string next_crypto_error_text();

std::string base64_encode(const std::string& bytes);
// Standard alphabet with padding; nullopt-like empty result and false on bad input.
bool base64_decode(const std::string& text, std::string& bytes);

void bind_pem_functions();

class TCustomRSA {
public:
    enum KeyKind { pkcs1_public = 0, rsa_private = 1, subject_public_key_info = 2 };

    // show_box receives the text of the modal message a failed key read shows.
    explicit TCustomRSA(std::function<void(const std::string&)> show_box = {});
    virtual ~TCustomRSA();
    TCustomRSA(const TCustomRSA&) = delete;
    TCustomRSA& operator=(const TCustomRSA&) = delete;

    void LoadKey(const std::string& text, int kind);
    std::string Encrypt(const std::string& text) const;
    bool holds_key() const { return key_handle != nullptr; }

private:
    evp_pkey_st* key_handle = nullptr;
    std::string key_text;
    std::function<void(const std::string&)> show_box_;
};

// The broker's side: decrypts what TCustomRSA::Encrypt produced. An object keeps its decryption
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
    std::unique_ptr<evp_pkey_ctx_st, void (*)(evp_pkey_ctx_st*)> decryption_;
};

} // namespace quorvin::support
