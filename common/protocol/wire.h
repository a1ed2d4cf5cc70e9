// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Framing of broker lines, shared by the tool and the broker service.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvin::protocol {

inline constexpr char send_time_mark = '\xA4';
inline constexpr std::size_t send_time_length = 19; // "YYYY.MM.DD HH:NN:SS"
inline constexpr std::size_t max_broker_line = 64 * 1024;

// What the tool enciphers: the send time, the byte 0xA4, then the message.
std::string plain_line_from_tool(const std::string& send_time, const std::string& message);

// The message of a deciphered tool line, without its send time; nullopt when the mark is missing.
std::optional<std::string> message_of_tool_line(const std::string& plain);

// Fields 1 to count of a message split at ";" (a missing field is empty).
std::vector<std::string> message_fields(const std::string& message, int count);

// Collects received bytes and hands out whole lines (LF ends a line, a CR before it is dropped).
// A line that grows past the limit without a line end marks the reader overflowed.
class LineReader {
public:
    explicit LineReader(std::size_t limit = max_broker_line) : limit_(limit) {}

    void append(const char* data, std::size_t size);
    void append(const std::string& bytes) { append(bytes.data(), bytes.size()); }
    std::optional<std::string> next_line();
    bool overflowed() const { return overflowed_; }
    bool empty() const { return buffer_.empty(); }
    std::size_t buffered() const { return buffer_.size(); }
    void clear();

private:
    std::size_t limit_;
    std::string buffer_;
    std::size_t tail_start_ = 0; // first byte after the last line end in buffer_
    bool overflowed_ = false;
};

} // namespace quorvin::protocol
