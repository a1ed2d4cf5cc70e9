// SPDX-License-Identifier: GPL-2.0-or-later
// The helper's command line: the eight arguments (split at NUL bytes here) and the
// shell-word split of the text after -cmd, as the helper runs it.

#include "fuzz_invariant.h"
#include "protocol/id_block.h"
#include "shell_words.h"
#include "tunnel.h"
#include "tunnel_options.h"
#include "support/text.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace quorvin::support;
using namespace quorvin::tunnel;

void check_words(const std::string& text)
{
    std::vector<std::string> words;
    try {
        words = split_shell_words(text);
    } catch (const std::invalid_argument&) {
        return;
    }
    // Each word, quoted back, must come out of the split as the same single word.
    std::string rebuilt;
    for (const std::string& word : words)
        rebuilt += shell_single_quoted(word) + " ";
    require(split_shell_words(rebuilt) == words, "quoted words split back into the same words");
}

void check_arguments(const std::vector<std::string>& arguments)
{
    TunnelOptions options;
    try {
        options = parse_tunnel_arguments(arguments);
    } catch (const UsageError&) {
        return;
    }
    namespace protocol = quorvin::protocol;
    require(!options.id.empty() && options.id.size() <= protocol::max_id_digits, "the number fits the ID block");
    require(protocol::id_of_block(protocol::id_block(options.id)) == options.id, "the ID block carries the number");
    require(!options.repeater_host.empty() && options.repeater_port != 0, "the repeater address is whole");
    const auto words = command_words(options, 5901);
    require(words.size() >= 2, "the command gets the local address after its own words");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> arguments;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nul = input.find('\0', start);
        arguments.push_back(input.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos)
            break;
        start = nul + 1;
    }
    check_words(input);
    if (!arguments.empty())
        check_words(arguments.back());
    check_arguments(arguments);
    return 0;
}
