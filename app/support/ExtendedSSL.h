// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The tool's RSA encrypter for the session key, over the readers of crypto/rsa_keys.

#include "crypto/rsa_keys.h"

#include <functional>
#include <stdexcept>
#include <string>

namespace quorvin::support {

// The silent abort: ends an operation without anything being shown.
struct OperationAborted : std::runtime_error {
    OperationAborted() : std::runtime_error("Operation aborted") {}
};

void bind_pem_functions();

class TCustomRSA {
public:
    enum KeyKind {
        pkcs1_public = static_cast<int>(crypto::RsaKeyForm::pkcs1_public),
        rsa_private = static_cast<int>(crypto::RsaKeyForm::rsa_private),
        subject_public_key_info = static_cast<int>(crypto::RsaKeyForm::subject_public_key_info),
    };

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

} // namespace quorvin::support
