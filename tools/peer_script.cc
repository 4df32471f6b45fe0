/*
 * Turns script text into a list of steps in two passes over each step. parse_script() walks the
 * characters, handling quotes, comments and separators, and gathers raw words whose escapes are
 * still undecoded. At the end of each step build_step() looks up the name, checks the arguments
 * for that kind and decodes them with unescape_text(). Decoding comes last so that an escaped
 * separator is never mistaken for a real one. Faults travel up as text, and end_step adds the line
 * or step number in front.
 */
#include "peer_script.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

struct step_spelling {
    step_kind kind;
    std::string_view name;
};

// Used in both directions, by build_step() and step_name(). A new step_kind needs a row here and a
// larger array size, or scripts cannot name it and diagnostics show "?".
constexpr std::array<step_spelling, 13> step_spellings{{
    {step_kind::send, "send"},
    {step_kind::send_raw, "send-raw"},
    {step_kind::send_file, "send-file"},
    {step_kind::expect, "expect"},
    {step_kind::expect_raw, "expect-raw"},
    {step_kind::expect_eof, "expect-eof"},
    {step_kind::expect_exit, "expect-exit"},
    {step_kind::print, "print"},
    {step_kind::dump, "dump"},
    {step_kind::record, "record"},
    {step_kind::answer_releases, "answer-releases"},
    {step_kind::close, "close"},
    {step_kind::sleep, "sleep"},
}};

// A word of a step as written: quotes removed, escapes still in place, and where its first
// unescaped '=' is (npos for none); quotes do not hide it, so "key=a value" is one entry.
struct raw_word {
    std::string text;
    // An index into text as written, so it is valid only before the escapes are decoded.
    size_t equals = std::string::npos;
};

// Parses a whole decimal number in [low, high].
bool parse_number(std::string_view text, long low, long high, long& out) {
    std::string copy(text);
    if (copy.empty()) {
        return false;
    }
    char* end = nullptr;
    // strtol() reports overflow through errno and does not clear it on success, so an old value
    // would reject a good number.
    errno = 0;
    long value = std::strtol(copy.c_str(), &end, 10);
    // The test on end refuses trailing characters, as in "12ms".
    if (errno != 0 || *end != '\0' || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// Turns the words of one step into the step; false with error set when they do not fit.
bool build_step(std::vector<raw_word>& words, script_step& step, std::string& error) {
    // Decodes one word (or a part of it), naming the whole word in a fault.
    auto decode = [&error](const raw_word& w, std::string_view part, std::string& out) {
        if (unescape_text(part, out, error)) {
            return true;
        }
        error += " in '" + w.text + "'";
        return false;
    };
    std::string name;
    // The step name is decoded like any other word, so it may be quoted too.
    if (!decode(words[0], words[0].text, name)) {
        return false;
    }
    bool known = false;
    for (const step_spelling& s : step_spellings) {
        if (s.name == name) {
            step.kind = s.kind;
            known = true;
        }
    }
    if (!known) {
        error = "unknown step '" + name + "'";
        return false;
    }
    std::vector<raw_word> args(std::make_move_iterator(words.begin() + 1),
                               std::make_move_iterator(words.end()));
    auto want_args = [&](size_t count) {
        if (args.size() == count) {
            return true;
        }
        error = name + " takes " +
                (count == 0 ? std::string("no argument") : std::string("one argument"));
        return false;
    };
    switch (step.kind) {
        case step_kind::send:
        case step_kind::expect:
            // Having no arguments is allowed and gives a message without entries.
            for (const raw_word& w : args) {
                if (w.equals == std::string::npos) {
                    error = "entry '" + w.text + "' has no '='";
                    return false;
                }
                wire_model::entry e;
                // Splits first and decodes afterwards: a\=b=c has its separator at index 4, which
                // gives the key "a=b" and the value "c".
                if (!decode(w, std::string_view(w.text).substr(0, w.equals), e.key) ||
                    !decode(w, std::string_view(w.text).substr(w.equals + 1), e.value)) {
                    return false;
                }
                // Tested after decoding, because the byte can come from \0 or \x00. Values are not
                // restricted this way.
                if (e.key.find('\0') != std::string::npos) {
                    error = "a key cannot hold a zero byte";
                    return false;
                }
                step.entries.push_back(std::move(e));
            }
            return true;
        case step_kind::send_raw:
        case step_kind::expect_raw: {
            std::string hex;
            // The words are joined with spaces, so the hex may be spread over several words.
            // Escapes are not decoded for these steps.
            for (const raw_word& w : args) {
                hex += w.text;
                hex += ' ';
            }
            if (!wire_model::parse_hex(hex, step.bytes, error)) {
                return false;
            }
            // An expect-raw step without bytes would match anything, as it would compare two empty
            // strings.
            if (step.bytes.empty()) {
                error = name + " needs at least one byte";
                return false;
            }
            return true;
        }
        case step_kind::send_file:
        case step_kind::record:
            // want_args() must come first, since args[0] does not exist when the argument is
            // missing. Only the path is stored; the file is not opened here.
            return want_args(1) && decode(args[0], args[0].text, step.path);
        case step_kind::sleep:
        case step_kind::expect_exit:
            if (!want_args(1)) {
                return false;
            }
            // A sleep may last up to 3600000 ms, one hour; an exit status must fit the 0 to 255
            // that a waiting parent can see.
            if (step.kind == step_kind::sleep
                    ? !parse_number(args[0].text, 0, 3600L * 1000, step.number)
                    : !parse_number(args[0].text, 0, 255, step.number)) {
                error = name + ": '" + args[0].text + "' is not a valid number";
                return false;
            }
            return true;
        case step_kind::expect_eof:
        case step_kind::print:
        case step_kind::dump:
        case step_kind::answer_releases:
        case step_kind::close:
            return want_args(0);
    }
    return true;
}

}  // namespace

std::string_view step_name(step_kind kind) {
    for (const step_spelling& s : step_spellings) {
        if (s.kind == kind) {
            return s.name;
        }
    }
    return "?";
}

bool unescape_text(std::string_view text, std::string& out, std::string& error) {
    // Output is built as decoding goes on, so after a failure out holds just the part before the
    // fault.
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // Steps past the backslash to the character it escapes.
        if (++i == text.size()) {
            error = "'\\' at the end";
            return false;
        }
        switch (text[i]) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '0':
                out += '\0';
                break;
            case 's':
                out += ' ';
                break;
            case '\\':
            case '"':
            case ';':
            case '=':
            case '#':
                out += text[i];
                break;
            case 'x': {
                // The bounds are checked before each digit is read, and -1 marks a missing digit
                // as well as a bad one.
                int hi = i + 1 < text.size() ? wire_model::hex_digit(text[i + 1]) : -1;
                int lo = i + 2 < text.size() ? wire_model::hex_digit(text[i + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    error = "'\\x' needs two hex digits";
                    return false;
                }
                // For \x4a this is 4 * 16 + 10 = 74, the letter J. Advancing by 2 leaves i on the
                // last digit, and the loop moves past it.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                error = "unknown escape '\\" + std::string(1, text[i]) + "'";
                return false;
        }
    }
    return true;
}

bool parse_script(std::string_view text, script_origin origin, std::vector<script_step>& steps,
                  std::string& error) {
    // Steps parsed before a fault stay in the vector, so callers must go by the return value and
    // not by its contents.
    steps.clear();
    std::vector<raw_word> words;
    raw_word word;
    // Kept apart from word.text being empty, so that "" counts as a word and can be an empty
    // argument.
    bool in_word = false;
    bool quoted = false;
    size_t line = 1;
    size_t step_line = 1;
    auto where = [&](size_t step_number) {
        // A step is named by the line it starts on in a file, and by its position, counted from 1,
        // in an inline script.
        return origin == script_origin::file ? "line " + std::to_string(step_line)
                                             : "step " + std::to_string(step_number);
    };
    auto end_word = [&] {
        if (in_word) {
            words.push_back(std::move(word));
            word = raw_word{};
            in_word = false;
        }
    };
    auto end_step = [&] {
        end_word();
        // Blank lines and doubled semicolons are accepted here and do not use up a step number.
        if (words.empty()) {
            return true;
        }
        script_step step;
        step.where = where(steps.size() + 1);
        std::string why;
        if (!build_step(words, step, why)) {
            error = step.where + ": " + why;
            return false;
        }
        steps.push_back(std::move(step));
        words.clear();
        return true;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // True only between steps, so '#' opens a comment at the start of a step, after a ';' too,
        // but is an ordinary character later on, as in key=a#b.
        if (!in_word && words.empty() && !quoted) {
            step_line = line;
            if (c == '#') {
                // Stops just before the newline, so the branch below still sees it and counts the
                // line.
                while (i + 1 < text.size() && text[i + 1] != '\n') {
                    ++i;
                }
                continue;
            }
        }
        if (c == '\n') {
            // A quote cannot run over a line end, which keeps a forgotten one from swallowing the
            // following steps.
            if (quoted) {
                error = where(steps.size() + 1) + ": unterminated quote";
                return false;
            }
            if (!end_step()) {
                return false;
            }
            ++line;
            continue;
        }
        if (quoted) {
            if (c == '"') {
                // Closing the quote does not end the word: "a b"c is the single word a bc.
                quoted = false;
            } else if (c == '=' && word.equals == std::string::npos) {
                word.equals = word.text.size();
                word.text += c;
            } else if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
                // Copies the escape as a pair, so \" does not close the quote and \= does not
                // become the separator.
                word.text += c;
                word.text += text[++i];
            } else {
                word.text += c;
            }
            continue;
        }
        switch (c) {
            case ' ':
            case '\t':
            // Treating the carriage return as a blank lets files with CRLF line ends parse the
            // same way.
            case '\r':
                end_word();
                break;
            case ';':
                if (!end_step()) {
                    return false;
                }
                break;
            case '"':
                in_word = true;
                quoted = true;
                break;
            case '\\':
                in_word = true;
                word.text += c;
                // A backslash right before a line end is kept alone; when such a word is decoded,
                // unescape_text() reports it as a '\' at the end.
                if (i + 1 < text.size() && text[i + 1] != '\n') {
                    word.text += text[++i];
                }
                break;
            case '=':
                in_word = true;
                // Only the first one separates, so a=b=c is the key "a" with the value "b=c".
                if (word.equals == std::string::npos) {
                    word.equals = word.text.size();
                }
                word.text += c;
                break;
            default:
                in_word = true;
                word.text += c;
                break;
        }
    }
    if (quoted) {
        error = where(steps.size() + 1) + ": unterminated quote";
        return false;
    }
    // The last step may end with the text itself, without a newline or ';'.
    return end_step();
}
