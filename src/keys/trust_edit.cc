/*
 * Judges presented keys by a trust file's bytes and builds the edited bytes in memory, leaving all
 * reading and writing of the file to the caller. Keys are taken in order, and each is judged by
 * the contents the earlier ones left, so an entry added for one counts for the next. With an
 * expected fingerprint, a single key that differs turns the whole call into a judgement that edits
 * nothing.
 */
#include "base/config.h"

#include "keys/trust_edit.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "server/server_trust.h"

namespace {

// Whether two fingerprints are one, their hex digits in either case.
bool same_fingerprint(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter too: toupper is undefined for a negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// The line break the file uses: that of its first line; LF for a file without one.
std::string_view line_break_of(std::string_view file) {
    const size_t newline = file.find('\n');
    // The newline > 0 test keeps the look back inside the file when its first byte is LF.
    return newline != std::string_view::npos && newline > 0 && file[newline - 1] == '\r' ? "\r\n"
                                                                                         : "\n";
}

// The file with a trusting entry for key added at its end.
std::string with_entry_added(std::string_view file, const presented_key& key) {
    const std::string_view line_break = line_break_of(file);
    std::string out(file);
    // Without this break the new entry would run on from an unfinished last line.
    if (!out.empty() && out.back() != '\n') {
        out += line_break;
    }
    out += trusting_line(key.address, key.fingerprint);
    out += line_break;
    return out;
}

// The file with the address's trusted entries replaced by one for key, where the first was.
std::string with_entry_replaced(std::string_view file, const presented_key& key) {
    std::string out;
    bool placed = false;
    while (!file.empty()) {
        const size_t newline = file.find('\n');
        const size_t end = newline == std::string_view::npos ? file.size() : newline + 1;
        const std::string_view line = file.substr(0, end);
        file.remove_prefix(end);
        // The line without its newline, as find_trust_entries reads it; its break is LF, CR
        // LF, or none at the end of the file.
        const std::string_view text =
            line.substr(0, newline == std::string_view::npos ? line.size() : line.size() - 1);
        // The length without a closing CR, so that line.substr(body) is the line's own break: for
        // "x\r\n" body is 1 and the rest is "\r\n"; for a last line "x" the rest is empty.
        const size_t body = text.size() - (text.ends_with('\r') ? 1 : 0);
        const std::optional<trust_line_entry> entry = read_trust_line(text, key.address);
        // An entry for the address that is not a trusting one is copied unchanged, like any
        // unrelated line.
        if (!entry || !entry->trusted) {
            out += line;
            continue;
        }
        // Later trusted entries for the address are dropped with their breaks, leaving one.
        if (!placed) {
            out += trusting_line(key.address, key.fingerprint);
            out += line.substr(body);
            placed = true;
        }
    }
    return out;
}

}  // namespace

trust_file_edit edit_trust_file(std::string_view file, const std::vector<presented_key>& keys,
                                trust_edit_mode mode, std::string_view expected) {
    if (!expected.empty() && std::any_of(keys.begin(), keys.end(), [&](const presented_key& k) {
            return !same_fingerprint(k.fingerprint, expected);
        })) {
        // This call passes no expected fingerprint, so it skips this branch and recurses only
        // once; its outcomes line up with keys by index.
        trust_file_edit judged = edit_trust_file(file, keys, trust_edit_mode::judge_only);
        for (size_t i = 0; i < keys.size(); ++i) {
            trust_outcome& outcome = judged.outcomes[i];
            if (!same_fingerprint(keys[i].fingerprint, expected)) {
                // This overrides even a key the file already trusts.
                outcome = trust_outcome::unexpected;
            } else if (outcome == trust_outcome::unknown ||
                       (outcome == trust_outcome::changed &&
                        mode == trust_edit_mode::add_and_replace)) {
                // Only a key that an edit would have written is withheld; one already trusted, or
                // changed without leave to replace, keeps its outcome.
                outcome = trust_outcome::withheld;
            }
        }
        return judged;
    }
    trust_file_edit edit{std::string(file), {}};
    for (const presented_key& key : keys) {
        const trust_verdict verdict =
            judge_fingerprint(find_trust_entries(edit.contents, key.address), key.fingerprint);
        trust_outcome outcome = trust_outcome::trusted;
        if (verdict == trust_verdict::not_listed) {
            outcome =
                mode == trust_edit_mode::judge_only ? trust_outcome::unknown : trust_outcome::added;
            if (outcome == trust_outcome::added) {
                edit.contents = with_entry_added(edit.contents, key);
            }
        } else if (verdict == trust_verdict::changed) {
            outcome = mode == trust_edit_mode::add_and_replace ? trust_outcome::replaced
                                                               : trust_outcome::changed;
            if (outcome == trust_outcome::replaced) {
                edit.contents = with_entry_replaced(edit.contents, key);
            }
        }
        edit.outcomes.push_back(outcome);
    }
    return edit;
}

bool ends_trusted(trust_outcome outcome) {
    return outcome == trust_outcome::trusted || outcome == trust_outcome::added ||
           outcome == trust_outcome::replaced;
}
