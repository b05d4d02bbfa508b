#pragma once
// How every program answers "--help" and a command line it cannot take, so
// that scripts and people meet the same rule everywhere: the usage on
// standard output and status 0, or the complaint and the usage on standard
// error and status 2.

#include <cstdio>
#include <string_view>

namespace ZnUsage {

inline constexpr int kHelpStatus = 0;
inline constexpr int kWrongStatus = 2;

// Whether the first argument is "--help".
bool AsksForHelp(int argc, char** argv);

// Writes the usage (to standard output); returns kHelpStatus.
int Help(std::string_view usage, FILE* to = stdout);

// Writes the complaint (when there is one; a line end is added when it has
// none) and the usage (to standard error); returns kWrongStatus.
int Wrong(std::string_view complaint, std::string_view usage, FILE* to = stderr);

}  // namespace ZnUsage
