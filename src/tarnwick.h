// The command line, opening the server's stream, and shutdown.
#pragma once
#include "config.h"

#include "protocol.h"

// How the server's stream was opened.
enum childtype : int { PROCESS = 0, SOCKET = 1 };
extern childtype child_type;

// The whole program: scans the command line, opens the server, relays, shuts down.
int tarnwick_main(int argc, char** argv);

// Prints the usage text through errmsg.
void usage();

// Opens the server's stream named by the server argument: "rsh:COMMAND", "HOST:PORT" or
// "PORT".
// Returns only with server_in, server_out and child_type set; ends the process on failure.
void parse_p4host(const char* p4host, protocol_data& setup);

// Opens a TCP connection; hostname is nullptr for the local host (127.0.0.1).
void p4host_with_port(const char* hostname, const char* portnum, protocol_data& setup);

// Runs cmd through /bin/sh with its standard input and output as the server's stream.
void p4host_is_command(const char* cmd, protocol_data& setup);

// Closes the server's stream and, for a command, waits for it to end.
void clean_up(const protocol_data& setup);
