// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The broker line cipher: checksum, three byte steps under a key, decimal list form.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorvin::protocol {

struct CipherParams {
    std::string step_order; // "1", "2", "3" each once: key step, reversal, shift
    int shift = 0;
};

struct ConversionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::int32_t text_checksum(const std::string& text);
std::string to_decimal_list(const std::string& bytes);

// mode "E" enciphers, "D" deciphers (the empty text when the line does not verify).
// Throws ConversionError when a list number does not fit a signed 32-bit integer.
std::string crypt_text(const std::string& mode, const std::string& text, const std::string& key,
                       const CipherParams& params);

// Throws std::invalid_argument when the values are not of the fixed form.
void validate_cipher_params(const std::string& default_key, const CipherParams& params);

} // namespace quorvin::protocol
