/*
 * Builds one-line audit records of key=value pairs about a connection and hands them to syslog.
 * Each record starts with its kind and grows in a fixed buffer through chained calls, all of which
 * end in the same bounded append. The log object holds the user, the origin and the start time
 * that go into its records. While it lives, it is also reachable through a file-wide pointer, so
 * that a fatal exit can be recorded by a plain function that has no object to work on.
 */
#include "config.h"

#include "audit.h"

#include <syslog.h>

#include <algorithm>
#include <cstring>

#include "diag.h"

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The log being written to, for the record of a fatal exit.
const audit_log* active_log = nullptr;

// Control bytes and backslashes need no quotes, since pair escapes them whether or not the value
// is quoted.
bool needs_quotes(std::string_view kept) {
    return kept.find_first_of(" \"=") != std::string_view::npos;
}

uint64_t milliseconds_since(const timespec& start) {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 1.9 s to 3.1 s gives 2000 - 800 = 1200 ms.
    int64_t ms = (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000 +
                 (static_cast<int64_t>(now.tv_nsec) - start.tv_nsec) / 1000000;
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace

audit_record::audit_record(std::string_view kind) {
    buf_[0] = '\0';
    put(kind);
}

// Drops whatever does not fit. len_ never passes capacity, so buf_ needs one byte more than that
// for the terminator.
void audit_record::put(std::string_view bytes) {
    size_t n = std::min(bytes.size(), capacity - len_);
    std::memcpy(buf_ + len_, bytes.data(), n);
    len_ += n;
    buf_[len_] = '\0';
}

// The limit counts bytes of the value before escaping; one byte can take four in the record.
audit_record& audit_record::pair(std::string_view key, std::string_view value, size_t limit) {
    std::string_view kept = value.substr(0, limit);
    bool quoted = needs_quotes(kept);
    put(" ");
    put(key);
    put(quoted ? "=\"" : "=");
    for (char c : kept) {
        // A plain char may be negative, and its shifted value would then index outside hex_digits.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            const char escape[2] = {'\\', c};
            put({escape, sizeof escape});
        } else if (byte < 0x20 || byte >= 0x7F) {
            const char escape[4] = {'\\', 'x', hex_digits[byte >> 4], hex_digits[byte & 0xF]};
            put({escape, sizeof escape});
        } else {
            put({&c, 1});
        }
    }
    if (kept.size() < value.size()) {
        put("...");
    }
    if (quoted) {
        put("\"");
    }
    return *this;
}

audit_record& audit_record::number(std::string_view key, uint64_t value) {
    // The largest 64-bit value has exactly 20 digits.
    char digits[20];
    size_t n = 0;
    do {
        // Digits come out lowest first, so they fill the array from its end: 42 puts '2' at index
        // 19 and '4' at 18.
        digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    put(" ");
    put(key);
    put("=");
    put({digits + sizeof digits - n, n});
    return *this;
}

audit_record& audit_record::seconds(std::string_view key, uint64_t milliseconds) {
    // The fraction follows with no space and keeps its leading zeros: 61005 ms reads 61.005.
    number(key, milliseconds / 1000);
    const auto ms = static_cast<unsigned>(milliseconds % 1000);
    const char fraction[4] = {'.', static_cast<char>('0' + ms / 100),
                              static_cast<char>('0' + ms / 10 % 10),
                              static_cast<char>('0' + ms % 10)};
    put({fraction, sizeof fraction});
    return *this;
}

// Joins the first two space-separated fields with a colon: "A 50514 B 22" gives "A:50514".
std::string connection_origin(const char* ssh_connection) {
    if (ssh_connection == nullptr || *ssh_connection == '\0') {
        return "-";
    }
    std::string_view text(ssh_connection);
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) {
        return std::string(text);
    }
    std::string_view port = text.substr(blank + 1);
    port = port.substr(0, port.find(' '));
    std::string origin(text.substr(0, blank));
    origin += ':';
    origin += port;
    return origin;
}

audit_record refused_record(const audit_subject& who, std::string_view claimed,
                            std::optional<std::string_view> func) {
    audit_record r("refused");
    r.pair("user", who.user).pair("claimed", claimed);
    if (func) {
        r.pair("func", *func);
    }
    r.pair("from", who.from);
    return r;
}

// A single refusal decides the outcome, however many requests were counted.
std::string_view connection_outcome(const relay_counts& counts) {
    if (counts.refusals > 0) {
        return "refused";
    }
    return counts.requests > 0 ? "accepted" : "no-user";
}

audit_record end_record(const audit_subject& who, const relay_counts& counts,
                        uint64_t milliseconds) {
    audit_record r("end");
    r.pair("user", who.user)
        .pair("from", who.from)
        .pair("outcome", connection_outcome(counts))
        .number("requests", counts.requests)
        .number("refusals", counts.refusals)
        .number("to_server", counts.to_server)
        .number("to_client", counts.to_client)
        .seconds("seconds", milliseconds);
    return r;
}

audit_record error_record(const audit_subject& who, std::string_view reason) {
    audit_record r("error");
    r.pair("user", who.user).pair("from", who.from).pair("reason", reason, record_reason_limit);
    return r;
}

audit_log::audit_log(std::string_view user, const char* ssh_connection)
    : user_(user), from_(connection_origin(ssh_connection)) {
    (void)clock_gettime(CLOCK_MONOTONIC, &started_);
    // syslog(3) stamps each record with the local time, and the C library reads the time
    // zone's file the first time it needs it; once the filter is confined no file can be
    // opened, so read it now.
    tzset();
    // LOG_NDELAY connects to the logger now instead of at the first record, when the filter may
    // already be confined. openlog may keep the name's pointer, so it must outlive the log; a
    // literal does.
    openlog("tarnwick", LOG_PID | LOG_NDELAY, LOG_AUTHPRIV);
    active_log = this;
    set_fatal_reporter(record_fatal);
}

audit_log::~audit_log() {
    // The reporter goes first, so no fatal exit can reach a log that is being torn down.
    set_fatal_reporter(nullptr);
    active_log = nullptr;
    closelog();
}

void audit_log::first_refusal(std::string_view claimed, std::optional<std::string_view> func) {
    // The record carries text from the client, so it is passed as an argument; a percent sign in
    // it must not be read as a format.
    syslog(LOG_WARNING, "%s", refused_record(subject(), claimed, func).c_str());
}

void audit_log::ended(const relay_counts& counts) {
    syslog(LOG_INFO, "%s", end_record(subject(), counts, milliseconds_since(started_)).c_str());
}

void audit_log::failed(std::string_view reason) const {
    syslog(LOG_ERR, "%s", error_record(subject(), reason).c_str());
}

void audit_log::record_fatal(std::string_view reason) {
    if (active_log != nullptr) {
        active_log->failed(reason);
    }
}
