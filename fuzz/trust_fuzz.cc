// Fuzzes the reading of the trust file (find_trust_entries, judge_fingerprint). Input layout:
// the address looked up, a newline, the fingerprint the server presents, a newline, and the
// rest is the file. What is checked, against a reading of the file's lines made here:
//   - the entries found are exactly the lines that are the address, '=', a marker, ':' and a
//     non-empty fingerprint (a carriage return before the newline left out), in file order;
//     so a lookup never matches a line of another address or port;
//   - the verdict: trusted when an entry for the address names the fingerprint (hex digits of
//     either case), else changed when the address has a trusted key, else not listed.
#include "base/config.h"

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exact_buffer.h"
#include "server/server_trust.h"
#include "trace_capture.h"

namespace {

[[noreturn]] void fail(const std::string& what, std::string_view address) {
    trace_capture::die("trust_fuzz: " + what + "\n  address: " + std::string(address));
}

// The lines of the file, each without its newline and one carriage return before it.
std::vector<std::string_view> lines_of(std::string_view file) {
    std::vector<std::string_view> lines;
    size_t from = 0;
    while (from < file.size()) {
        size_t newline = file.find('\n', from);
        size_t end = newline == std::string_view::npos ? file.size() : newline;
        std::string_view line = file.substr(from, end - from);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        from = end + 1;
    }
    return lines;
}

// The fingerprints of the lines that are "ADDRESS=MARKER:FINGERPRINT" for this address.
std::vector<std::string> entries_of(std::string_view file, std::string_view address,
                                    std::string_view marker) {
    const std::string head = std::string(address) + "=" + std::string(marker) + ":";
    std::vector<std::string> found;
    for (std::string_view line : lines_of(file)) {
        if (line.size() > head.size() && line.starts_with(head)) {
            found.emplace_back(line.substr(head.size()));
        }
    }
    return found;
}

bool names(const std::vector<std::string>& fingerprints, std::string_view fingerprint) {
    for (const std::string& f : fingerprints) {
        bool same = f.size() == fingerprint.size();
        for (size_t i = 0; same && i < f.size(); ++i) {
            same = std::toupper(static_cast<unsigned char>(f[i])) ==
                   std::toupper(static_cast<unsigned char>(fingerprint[i]));
        }
        if (same) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    trace_capture::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t first = input.find('\n');
    const size_t second = first == std::string_view::npos ? first : input.find('\n', first + 1);
    if (second == std::string_view::npos) {
        return -1;
    }
    const std::string address(input.substr(0, first));
    const std::string fingerprint(input.substr(first + 1, second - first - 1));
    const exact_buffer file_buffer(input.substr(second + 1));
    const std::string_view file = file_buffer.view();

    const trust_entries found = find_trust_entries(file, address);
    const std::vector<std::string> trusted = entries_of(file, address, "**++**");
    const std::vector<std::string> replacements = entries_of(file, address, "++++++");
    if (found.trusted != trusted) {
        fail("the trusted entries are not the address's trusted lines", address);
    }
    if (found.replacements != replacements) {
        fail("the replacements are not the address's replacement lines", address);
    }

    const trust_verdict verdict = judge_fingerprint(found, fingerprint);
    const trust_verdict expected = names(trusted, fingerprint) || names(replacements, fingerprint)
                                       ? trust_verdict::trusted
                                   : trusted.empty() ? trust_verdict::not_listed
                                                     : trust_verdict::changed;
    if (verdict != expected) {
        fail("the verdict on " + fingerprint + " is not the one its entries give", address);
    }
    return 0;
}
