// The scripted peer's four ways to meet the other side: a listening server, a server on
// standard input and output, a client running a command, a client connecting over TCP.
#pragma once

#include <string>
#include <vector>

#include "peer_script.h"

struct peer_options {
    std::string listen_file;   // server --listen PORTFILE
    std::string exec_command;  // client --exec COMMAND
    std::string connect_port;  // client --connect PORT
    long count = 1;            // --count N (0: forever)
    double timeout = 30;       // --timeout SECONDS (0: none)
    bool server = false;       // server or client
    bool stdio = false;        // server --stdio
    bool fork = false;         // --fork
    bool exec = false;         // client --exec was given
    bool connect = false;      // client --connect was given
    bool trace = false;        // -v
};

// Each runs the script as the options say and returns the peer's exit status.
int serve_listening(const peer_options& options, const std::vector<script_step>& steps);
int serve_stdio(const peer_options& options, const std::vector<script_step>& steps);
int client_exec(const peer_options& options, const std::vector<script_step>& steps);
int client_connect(const peer_options& options, const std::vector<script_step>& steps);
