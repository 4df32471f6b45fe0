// The two sides of a connection the relay stands between, as indices of arrays of two.
#pragma once
#include "base/config.h"

#include <cstddef>

enum side : size_t { client_side = 0, server_side = 1 };

constexpr side other(side s) {
    return s == client_side ? server_side : client_side;
}
