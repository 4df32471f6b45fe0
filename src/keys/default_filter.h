// The filter tarnwick-keys writes into its lines when --tarnwick does not name one.
#pragma once
#include "base/config.h"

#include <string>
#include <string_view>

// The tarnwick in the directory of the program at the path program (DIR/tarnwick) when that
// is an executable regular file, else installed.
std::string filter_beside(std::string_view program, std::string_view installed);

// filter_beside for the running program, whose path is resolved through /proc/self/exe (so a
// link to tarnwick-keys names the filter beside the program itself); installed when it cannot
// be resolved.
std::string default_filter(std::string_view installed);
