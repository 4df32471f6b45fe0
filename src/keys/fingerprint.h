// A key's fingerprint as ssh-keygen -l prints it: "SHA256:" and the base64 of the SHA-256 of
// the key's bytes, without padding.
#pragma once
#include "base/config.h"

#include <string>
#include <string_view>

std::string sha256_fingerprint(std::string_view blob);
