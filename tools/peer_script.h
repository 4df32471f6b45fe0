// The scripted peer's script: its steps and how they are written. Messages, hex and their
// readable form are the shared wire model's (testlib/wire_model.h). Nothing here touches a
// descriptor; the peer's runner carries the steps out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wire_model.h"

enum class step_kind {
    send,             // send KEY=VALUE ...
    send_raw,         // send-raw HEX
    send_file,        // send-file FILE
    expect,           // expect KEY=VALUE ...
    expect_raw,       // expect-raw HEX
    expect_eof,       // expect-eof
    expect_exit,      // expect-exit STATUS (client --exec only)
    print,            // print
    dump,             // dump
    record,           // record FILE
    answer_releases,  // answer-releases
    close,            // close
    sleep,            // sleep MS
};

struct script_step {
    step_kind kind = step_kind::send;
    std::string where;            // "line 3" or "step 3", for diagnostics
    wire_model::message entries;  // send, expect
    std::string bytes;            // send-raw, expect-raw; send-file once loaded
    std::string path;             // send-file, record
    long number = 0;              // sleep (milliseconds), expect-exit (status)
};

// How the steps of a script are delimited: a file has one step a line (a ';' outside
// quotes also ends a step); an inline script numbers its steps rather than its lines.
enum class script_origin { file, inline_text };

// Parses a whole script. Blank lines and lines starting with '#' are skipped. On a fault,
// returns false with error set to "line N: what is wrong" (or "step N: ...").
bool parse_script(std::string_view text, script_origin origin, std::vector<script_step>& steps,
                  std::string& error);

// The step's name as a script writes it ("send-raw").
std::string_view step_name(step_kind kind);

// Decodes the escapes of a key or value (\n \t \r \0 \xHH \\ \s \" \; \= \#). False, with
// error set, for an unknown or cut-short escape.
bool unescape_text(std::string_view text, std::string& out, std::string& error);
