#pragma once
// Reads a password from a terminal with echo off; a signal that ends the
// program meanwhile puts the terminal's echo back first.

#include <string>

namespace ZnSecretPrompt {

// Writes prompt to promptFd, reads one line from terminal (echo off while
// it is a terminal) and writes the newline the user did not see. False
// when nothing could be read.
bool Read(int terminal, int promptFd, const std::string& prompt, std::string& out);

}  // namespace ZnSecretPrompt
