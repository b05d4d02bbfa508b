#pragma once
// Reads a password from a terminal with echo off; a signal that ends the
// program meanwhile puts the terminal's echo back first.

#include <string>

namespace ZnSecretPrompt {

// What a read brought: a line (it may be empty, or cut short by the end of
// the input), nothing at all before the end of the input, or a read error
// (errno tells which).
enum class Got { kLine, kNothing, kError };

// One line of fd up to '\n' (not kept, nor a '\r' before it), read a byte
// at a time so that what follows stays unread. out is empty unless a line
// came.
Got ReadLine(int fd, std::string& out);

// Writes prompt to promptFd, reads one line from terminal (echo off while
// it is a terminal, and back on whatever happens) and writes the newline
// the user did not see.
Got Prompt(int terminal, int promptFd, const std::string& prompt, std::string& out);

// Prompt's line; false when none came.
bool Read(int terminal, int promptFd, const std::string& prompt, std::string& out);

}  // namespace ZnSecretPrompt
