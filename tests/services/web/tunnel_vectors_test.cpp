// SPDX-License-Identifier: GPL-2.0-or-later
// The helper's tunnel code against the interop table that the page's code also checks.
#include "tunnel_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace {

using namespace quorvin::tunnel;

// Both byte fields start as hex words from one table line and are kept decoded, so the tests
// compare raw bytes.
struct Record {
    std::string direction, kind, plain, record;
};

// One block of the table, from its "vector" line to its "end" line. The number stays as text
// because key derivation takes it that way, while other named fields land in the map as bytes.
struct Vector {
    std::map<std::string, std::string> values; // in bytes, from hex
    std::string number;
    std::vector<Record> records;
    // Only the record bytes are kept. The direction word on the line is read and dropped, and the
    // test opens each of these with the "s2v" key.
    std::vector<std::string> tampered;
};

// A lone "-" stands for an empty value, since a word read with >> can never be empty itself.
// Otherwise two digits make one byte: "0aff" gives 0x0a and 0xff. A pair that does not start with
// a hex digit makes std::stoi throw.
std::string bytes_of(const std::string& hex)
{
    if (hex == "-")
        return {};
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Comparing through hex keeps a failed expectation readable. The loop variable is unsigned so that
// a byte such as 0xff indexes digits[15] twice and never a negative position.
std::string hex_of(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reads line by line, with the first word choosing the meaning of the rest. A file that cannot be
// opened gives an empty list, not an error.
std::vector<Vector> read_vectors()
{
    std::ifstream in(QUORVIN_TUNNEL_VECTORS);
    std::vector<Vector> vectors;
    Vector current;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word) || word[0] == '#')
            continue;
        if (word == "vector") {
            // Starts from nothing, so that no value or record of the previous block leaks into
            // this one.
            current = {};
        } else if (word == "end") {
            // A block counts only once its "end" is reached.
            vectors.push_back(current);
        } else if (word == "number") {
            words >> current.number;
        } else if (word == "record") {
            Record r;
            words >> r.direction >> r.kind >> r.plain >> r.record;
            current.records.push_back({r.direction, r.kind, bytes_of(r.plain), bytes_of(r.record)});
        } else if (word == "tampered") {
            std::string direction, record;
            words >> direction >> record;
            current.tampered.push_back(bytes_of(record));
        } else {
            std::string value;
            words >> value;
            // Any other word names a hex value. The tests fetch these with at(), so a name missing
            // from the table throws and fails the test.
            current.values[word] = bytes_of(value);
        }
    }
    return vectors;
}

// The table's fixed private keys, which the helper itself never takes: X25519 straight from OpenSSL.
std::string x25519(const std::string& private_key, const std::string& peer_public)
{
    const auto* raw = reinterpret_cast<const unsigned char*>(private_key.data());
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw, private_key.size());
    std::string out(32, '\0');
    // OpenSSL reads this as the room in the buffer and writes back the length used. An X25519
    // public key and a shared secret are both 32 bytes.
    std::size_t length = out.size();
    // Without a peer the answer is the public key belonging to the private one; with a peer it is
    // the secret the two share.
    if (peer_public.empty()) {
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &length);
    } else {
        EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                                     reinterpret_cast<const unsigned char*>(peer_public.data()), 32);
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_derive_init(context);
        EVP_PKEY_derive_set_peer(context, peer);
        EVP_PKEY_derive(context, reinterpret_cast<unsigned char*>(out.data()), &length);
        EVP_PKEY_CTX_free(context);
        EVP_PKEY_free(peer);
    }
    EVP_PKEY_free(key);
    return out;
}

std::string key_text(const SymmetricKey& key) { return std::string(key.begin(), key.end()); }

// The other tests loop over the table and would pass without checking anything if it were empty or
// not found.
TEST(TunnelVectors, TheTableHoldsVectors) { EXPECT_GE(read_vectors().size(), 2u); }

TEST(TunnelVectors, HelloAndKeysComeOutAsInTheTable)
{
    for (const Vector& v : read_vectors()) {
        SCOPED_TRACE(v.number);
        const std::string viewer_public = public_key_of_hello(v.values.at("viewer_hello"));
        const std::string shared_public = public_key_of_hello(v.values.at("shared_hello"));
        // The viewer's key goes through announcing_notices before it is put in the hello, and the
        // shared side's does not. That difference is what the two announces_notices checks below
        // look for.
        EXPECT_EQ(hex_of(hello_message(announcing_notices(x25519(v.values.at("viewer_private"), {})))),
                  hex_of(v.values.at("viewer_hello")));
        EXPECT_EQ(hex_of(hello_message(x25519(v.values.at("shared_private"), {}))),
                  hex_of(v.values.at("shared_hello")));
        EXPECT_TRUE(announces_notices(viewer_public));
        EXPECT_FALSE(announces_notices(shared_public));
        // Uses the viewer's key as its hello carries it, so the announcement must not change the
        // secret that comes out.
        EXPECT_EQ(hex_of(x25519(v.values.at("shared_private"), viewer_public)), hex_of(v.values.at("shared_secret")));
        // Starts from the table's secret and not the computed one, so a fault in the X25519 step
        // does not show up again here.
        const SessionKeys keys =
            derive_session_keys(v.values.at("shared_secret"), v.number, viewer_public, shared_public);
        EXPECT_EQ(hex_of(key_text(keys.viewer_to_shared)), hex_of(v.values.at("viewer_to_shared")));
        EXPECT_EQ(hex_of(key_text(keys.shared_to_viewer)), hex_of(v.values.at("shared_to_viewer")));
    }
}

// The bytes must not outnumber the key's, as the copy has no bound of its own; a shorter value
// would leave zeros at the end.
SymmetricKey key_of(const std::string& bytes)
{
    SymmetricKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

TEST(TunnelVectors, RecordsSealAndOpenAsInTheTable)
{
    for (const Vector& v : read_vectors()) {
        SCOPED_TRACE(v.number);
        std::map<std::string, SymmetricKey> keys{{"v2s", key_of(v.values.at("viewer_to_shared"))},
                                                 {"s2v", key_of(v.values.at("shared_to_viewer"))}};
        // One counter for each direction, starting at 0 because operator[] creates a missing entry
        // with that value.
        std::map<std::string, std::uint64_t> counters;
        // The openers live through all records of the vector. open() is given no counter, so the
        // records of one direction have to reach the same opener in table order.
        std::map<std::string, std::unique_ptr<RecordOpener>> openers;
        for (const auto& [direction, key] : keys)
            openers[direction] = std::make_unique<RecordOpener>(key);
        for (const Record& r : v.records) {
            RecordSealer sealer(keys.at(r.direction));
            std::string sealed(max_record_size, '\0');
            auto* at = reinterpret_cast<unsigned char*>(sealed.data());
            // The plain text goes in after the room left for the header, because sealing works in
            // place. The buffer is then cut to the size that seal_in_place returns.
            std::copy(r.plain.begin(), r.plain.end(), at + record_header_size);
            const RecordKind kind = r.kind == "notice" ? RecordKind::notice : RecordKind::stream;
            sealed.resize(sealer.seal_in_place(counters[r.direction]++, at, r.plain.size(), kind));
            EXPECT_EQ(hex_of(sealed), hex_of(r.record));

            const auto* header = reinterpret_cast<const unsigned char*>(r.record.data());
            EXPECT_EQ(RecordOpener::record_size(header), r.record.size());
            EXPECT_EQ(RecordOpener::record_kind(header), kind);
            std::string plain;
            openers.at(r.direction)->open(r.record, plain);
            EXPECT_EQ(hex_of(plain), hex_of(r.plain));
        }
        for (const std::string& tampered : v.tampered) {
            // A new opener for each altered record, so that no result depends on a record opened
            // before it.
            RecordOpener fresh(keys.at("s2v"));
            std::string plain;
            EXPECT_THROW(fresh.open(tampered, plain), CipherError);
        }
    }
}

} // namespace
