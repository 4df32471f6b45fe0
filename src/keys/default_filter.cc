/*
 * Prefers a tarnwick lying next to the running program and falls back to the installed path when
 * that one cannot be found or run.
 */
#include "base/config.h"

#include "keys/default_filter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

std::string filter_beside(std::string_view program, std::string_view installed) {
    const size_t slash = program.rfind('/');
    if (slash == std::string_view::npos) {
        return std::string(installed);
    }
    std::string beside(program.substr(0, slash + 1));
    beside += "tarnwick";
    struct stat st {};
    // access alone would also accept a searchable directory, hence the regular file test.
    if (stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(beside.c_str(), X_OK) == 0) {
        return beside;
    }
    return std::string(installed);
}

std::string default_filter(std::string_view installed) {
    char program[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program);
    // readlink does not report truncation, so a full buffer counts as cut short.
    if (length <= 0 || static_cast<size_t>(length) == sizeof program) {
        return std::string(installed);
    }
    return filter_beside(std::string_view(program, static_cast<size_t>(length)), installed);
}
