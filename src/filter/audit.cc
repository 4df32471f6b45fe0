/*
 * Builds one-line audit records of key=value fields and sends them to syslog through audit_log.
 * The record functions chain audit_record's appenders, which escape and quote values, and
 * audit_log supplies the user, the origin and the elapsed time, then picks the priority. A fatal
 * exit reaches the log through active_log, a file-wide pointer that record_errors_of_fatal_exits
 * sets and the destructor clears, so a registered log must stay at its address until it is
 * destroyed.
 */
#include "base/config.h"

#include "filter/audit.h"

#include <syslog.h>

#include "base/diag.h"

namespace {

static_assert(audit_record::capacity + 64 <= syslog_datagram_capacity,
              "a datagram holds the longest record and its header");

// The log being written to, for the record of a fatal exit.
const audit_log* active_log = nullptr;

// Control bytes need no quotes, since value_escape turns them into hex escapes that hold no blank.
// An empty value is written bare, as key= with nothing after it.
bool needs_quotes(std::string_view kept) {
    return kept.find_first_of(" \"=") != std::string_view::npos;
}

// A value's bytes that could end the record, end a quoted value, or reach a reader's terminal
// as something other than text.
byte_escape value_escape(unsigned char byte) {
    if (byte == '"' || byte == '\\') {
        return byte_escape::backslash;
    }
    // Bytes from 0x80 up are escaped one by one, so a multi-byte UTF-8 character becomes several
    // escapes.
    return byte < 0x20 || byte >= 0x7F ? byte_escape::hex : byte_escape::none;
}

uint64_t milliseconds_since(const timespec& start) {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and then borrows from the seconds: from 1.9 s to 2.1 s
    // is 1000 - 800 = 200 ms.
    int64_t ms = (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000 +
                 (static_cast<int64_t>(now.tv_nsec) - start.tv_nsec) / 1000000;
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace

// The record's capacity holds the longest record whole, so no append below is ever cut.
audit_record::audit_record(std::string_view kind) {
    (void)line_.append(kind);
}

// The limit counts the value's bytes before escaping, so the written text can be longer. The dots
// that mark a cut go inside the quotes: "ab cdef" with limit 5 gives "ab cd...".
audit_record& audit_record::pair(std::string_view key, std::string_view value, size_t limit) {
    std::string_view kept = value.substr(0, limit);
    // Decided on the kept part alone: a blank beyond the cut adds no quotes.
    bool quoted = needs_quotes(kept);
    (void)(line_.append(" ") && line_.append(key) && line_.append(quoted ? "=\"" : "=") &&
           line_.append_escaped(kept, value_escape) &&
           (kept.size() == value.size() || line_.append("...")) && (!quoted || line_.append("\"")));
    return *this;
}

audit_record& audit_record::number(std::string_view key, uint64_t value) {
    (void)(line_.append(" ") && line_.append(key) && line_.append("=") &&
           line_.append_decimal(value));
    return *this;
}

audit_record& audit_record::seconds(std::string_view key, uint64_t milliseconds) {
    number(key, milliseconds / 1000);
    // The remainder is padded to three digits: 12034 ms gives 12, then 34 as .034, so 12.034.
    const auto ms = static_cast<unsigned>(milliseconds % 1000);
    const char fraction[4] = {'.', static_cast<char>('0' + ms / 100),
                              static_cast<char>('0' + ms / 10 % 10),
                              static_cast<char>('0' + ms % 10)};
    (void)line_.append({fraction, sizeof fraction});
    return *this;
}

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
    // With no second blank, find gives npos and the rest of the text is the port: "host 5022 other
    // 22" and "host 5022" both give host:5022.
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
    // An absent func leaves the field out, while a present but empty one is still written.
    if (func) {
        r.pair("func", *func);
    }
    r.pair("from", who.from);
    return r;
}

std::string_view connection_outcome(const relay_counts& counts) {
    // Tested first, so a single refusal outweighs any number of requests.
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

audit_record pipe_limit_record(const audit_subject& who) {
    audit_record r("pipe-limit");
    r.pair("user", who.user).pair("from", who.from).pair("sysctl", "fs.pipe-user-pages-soft");
    return r;
}

audit_record error_record(const audit_subject& who, std::string_view reason) {
    audit_record r("error");
    r.pair("user", who.user).pair("from", who.from).pair("reason", reason, record_reason_limit);
    return r;
}

audit_log::audit_log(std::string_view user, const char* ssh_connection)
    : user_(user), from_(connection_origin(ssh_connection)), log_("tarnwick", LOG_AUTHPRIV) {
    (void)clock_gettime(CLOCK_MONOTONIC, &started_);
}

audit_log::~audit_log() {
    // A log that is not the registered one leaves the other's registration in place.
    if (active_log == this) {
        set_fatal_reporter(nullptr);
        active_log = nullptr;
    }
}

void audit_log::record_errors_of_fatal_exits() const {
    active_log = this;
    set_fatal_reporter(record_error_of_fatal_exit);
}

void audit_log::first_refusal(std::string_view claimed, std::optional<std::string_view> func) {
    log_.send(LOG_WARNING, refused_record(subject(), claimed, func).text());
}

void audit_log::record_pipe_limit() {
    log_.send(LOG_WARNING, pipe_limit_record(subject()).text());
}

void audit_log::record_end(const relay_counts& counts) {
    log_.send(LOG_INFO, end_record(subject(), counts, milliseconds_since(started_)).text());
}

void audit_log::record_error(std::string_view reason, error_cause cause) const {
    log_.send(cause == error_cause::client_gone ? LOG_NOTICE : LOG_ERR,
              error_record(subject(), reason).text());
}

void audit_log::record_error_of_fatal_exit(std::string_view reason) {
    // The reporter receives only the message, so the log has to come from active_log.
    if (active_log != nullptr) {
        active_log->record_error(reason, error_cause::failure);
    }
}
