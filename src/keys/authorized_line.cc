/*
 * Builds an authorized_keys line under two layers of quoting: shell_quoted protects each word from
 * the shell, while check_forced_command refuses the bytes that would upset the double-quoted
 * option around those words. The line builder checks nothing itself, so the check has to come
 * first, and that check does not cover the user name.
 */
#include "base/config.h"

#include "keys/authorized_line.h"

namespace {

bool is_plain_shell_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
}

// Why text cannot stand inside command="...", or nothing.
const char* unquotable(std::string_view text) {
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes;
        // the cast keeps UTF-8 paths acceptable.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"') {
            return "a double quote";
        }
        if (c == '\\') {
            return "a backslash";
        }
        if (byte < 0x20 || byte == 0x7F) {
            return "a control byte";
        }
    }
    return nullptr;
}

}  // namespace

result<void> check_forced_command(const forced_command& command) {
    // The empty test comes first because front() on an empty string is undefined.
    if (command.binary.empty() || command.binary.front() != '/') {
        return failure{"tarnwick-keys: the path of tarnwick must be absolute: " + command.binary};
    }
    if (const char* why = unquotable(command.binary)) {
        return failure{std::string("tarnwick-keys: the path of tarnwick holds ") + why +
                       ", which cannot be written inside command=\"...\""};
    }
    if (command.server.empty()) {
        return failure{"tarnwick-keys: the server argument is empty"};
    }
    if (command.server.front() == '-') {
        return failure{
            "tarnwick-keys: the server argument begins with '-': tarnwick would read "
            "it as an option"};
    }
    if (const char* why = unquotable(command.server)) {
        return failure{std::string("tarnwick-keys: the server argument holds ") + why +
                       ", which cannot be written inside command=\"...\""};
    }
    return {};
}

std::string shell_quoted(std::string_view word) {
    // An empty word starts as not plain and comes out as '', so the shell still passes it as an
    // argument.
    bool plain = !word.empty();
    for (char c : word) {
        plain = plain && is_plain_shell_byte(c);
    }
    if (plain) {
        return std::string(word);
    }
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and opens them again: it's becomes
            // 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string authorized_keys_line(const forced_command& command, std::string_view user,
                                 const public_key& key) {
    // exec: the shell that sshd runs the command with gives its process to the filter instead
    // of waiting beside it for the whole session.
    std::string line = "restrict,command=\"exec " + shell_quoted(command.binary);
    if (command.verbose) {
        line += " --verbose";
    }
    if (command.syslog) {
        line += " --syslog";
    }
    line += ' ' + shell_quoted(command.server) + ' ' + shell_quoted(user) + "\" " + key.type + ' ' +
            key.base64;
    // The comment goes last and unquoted; an empty one leaves no trailing space.
    if (!key.comment.empty()) {
        line += ' ' + key.comment;
    }
    return line;
}
