/*
 * Turns argv into a keys_invocation in one pass from left to right, split over two loops: the
 * first takes the options before the command, the second sorts what follows it into options and
 * positional words. Only then is the command's name checked, its words counted and copied into the
 * fields it uses. The first problem found ends the reading with a failure that begins with the
 * program's name; nothing is printed here.
 */
#include "base/config.h"

#include "keys/keys_cmdline.h"

#include <cctype>
#include <optional>
#include <vector>

// Must stay a view of a whole string literal: main passes its data() to a %s format, which needs
// the null byte at the end.
std::string_view keys_usage() {
    return "Usage: tarnwick-keys [--keys DIR] [--tarnwick PATH] lookup [--syslog] [--verbose] "
           "SERVER TYPE KEY\n"
           "       tarnwick-keys [--keys DIR] [--tarnwick PATH] write [--syslog] [--verbose] "
           "SERVER FILE\n"
           "       tarnwick-keys [--keys DIR] list\n"
           "       tarnwick-keys trust [--yes] [--replace] SERVER\n"
           "       tarnwick-keys trust --fingerprint FP [--replace] SERVER\n"
           "       tarnwick-keys --help | --version\n"
           "\n"
           "lookup: print the authorized_keys line of the user whose file holds the key\n"
           "        TYPE KEY (sshd's AuthorizedKeysCommand ... %t %k), or nothing\n"
           "write: write the line of every valid key into FILE, replacing it at once\n"
           "list: print every key with its user, type, fingerprint, file and comment,\n"
           "      then the problems\n"
           "trust: print the key fingerprint of each address of the ssl: SERVER and\n"
           "       whether the trust file trusts it; --yes adds the keys it does not know,\n"
           "       --replace also those in place of another key\n"
           "trust --fingerprint FP: write the entries only when every address presents the\n"
           "       key with fingerprint FP (XX:XX:...:XX), else write nothing\n"
           "--keys DIR: the directory of USER.pub and USER@LABEL.pub files\n"
           "            (default /etc/tarnwick/keys)\n"
           "--tarnwick PATH: the filter the lines run (default the tarnwick beside this\n"
           "                 program, else the installed one)\n"
           "--syslog, --verbose: options given to tarnwick in the lines\n"
           "SERVER: tarnwick's server argument\n";
}

namespace {

failure wrong(const std::string& why) {
    return failure{"tarnwick-keys: " + why};
}

// A key fingerprint as the filter writes it: 20 hex pairs joined by colons, in upper case;
// nothing for other text. The hex digits may be in either case.
std::optional<std::string> key_fingerprint(std::string_view text) {
    constexpr size_t pairs = 20;
    // Two digits for each pair and a colon between pairs: 20 * 3 - 1 = 59 characters.
    if (text.size() != pairs * 3 - 1) {
        return std::nullopt;
    }
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        // Colons stand at indexes 2, 5, ... 56; the last index, 58, leaves remainder 1 and so must
        // be a digit.
        if (i % 3 == 2) {
            if (c != ':') {
                return std::nullopt;
            }
        } else if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return std::nullopt;
        } else {
            // ab:0c becomes AB:0C. The casts matter because the cctype functions are undefined for
            // a negative char.
            out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

}  // namespace

result<keys_invocation> read_keys_command_line(int argc, const char* const* argv,
                                               std::string_view default_binary) {
    keys_invocation out;
    // Set before the loop so that --tarnwick can override it.
    out.command.binary = default_binary;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--keys" || arg == "--tarnwick") {
            // The next argument is the value whatever it looks like: --keys --help names a
            // directory. When an option is repeated, the last value wins.
            if (i + 1 == argc) {
                return wrong(std::string(arg) + " needs a value");
            }
            (arg == "--keys" ? out.keys_dir : out.command.binary) = argv[++i];
        } else if (arg == "--help" || arg == "--version") {
            // Returns at once, so later arguments are not even checked. This holds only before the
            // command: after it, --help is an unknown option.
            out.action = arg == "--help" ? keys_action::help : keys_action::version;
            return out;
        } else if (arg.starts_with("-")) {
            return wrong("unknown option " + std::string(arg));
        } else {
            break;
        }
    }
    if (i == argc) {
        return wrong("no command (lookup, write or list)");
    }
    // The verb is not checked until the loop is done, so an unknown command followed by an unknown
    // option is reported for the option.
    const std::string_view verb = argv[i++];
    std::vector<std::string_view> words;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (verb == "trust" && (arg == "--yes" || arg == "--replace")) {
            (arg == "--yes" ? out.yes : out.replace) = true;
        } else if (verb == "trust" && arg == "--fingerprint") {
            if (i + 1 == argc) {
                return wrong("--fingerprint needs a value");
            }
            const std::string_view value = argv[++i];
            std::optional<std::string> fingerprint = key_fingerprint(value);
            if (!fingerprint) {
                return wrong(
                    "--fingerprint takes a key fingerprint, 20 hex pairs joined by "
                    "colons as trust prints it, not " +
                    std::string(value));
            }
            out.fingerprint = std::move(*fingerprint);
        } else if (verb == "trust" && (arg == "--syslog" || arg == "--verbose")) {
            // Has to come before the next two branches, which take these options for every verb
            // but list and would accept them for trust.
            return wrong("unknown option " + std::string(arg) + " for trust");
        } else if (verb != "list" && arg == "--syslog") {
            out.command.syslog = true;
        } else if (verb != "list" && arg == "--verbose") {
            out.command.verbose = true;
        } else if (arg.starts_with("--")) {
            // Only two dashes make an option here: a word such as -x counts as positional after
            // the command, while before it a single dash is enough to be refused.
            return wrong("unknown option " + std::string(arg) + " for " + std::string(verb));
        } else {
            words.push_back(arg);
        }
    }
    // Stays 0 for list, which takes no words.
    size_t wanted = 0;
    if (verb == "lookup") {
        out.action = keys_action::lookup;
        wanted = 3;
    } else if (verb == "write") {
        out.action = keys_action::write;
        wanted = 2;
    } else if (verb == "list") {
        out.action = keys_action::list;
    } else if (verb == "trust") {
        out.action = keys_action::trust;
        wanted = 1;
    } else {
        return wrong("unknown command " + std::string(verb) + " (lookup, write or list)");
    }
    // The exact count is what makes the indexing of words below valid: lookup with only SERVER and
    // TYPE has 2 words, not 3, and ends here.
    if (words.size() != wanted) {
        return wrong(std::string(verb) + " takes " +
                     (verb == "lookup"  ? "SERVER TYPE KEY"
                      : verb == "write" ? "SERVER FILE"
                      : verb == "trust" ? "SERVER"
                                        : "no arguments"));
    }
    // A fingerprint stands in for --yes, as it also asks for entries to be written. Other commands
    // cannot reach this failure, because only trust sets replace.
    if (out.replace && !out.yes && out.fingerprint.empty()) {
        return wrong("trust --replace goes with --yes");
    }
    if (wanted > 0) {
        out.command.server = words[0];
    }
    if (out.action == keys_action::lookup) {
        out.type = words[1];
        out.key = words[2];
    } else if (out.action == keys_action::write) {
        out.file = words[1];
    }
    return out;
}
