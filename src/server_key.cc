/*
 * Turns a server address and a key fingerprint into a verdict: the environment gives the trust
 * file's path, the entries found there for the address are weighed against the fingerprint, and
 * only a trusted verdict yields success.
 */
#include "config.h"

#include "server_key.h"

#include <cstdlib>

#include "trust.h"

result<void> check_server_key(const std::string& address, const std::string& fingerprint) {
    // Ends in a space because each refusal below goes on with this sentence.
    const std::string seen =
        "TLS server " + address + " is not trusted: key fingerprint " + fingerprint + " ";
    const std::string path = trust_file_path(std::getenv("P4TRUST"), std::getenv("HOME"));
    if (path.empty()) {
        return failure{seen +
                       "cannot be checked: no trust file (P4TRUST and HOME are unset or empty)"};
    }
    result<std::string> contents = read_trust_file(path);
    if (!contents) {
        return failure{seen + "cannot be checked: " + contents.error()};
    }
    switch (judge_fingerprint(find_trust_entries(*contents, address), fingerprint)) {
        case trust_verdict::trusted:
            return {};
        case trust_verdict::not_listed:
            return failure{seen + "is not in the trust file " + path};
        case trust_verdict::changed:
            // Falls to the refusal after the switch, so the function can't run off its end without
            // a result.
            break;
    }
    return failure{seen + "differs from the one trusted for it in " + path +
                   " (the server's key has changed)"};
}
