#include "base/config.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/diag.h"
#include "base/io.h"
#include "base/result.h"
#include "base/startup.h"
#include "command/command_group.h"
#include "filter/audit.h"
#include "filter/cmdline.h"
#include "filter/relay.h"
#include "filter/sandbox.h"
#include "filter/server.h"
#include "pipes/pipe_account.h"
#include "pipes/pipe_system.h"
#include "pipes/sized_pipe_stream.h"
#include "server/server_address.h"

namespace {
// The client's messages arrive on standard input; what goes to it leaves on standard output.
constexpr client_ends client_descriptors{0, 1};
// Written only under --verbose.
constexpr int error_descriptor = 2;
}  // namespace

// result<T>'s accessors are std::get, which throws only when read against its ok().
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
    open_missing_standard_descriptors();
    install_out_of_memory_handler();
    give_large_blocks_back_when_freed();
    result<command_line> line = scan_command_line(argc, argv);
    if (!line) {
        errmsg("%s\n", line.error().c_str());
        return 1;
    }
    ignore_broken_pipes();
    restore_default_child_exits();
    end_command_group_however_the_filter_ends();
    std::optional<audit_log> audit;
    if (line->syslog) {
        audit.emplace(line->user, std::getenv("SSH_CONNECTION"));
        audit->record_errors_of_fatal_exits();
    }
    result<server_address> parsed = parse_server_address(line->server_address);
    if (!parsed) {
        fatal("%s\n", parsed.error().c_str());
    }
    pipe_account pipes(read_pipe_limits(), [&audit] {
        if (audit) {
            audit->record_pipe_limit();
        }
    });
    result<server_connection> opened = server_connection::reach(*parsed, client_descriptors, pipes);
    if (!opened) {
        // The client has gone: as at the end of a relay, not a failure of the filter's.
        errmsg("%s\n", opened.error().c_str());
        if (audit) {
            audit->record_error(opened.error(), error_cause::client_gone);
        }
        return 0;
    }
    server_connection server = std::move(*opened);
    // The client's pipes, if they are pipes, are known before the confinement.
    make_client_nonblocking(client_descriptors);
    sized_pipe_stream client(client_descriptors.input, client_descriptors.output, pipes, {},
                             verbose ? -1 : error_descriptor);
    confine(server.command_group());
    relay_counts counts = relay(client, server.io(), line->user, audit ? &*audit : nullptr);
    if (audit) {
        audit->record_end(counts);
    }
    return 0;
}
