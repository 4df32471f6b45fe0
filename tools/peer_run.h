// Carrying out a script on one connection of the scripted peer.
#pragma once

#include <string>
#include <vector>

#include "peer_process.h"
#include "peer_script.h"
#include "stream.h"

// Where a run reports: the readable output (print, dump) and the -v trace.
struct peer_report {
    int output_fd = 1;   // standard output; standard error in server --stdio mode
    bool trace = false;  // -v: every frame sent and received, on standard error
    std::string tag;     // prefix of trace and diagnostic lines ("#3 " per connection)
};

// Runs the steps on the stream (a socket, pipes, or standard input and output), stopping at the
// first failed one (its reason goes to standard error). child is the command of client --exec mode,
// or nullptr. Returns peer_ok or peer_failed.
int run_script(const std::vector<script_step>& steps, testlib::peer_stream& stream,
               const peer_report& report, peer_child* child);
