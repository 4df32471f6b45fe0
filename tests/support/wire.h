// The wire for the unit and end-to-end tests: the independent model's names (testlib's
// wire_model), the captured client traffic in tests/fixtures, and the entries of a frame as a
// test expects them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wire_model.h"

namespace test_wire {

using wire_model::counts_as_release;
using wire_model::decode;
using wire_model::describe;
using wire_model::encode;
using wire_model::entry;
using wire_model::first;
using wire_model::frame_of;
using wire_model::frame_with_payload;
using wire_model::hex;
using wire_model::length_bytes;
using wire_model::message;
using wire_model::refusal_bytes;
using wire_model::refusal_error_frame;
using wire_model::refusal_release_frame;
using wire_model::release2_frame;
using wire_model::release_frame;
using wire_model::rewritten;
using wire_model::split;
using wire_model::to_hex;
using wire_model::whole_frames;
using wire_model::whole_payloads;
using entries = wire_model::message;

// A file of tests/fixtures, whole; throws when it cannot be read.
std::string read_fixture(std::string_view name);

// Every payload of the captured client traffic (all frames of every capture).
std::vector<std::string> capture_payloads();

// The entries of a whole frame; the test fails on a malformed one.
message entries_of(std::string_view frame);

}  // namespace test_wire

// The unit and the end-to-end tests use the same names.
namespace unit_support {
using namespace test_wire;  // NOLINT(google-build-using-namespace)
}  // namespace unit_support
namespace e2e {
using namespace test_wire;  // NOLINT(google-build-using-namespace)
}  // namespace e2e
