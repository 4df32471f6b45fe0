/*
 * Starts a program as a child whose standard streams the test holds. The spawn options become a
 * testlib launch, with the words of TARNWICK_WRAPPER put before the command line of the package's
 * own programs. The variable is read afresh at each launch and each time a deadline is chosen, and
 * run_filter does a whole exchange in one call.
 */
#include "support/filter_process.h"

#include <cstdlib>

namespace e2e {

namespace {

// The words of TARNWICK_WRAPPER, split at blanks; none when it is unset or empty.
std::vector<std::string> wrapper_words() {
    std::vector<std::string> words;
    const char* text = std::getenv("TARNWICK_WRAPPER");
    std::string word;
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        if (*c != ' ' && *c != '\t') {
            // A run of blanks ends one word and adds no empty ones; quotes get no special
            // treatment.
            word += *c;
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    return words;
}

// Moves the program, env and in_child out of the options but leaves client alone, which the
// constructor reads in the same call.
testlib::launch launch_of(spawn_options& options) {
    testlib::launch how;
    // The programs of the package (no other program) run under TARNWICK_WRAPPER when it is
    // set.
    if (options.program == TARNWICK_BINARY || options.program == TARNWICK_KEYS_BINARY) {
        how.argv = wrapper_words();
    }
    how.argv.push_back(std::move(options.program));
    how.argv.insert(how.argv.end(), options.args.begin(), options.args.end());
    how.env = std::move(options.env);
    how.in_child = std::move(options.in_child);
    return how;
}

}  // namespace

void PrintTo(const client_kind& kind, std::ostream* os) {
    *os << kind.name;
}

bool filter_is_wrapped() {
    return !wrapper_words().empty();
}

filter_process::filter_process(spawn_options options)
    : testlib::piped_child(launch_of(options), options.client) {}

milliseconds prompt_end() {
    return milliseconds(filter_is_wrapped() ? 15000 : 2000);
}

// The timeout bounds the write and the wait separately. A failed write is ignored, as the filter
// may end before it has read everything; how it ended is what counts.
exit_report run_filter(std::vector<std::string> args, std::string_view input,
                       milliseconds timeout) {
    spawn_options options;
    options.args = std::move(args);
    filter_process filter(std::move(options));
    (void)filter.write_stdin(input, timeout);
    filter.close_stdin();
    return filter.wait(timeout);
}

}  // namespace e2e
