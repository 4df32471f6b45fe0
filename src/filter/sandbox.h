// The confinement of the process once the server's stream is open: from then on the filter
// only relays (over TLS too), drains, traces, writes its audit records and shuts down, so
// everything else it could ask the kernel for (opening files, new connections, running
// programs, signalling or tracing other processes) is taken away before the first client
// byte is read.
#pragma once
#include "base/config.h"

#include <sys/types.h>

// Sets no-new-privileges and installs a seccomp filter that allows only the system calls of
// the relay, the drain, the trace, TLS, the audit records, memory management and the
// shutdown (the command of an "rsh:" server, started before, is not confined); any other
// call fails with EPERM. Whatever is to be read from files must be read before. Ends
// the process (fatal) when either cannot be had: the filter never runs unconfined by
// accident. command_group is the process group of that command, the only one the filter may
// then signal (SIGTERM and SIGKILL, and 0 to see whether it is still there); 0 when there is
// none. Does nothing in a build without the sandbox.
void confine(pid_t command_group = 0);
