// tarnwick-keys: the authorized_keys lines of a directory of public keys, for sshd.
#include "base/config.h"

#include "base/diag.h"
#include "base/result.h"
#include "base/startup.h"
#include "keys/default_filter.h"
#include "keys/keys_cmdline.h"
#include "keys/keys_commands.h"

int main(int argc, char** argv) {
    open_missing_standard_descriptors();
    install_out_of_memory_handler();
    ignore_broken_pipes();
    // Every problem is reported: there is no quiet mode.
    verbose = true;
    // Without --tarnwick, the lines run the filter beside this program (in a build tree, its
    // own filter), else the installed one.
    result<keys_invocation> invocation =
        read_keys_command_line(argc, argv, default_filter(TARNWICK_INSTALLED_BINARY));
    if (!invocation) {
        errmsg("%s\n", invocation.error().c_str());
        errmsg("%s", keys_usage().data());
        return 1;
    }
    return run_keys_command(*invocation);
}
