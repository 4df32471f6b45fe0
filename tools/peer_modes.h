// The scripted peer's four ways to meet the other side: a listening server, a server on
// standard input and output, a client running a command, a client connecting over TCP.
#pragma once
#include "config.h"

#include <string>
#include <vector>

#include "peer_script.h"

struct peer_options {
    bool server = false;       // server or client
    std::string listen_file;   // server --listen PORTFILE
    bool stdio = false;        // server --stdio
    long count = 1;            // --count N (0: forever)
    bool fork = false;         // --fork
    std::string exec_command;  // client --exec COMMAND
    bool exec = false;
    std::string connect_port;  // client --connect PORT
    bool connect = false;
    bool trace = false;   // -v
    double timeout = 30;  // --timeout SECONDS (0: none)
};

// Each runs the script as the options say and returns the peer's exit status.
int serve_listening(const peer_options& options, const std::vector<script_step>& steps);
int serve_stdio(const peer_options& options, const std::vector<script_step>& steps);
int client_exec(const peer_options& options, const std::vector<script_step>& steps);
int client_connect(const peer_options& options, const std::vector<script_step>& steps);
