/*
 * Runs one session: reads the command line, connects to the server, then relays between standard
 * input and output and the server, with an audit log when syslog is asked for.
 */
#include "config.h"

#include <cstdlib>
#include <optional>

#include "audit.h"
#include "cmdline.h"
#include "diag.h"
#include "io.h"
#include "process.h"
#include "relay.h"
#include "result.h"
#include "sandbox.h"
#include "server.h"

// result<T>'s accessors are std::get, which throws only when read against its ok().
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
    open_missing_standard_descriptors();
    install_out_of_memory_handler();
    result<command_line> line = scan_command_line(argc, argv);
    if (!line) {
        errmsg("%s", line.error().c_str());
        return 1;
    }
    ignore_broken_pipes();
    std::optional<audit_log> audit;
    if (line->syslog) {
        audit.emplace(line->user, std::getenv("SSH_CONNECTION"));
    }
    server_connection server(line->server_address);
    // Comes after the audit log and the connection are set up, since no file can be opened once
    // confined.
    confine();
    fd_stream client(0, 1);
    relay_counts counts = relay(client, server.io(), line->user, audit ? &*audit : nullptr);
    if (audit) {
        audit->ended(counts);
    }
    return 0;
}
