// SPDX-License-Identifier: GPL-2.0-or-later
// The helper's record decoder over a stream from the repeater: records sealed under the
// session key mixed with forged bytes and flipped bits, arriving in pieces of any size.
//
// After the first byte (the piece size), steps of two bytes each, op and n:
//   op % 4 == 0  a record sealed from the next n input bytes (n == 0: the closing record)
//   op % 4 == 1  the next n input bytes as they are
//   op % 4 == 2  a bit flipped at position n * 64 + (next byte) of the stream
//   op % 4 == 3  a record sealed from n * 64 bytes of a pattern (up to the largest record)

#include "fuzz_invariant.h"
#include "tunnel_cipher.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace quorvin::tunnel;

SymmetricKey fuzz_key()
{
    SymmetricKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i * 7 + 1);
    return key;
}

struct Stream {
    std::string bytes;
    std::string expected; // the plaintext of the sealed records up to the closing one
    bool tampered = false;
    bool closed = false;
};

Stream stream_of(const std::uint8_t* data, std::size_t size)
{
    Stream s;
    RecordSealer sealer(fuzz_key());
    std::size_t at = 0;
    auto take = [&](std::size_t n) {
        n = std::min(n, size - at);
        std::string part(reinterpret_cast<const char*>(data) + at, n);
        at += n;
        return part;
    };
    auto seal = [&](const std::string& plain) {
        sealer.seal(plain, s.bytes);
        if (!s.closed)
            s.expected += plain;
        s.closed = s.closed || plain.empty();
    };
    while (size - at >= 2 && s.bytes.size() < 4 * max_record_size) {
        const unsigned op = data[at], n = data[at + 1];
        at += 2;
        switch (op % 4) {
        case 0: seal(take(n)); break;
        case 1:
            s.bytes += take(n);
            s.tampered = true;
            break;
        case 2:
            if (!s.bytes.empty() && at < size) {
                s.bytes[(n * 64 + data[at++]) % s.bytes.size()] ^= static_cast<char>(1 << (op >> 5));
                s.tampered = true;
            }
            break;
        case 3: {
            std::string plain(std::min<std::size_t>(n * 64 + 1, max_record_plaintext), '\0');
            for (std::size_t i = 0; i < plain.size(); ++i)
                plain[i] = static_cast<char>(i * 31 + op);
            seal(plain);
            break;
        }
        }
    }
    return s;
}

// The helper's receive loop: a buffer of a few records; the partial record it ends with moves
// to its front, the whole ones before it are opened where they lie, numbered in turn.
void decode(const Stream& s, std::size_t piece)
{
    constexpr std::size_t room = 2 * max_record_size;
    RecordOpener opener(fuzz_key());
    std::vector<unsigned char> buffer(room);
    std::string produced;
    std::uint64_t number = 0;
    std::size_t end = 0, at = 0;
    bool ended = false;
    try {
        for (;;) {
            const RecordRun run = whole_records(buffer.data(), end);
            require(run.size <= end, "the record walk stays in its input");
            require(end - run.size < max_record_size || run.closing, "less than one record waits for more bytes");
            std::size_t offset = 0;
            for (std::size_t i = 0; i < run.count; ++i) {
                const std::size_t length = opener.open_in_place(number++, buffer.data() + offset);
                produced.append(reinterpret_cast<const char*>(buffer.data() + offset + record_header_size), length);
                offset += RecordOpener::record_size(buffer.data() + offset);
            }
            require(offset == run.size, "the records take what the walk found");
            if (run.closing) {
                ended = true;
                break;
            }
            std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(run.size),
                      buffer.begin() + static_cast<std::ptrdiff_t>(end), buffer.begin());
            end -= run.size;
            if (at == s.bytes.size())
                break;
            const std::size_t got = std::min({piece, room - end, s.bytes.size() - at});
            std::copy_n(s.bytes.data() + at, got, buffer.data() + end);
            at += got;
            end += got;
        }
    } catch (const CipherError&) {
        require(s.tampered, "untouched records open");
        require(s.expected.starts_with(produced), "forged or altered bytes never open");
        return;
    }
    if (!s.tampered) {
        require(produced == s.expected, "the plaintext comes out as it was sealed");
        require(ended == s.closed, "the closing record ends the stream");
    } else {
        require(s.expected.starts_with(produced), "forged or altered bytes never open");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] == 'H' && size >= 1 + hello_size) {
        static const EphemeralKey own;
        const std::string hello(reinterpret_cast<const char*>(data) + 1, hello_size);
        try {
            (void)own.shared_secret(public_key_of_hello(hello));
        } catch (const CipherError&) {
        }
        return 0;
    }
    const Stream s = stream_of(data + 1, size - 1);
    // Small pieces, but not so many that one input takes long.
    decode(s, std::max(1 + std::size_t{data[0]} * 97, s.bytes.size() / 64));
    return 0;
}
