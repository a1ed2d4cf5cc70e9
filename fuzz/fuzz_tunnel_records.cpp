// The helper's record decoder over a stream from the repeater: records sealed under the
// session key mixed with forged bytes and flipped bits, arriving in pieces of any size.
//
// After the first byte (the piece size), steps of two bytes each, op and n:
//   op % 4 == 0  a record sealed from the next n input bytes (n == 0: the closing record)
//   op % 4 == 1  the next n input bytes as they are
//   op % 4 == 2  a bit flipped at position n * 64 + (next byte) of the stream
//   op % 4 == 3  a record sealed from n * 64 bytes of a pattern (up to the largest record)

#include "tunnel_cipher.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace quorvin::tunnel;

void require(bool condition, const char* invariant)
{
    if (!condition) {
        std::fprintf(stderr, "broken invariant: %s\n", invariant);
        __builtin_trap();
    }
}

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

// The relay's receive loop: a buffer of one batch and one record, whole records opened as they complete.
void decode(const Stream& s, std::size_t piece)
{
    constexpr std::size_t batch = 2 * max_record_size;
    RecordOpener opener(fuzz_key());
    std::vector<char> buffer(batch + max_record_size);
    std::vector<unsigned char> out(buffer.size());
    std::string produced;
    std::size_t end = 0, at = 0;
    bool ended = false;
    try {
        for (;;) {
            const OpenedRecords opened = open_records(opener, std::string_view(buffer.data(), end), out.data());
            require(opened.consumed <= end && opened.produced <= opened.consumed, "the decoder stays in its input");
            produced.append(reinterpret_cast<const char*>(out.data()), opened.produced);
            if (opened.ended) {
                ended = true;
                break;
            }
            std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(opened.consumed),
                      buffer.begin() + static_cast<std::ptrdiff_t>(end), buffer.begin());
            end -= opened.consumed;
            require(end < max_record_size, "less than one record waits for more bytes");
            if (at == s.bytes.size())
                break;
            const std::size_t got = std::min({piece, batch, s.bytes.size() - at});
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
