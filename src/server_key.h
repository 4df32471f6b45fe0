// The judgement of a TLS server's key by the trust file that P4TRUST (or HOME) names.
#pragma once
#include "config.h"

#include <string>

#include "result.h"

// Nothing when the trust file trusts the key fingerprint for the address ("HOST:PORT" as the
// trust file names it); otherwise the whole refusal ("TLS server ADDRESS is not trusted: key
// fingerprint FP ..."), a trust file that cannot be found or read included.
result<void> check_server_key(const std::string& address, const std::string& fingerprint);
