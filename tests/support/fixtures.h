// The fixtures of the unit and end-to-end tests: files of tests/fixtures (the captured client
// traffic among them) and the entries of a frame as a test expects them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wire_model.h"

namespace fixtures {

// A file of tests/fixtures, whole; throws when it cannot be read.
std::string read_fixture(std::string_view name);

// Every payload of the captured client traffic (all frames of every capture).
std::vector<std::string> capture_payloads();

// The entries of a whole frame; the test fails on a malformed one.
wire_model::message entries_of(std::string_view frame);

// What the filter says under --verbose when the client has gone before the server is reached.
inline const std::string client_gone =
    "Client closed the connection before the server was reached\n";

}  // namespace fixtures
