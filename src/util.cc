/*
 * Formats diagnostics into a stack buffer and passes them to dowrite on descriptor 2, but only
 * while verbose is non-zero. fatal goes on to end the process even when nothing was printed: it
 * calls the installed handler first, if there is one. A failed operator new joins the same path.
 */
#include "config.h"

#include "util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "netjunk.h"

int verbose = 0;

namespace {

fatal_handler current_fatal_handler = nullptr;

// Formats and writes one message; the caller has checked verbose.
void write_message(const char* msg, va_list args) {
    char buf[1024];
    (void)vsnprintf(buf, sizeof buf, msg, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    (void)dowrite(2, buf, strlen(buf));
}

// operator new tries again whenever its handler returns, so this one has to end in fatal.
void out_of_memory() {
    fatal("operator new() failed: %s\n", strerror(ENOMEM));
}

}  // namespace

void errmsg(const char* msg, ...) {
    if (verbose == 0) {
        return;
    }
    va_list args;
    va_start(args, msg);
    write_message(msg, args);
    va_end(args);
}

void fatal(const char* msg, ...) {
    if (verbose != 0) {
        va_list args;
        va_start(args, msg);
        write_message(msg, args);
        va_end(args);
    }
    if (current_fatal_handler != nullptr) {
        current_fatal_handler();
    }
    // Reached when no handler is installed, and also if one returns, so fatal itself does not
    // return.
    exit(1);
}

void set_fatal_handler(fatal_handler handler) {
    current_fatal_handler = handler;
}

void install_out_of_memory_handler() {
    std::set_new_handler(out_of_memory);
}
