// The audit records of a connection, for the administrator: who connected from where, as whom,
// what was refused and how the connection ended, one line each in the system log. The texts
// are logfmt ("word key=value key=value ..."), built by pure functions; audit_log sends them
// to the system log without ever waiting for it.
#pragma once
#include "base/config.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/line_buffer.h"
#include "filter/relay.h"
#include "filter/syslog_socket.h"

// The most bytes of a value a record keeps; a longer value is cut there and marked "...".
inline constexpr size_t record_value_limit = 64;
// The same for the reason of an error record, the program's own message.
inline constexpr size_t record_reason_limit = 256;

// One record's text in a fixed buffer: building a record never allocates, so that even a
// failed allocation can be recorded. Every value is encoded, whatever its source, so that no
// value can end the line or pass for another pair.
class audit_record {
  public:
    // A record that starts with its kind (a word of the program's own).
    explicit audit_record(std::string_view kind);

    // Appends " key=value". Of the value, the first limit bytes are kept (then "..." follows
    // when there were more); they are quoted when they hold a space, '"' or '='; '"' and '\'
    // are written as \" and \\, bytes below 0x20, 0x7F and bytes from 0x80 up as \xHH
    // (lower-case hex); every other byte as it is.
    audit_record& pair(std::string_view key, std::string_view value,
                       size_t limit = record_value_limit);
    // Appends " key=N" in decimal.
    audit_record& number(std::string_view key, uint64_t value);
    // Appends " key=S.SSS": a duration given in milliseconds, written in seconds.
    audit_record& seconds(std::string_view key, uint64_t milliseconds);

    [[nodiscard]] std::string_view text() const { return line_.text(); }
    // The text with a terminating zero byte.
    [[nodiscard]] const char* c_str() const { return line_.c_str(); }

    // Room for the longest record: four values of record_value_limit bytes, or two and a
    // reason, each byte escaped, with their keys and the numbers.
    static constexpr size_t capacity = 2047;

  private:
    line_buffer<capacity> line_;
};

// Whose connection a record is about: the configured user and the client's address.
struct audit_subject {
    std::string_view user;
    std::string_view from;
};

// The client's address as records give it ("from"): the first two fields of SSH_CONNECTION
// (address and port, separated by blanks) joined by ':'; one field when there is only one;
// "-" when the variable is unset or empty.
std::string connection_origin(const char* ssh_connection);

// The first refusal of a connection: "refused user=U claimed=C func=F from=A"; without the func
// pair when the request had no func entry.
audit_record refused_record(const audit_subject& who, std::string_view claimed,
                            std::optional<std::string_view> func);

// How a connection ended: "accepted" when requests came and none was refused, "refused" once
// one was, "no-user" when no client message named a user.
std::string_view connection_outcome(const relay_counts& counts);

// The end of a connection: "end user=U from=A outcome=O requests=N refusals=N to_server=B
// to_client=B seconds=S.SSS".
audit_record end_record(const audit_subject& who, const relay_counts& counts,
                        uint64_t milliseconds);

// The account's pipe pages ran out for the connection's pipes: "pipe-limit user=U from=A
// sysctl=fs.pipe-user-pages-soft".
audit_record pipe_limit_record(const audit_subject& who);

// A fatal failure: "error user=U from=A reason=R", the reason being the diagnostic the
// program ends with, without its newline.
audit_record error_record(const audit_subject& who, std::string_view reason);

// Why a connection ended early, for the level of its error record: a failure (LOG_ERR), or a
// client that left before the relay began, which the filter could not have helped
// (LOG_NOTICE): the administrator's eye belongs on the first.
enum class error_cause { failure, client_gone };

// The records of this process's connection, in the system log. At most one exists at a time.
class audit_log final : public relay_observer {
  public:
    // Connects to the system log (ident "tarnwick", the process ID in each record, facility
    // authpriv; see syslog_socket) and starts the connection's clock.
    audit_log(std::string_view user, const char* ssh_connection);
    // Stops recording fatal exits, if it did; the log's socket closes with it.
    ~audit_log();
    audit_log(const audit_log&) = delete;
    audit_log& operator=(const audit_log&) = delete;

    // Has the error of every fatal exit from now on recorded (LOG_ERR), as diag's fatal
    // reporter.
    void record_errors_of_fatal_exits() const;
    // Records the first refusal (LOG_WARNING).
    void first_refusal(std::string_view claimed, std::optional<std::string_view> func) override;
    // Records that the system refused the connection's pipes for the account's limit
    // (LOG_WARNING).
    void record_pipe_limit();
    // Records the end of the connection (LOG_INFO).
    void record_end(const relay_counts& counts);
    // Records the error that ends the connection early, at the level of its cause: the
    // message that --verbose prints is the reason.
    void record_error(std::string_view reason, error_cause cause) const;

  private:
    // Records the error of a fatal exit (LOG_ERR), as the fatal reporter.
    static void record_error_of_fatal_exit(std::string_view reason);

    [[nodiscard]] audit_subject subject() const { return {user_, from_}; }

    std::string user_;
    std::string from_;
    timespec started_{};
    syslog_socket log_;
};
