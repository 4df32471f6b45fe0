// tarnwick-peer: a scripted Perforce client or server for tests and demonstrations.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fd.h"
#include "peer_modes.h"
#include "peer_process.h"
#include "peer_script.h"
#include "stream.h"

namespace {

// Printed on standard output for --help only; a usage error just points to it. The defaults named
// here (30 seconds, one connection) are not set in scan, which leaves those options untouched when
// they are absent, so a changed default needs a change in this text too.
constexpr std::string_view usage_text =
    "Usage: tarnwick-peer [-v] [--timeout SECONDS] MODE SCRIPT\n"
    "  MODE is one of:\n"
    "    server --listen PORTFILE [--count N] [--fork]\n"
    "        listen on 127.0.0.1 (port 0), write the port to PORTFILE, run SCRIPT on each of\n"
    "        N connections (default 1, 0 = forever), in turn or each in a child (--fork)\n"
    "    server --stdio        run SCRIPT on standard input and output (print goes to stderr)\n"
    "    client --exec COMMAND run COMMAND through /bin/sh, talking over its stdin and stdout\n"
    "    client --connect PORT connect to 127.0.0.1:PORT\n"
    "  SCRIPT is a file (one step a line) or -e 'STEP; STEP; ...'. Steps:\n"
    "    send KEY=VALUE ...    send one message with these entries, in order\n"
    "    send-raw HEX          send these bytes, no framing added\n"
    "    send-file FILE        send the bytes of FILE (frames back to back)\n"
    "    expect KEY=VALUE ...  read one message; it must hold exactly these entries\n"
    "    expect-raw HEX        read exactly these bytes\n"
    "    expect-eof            the stream must end here\n"
    "    expect-exit STATUS    (client --exec) the command must end with this exit status\n"
    "    print                 read one message and print it readably\n"
    "    dump                  print every message until the end of the stream\n"
    "    record FILE           write every byte received until the end of the stream to FILE\n"
    "    answer-releases       read to the end of the stream, answering release with release2\n"
    "    close                 end the write direction (shutdown or close)\n"
    "    sleep MS              pause for MS milliseconds\n"
    "  Values take the escapes \\n \\t \\r \\0 \\xHH \\\\ \\\" \\; and \\s (a blank), or\n"
    "  \"double quotes\" around blanks; `=VALUE` is an entry with an empty key.\n"
    "Options:\n"
    "  -v, --verbose          trace every message sent (->) and received (<-) on stderr\n"
    "  --timeout SECONDS      give up after SECONDS (default 30, 0 = never); exit status 3\n"
    "  -h, --help             print this text\n"
    "Exit status: 0 every expectation met, 1 one failed, 2 usage error, 3 timed out.\n";

// Callers rely on this never returning: code after a failed check runs only with good values. It
// ends through exit with the usage status, so destructors of the callers' locals do not run.
[[noreturn]] void usage_error(const std::string& why) {
    std::string text = "tarnwick-peer: " + why + "\nTry 'tarnwick-peer --help'.\n";
    (void)testlib::write_all(2, text, testlib::deadline_after(testlib::forever));
    std::exit(peer_usage);
}

// The whole contents of a file; false with error set when it cannot be read.
bool read_file(const std::string& path, std::string& out, std::string& error) {
    testlib::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    // A failed open leaves out as it was, while a failed read leaves the part read so far, so
    // callers must look at the result before using it.
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = "cannot read " + path + ": " + strerror(errno);
            return false;
        }
        // Zero means end of file, so an empty file succeeds with an empty string.
        if (n == 0) {
            return true;
        }
        // Appending by length keeps zero bytes, which binary files for send-file may contain.
        out.append(buf, static_cast<size_t>(n));
    }
}

// What scan hands to main and load_script. One of script_file and inline_script is in use, and
// inline_given tells which; testing inline_script for emptiness would not do, as -e '' is accepted
// as given.
struct command_line {
    peer_options options;
    std::string mode;
    std::string script_file;
    std::string inline_script;
    bool inline_given = false;
};

// Scans the arguments; options may come before or after MODE. Ends the process on a
// usage error, or after printing the help text.
command_line scan(int argc, char** argv) {
    command_line cl;
    std::vector<std::string> positional;
    bool listen = false;
    bool count_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        // Splits a long option at its first '=', so --exec=a=b becomes --exec with the value a=b.
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
            has_value = true;
        }
        // Yields the attached value, or else consumes the next argument by moving i, so that the
        // loop does not see it again. That argument is taken even if it starts with a dash:
        // --listen --fork names a file "--fork".
        auto take = [&]() -> std::string {
            if (has_value) {
                return value;
            }
            if (i + 1 >= argc) {
                usage_error("option " + arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            (void)testlib::write_all(1, usage_text, testlib::deadline_after(testlib::forever));
            std::exit(peer_ok);
        } else if (arg == "-v" || arg == "--verbose") {
            cl.options.trace = true;
        } else if (arg == "--timeout") {
            std::string t = take();
            char* end = nullptr;
            errno = 0;
            cl.options.timeout = std::strtod(t.c_str(), &end);
            // An empty string needs its own test, since strtod then stops at the terminator as it
            // does after a good number. The end test rejects "5s", the negated comparison rejects
            // NaN along with negative values, and the limit of 31,536,000 seconds (365 days)
            // rejects infinity. Fractions such as 0.5 pass.
            if (t.empty() || *end != '\0' || errno != 0 || !(cl.options.timeout >= 0) ||
                cl.options.timeout > 86400.0 * 365) {
                usage_error("invalid --timeout '" + t + "'");
            }
        } else if (arg == "--listen") {
            cl.options.listen_file = take();
            listen = true;
        } else if (arg == "--count") {
            std::string n = take();
            char* end = nullptr;
            errno = 0;
            cl.options.count = std::strtol(n.c_str(), &end, 10);
            // Rejects "", trailing text as in "12x", values too large for a long (strtol sets
            // errno) and negatives. Zero passes and means no limit.
            if (n.empty() || *end != '\0' || errno != 0 || cl.options.count < 0) {
                usage_error("invalid --count '" + n + "'");
            }
            // Remembered apart from the value, so that an explicit --count 1 can still be refused
            // where --count does not belong.
            count_given = true;
        } else if (arg == "--fork") {
            cl.options.fork = true;
        } else if (arg == "--stdio") {
            cl.options.stdio = true;
        } else if (arg == "--exec") {
            cl.options.exec_command = take();
            cl.options.exec = true;
        } else if (arg == "--connect") {
            cl.options.connect_port = take();
            cl.options.connect = true;
        } else if (arg == "-e") {
            if (cl.inline_given) {
                usage_error("only one -e script");
            }
            cl.inline_script = take();
            cl.inline_given = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            usage_error("unknown option '" + arg + "'");
        } else {
            // A lone "-" also ends up here, as an ordinary argument and not as an option.
            positional.push_back(arg);
        }
    }
    if (positional.empty()) {
        usage_error("no mode given (server or client)");
    }
    cl.mode = positional[0];
    // The first positional argument is the mode and the second the script file; with -e only the
    // mode may remain.
    if (positional.size() > 2 || (positional.size() == 2 && cl.inline_given)) {
        usage_error("one script only");
    }
    if (positional.size() == 2) {
        cl.script_file = positional[1];
    } else if (!cl.inline_given) {
        usage_error("no script given (a file or -e 'STEPS')");
    }
    peer_options& o = cl.options;
    if (cl.mode == "server") {
        o.server = true;
        // Equal flags mean that both were given or neither, and both cases are errors. Mode checks
        // wait until after the loop because options may precede the mode.
        if (listen == o.stdio) {
            usage_error("server needs one of --listen PORTFILE or --stdio");
        }
        if (o.exec || o.connect) {
            usage_error("--exec and --connect are client options");
        }
        if (!listen && (count_given || o.fork)) {
            usage_error("--count and --fork go with --listen");
        }
    } else if (cl.mode == "client") {
        // As for the server, this refuses both and neither, so main can choose the client function
        // by testing exec alone.
        if (o.exec == o.connect) {
            usage_error("client needs one of --exec COMMAND or --connect PORT");
        }
        if (listen || o.stdio || count_given || o.fork) {
            usage_error("--listen, --stdio, --count and --fork are server options");
        }
        if (o.connect) {
            char* end = nullptr;
            long port = std::strtol(o.connect_port.c_str(), &end, 10);
            // No errno test is needed: strtol clamps an overflowing number to the limits of long,
            // which the range check rejects. client_connect converts the same string again and
            // depends on this check.
            if (o.connect_port.empty() || *end != '\0' || port < 1 || port > 65535) {
                usage_error("invalid port '" + o.connect_port + "'");
            }
        }
    } else {
        usage_error("unknown mode '" + cl.mode + "' (server or client)");
    }
    return cl;
}

// Reads and parses the script and loads the files it sends; ends the process on a fault.
std::vector<script_step> load_script(const command_line& cl) {
    std::string text = cl.inline_script;
    std::string error;
    // Prefix for the messages below, so that a fault is reported against the file name or "-e".
    std::string name = cl.inline_given ? "-e" : cl.script_file;
    if (!cl.inline_given && !read_file(cl.script_file, text, error)) {
        usage_error(error);
    }
    std::vector<script_step> steps;
    if (!parse_script(text, cl.inline_given ? script_origin::inline_text : script_origin::file,
                      steps, error)) {
        usage_error(name + ": " + error);
    }
    // The steps are taken by reference because read_file stores the file's contents in the step
    // itself; later runs on many connections reuse those bytes.
    for (script_step& step : steps) {
        if (step.kind == step_kind::send_file && !read_file(step.path, step.bytes, error)) {
            error.insert(0, name + ": " + step.where + ": send-file: ");
            usage_error(error);
        }
        // The other modes give run_script no child, so there would be no exit status to compare.
        if (step.kind == step_kind::expect_exit && !cl.options.exec) {
            usage_error(name + ": " + step.where + ": expect-exit needs client --exec");
        }
    }
    return steps;
}

}  // namespace

int main(int argc, char** argv) {
    command_line cl = scan(argc, argv);
    std::vector<script_step> steps = load_script(cl);
    // Signals and the deadline are set up only once the script is loaded, so loading does not use
    // up the timeout, and both are in place before a mode function can block.
    install_peer_signals();
    start_deadline(cl.options.timeout);
    const peer_options& o = cl.options;
    if (o.server) {
        // scan has made sure that exactly one way of running was chosen; the chosen function's
        // result becomes the exit status.
        return o.stdio ? serve_stdio(o, steps) : serve_listening(o, steps);
    }
    return o.exec ? client_exec(o, steps) : client_connect(o, steps);
}
