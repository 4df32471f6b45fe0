#include "config.h"

#include <cstdlib>
#include <optional>

#include "audit.h"
#include "cmdline.h"
#include "diag.h"
#include "io.h"
#include "process.h"
#include "relay.h"
#include "sandbox.h"
#include "server.h"

int main(int argc, char** argv) {
    open_missing_standard_descriptors();
    install_out_of_memory_handler();
    int exit_status = 0;
    std::optional<command_line> line = scan_command_line(argc, argv, exit_status);
    if (!line) {
        return exit_status;
    }
    ignore_broken_pipes();
    std::optional<audit_log> audit;
    if (line->syslog) {
        audit.emplace(line->user, std::getenv("SSH_CONNECTION"));
    }
    server_connection server(line->server_address);
    confine();
    fd_stream client(0, 1);
    relay_counts counts = relay(client, server.io(), line->user, audit ? &*audit : nullptr);
    if (audit) {
        audit->ended(counts);
    }
    return 0;
}
