/*
 * Loads fixture files whole and turns frames into the entries that tests compare, leaving the
 * decoding to wire_model.
 */
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fixtures {

std::string read_fixture(std::string_view name) {
    std::string path = std::string(TARNWICK_FIXTURES) + "/" + std::string(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read fixture " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> capture_payloads() {
    std::vector<std::string> all;
    // Payloads keep this file order, and their order within each file.
    for (const char* name : {"info.bin", "x-run.bin"}) {
        for (std::string& p : wire_model::whole_payloads(read_fixture(name))) {
            all.push_back(std::move(p));
        }
    }
    return all;
}

// A frame shorter than its header counts as malformed, so substr is never asked to start past the
// end. The failure is not fatal: the caller goes on with an empty message.
wire_model::message entries_of(std::string_view frame) {
    std::optional<wire_model::message> m =
        frame.size() >= wire_model::header_len
            ? wire_model::decode(frame.substr(wire_model::header_len))
            : std::nullopt;
    EXPECT_TRUE(m.has_value()) << "malformed frame";
    return m.value_or(wire_model::message{});
}

}  // namespace fixtures
