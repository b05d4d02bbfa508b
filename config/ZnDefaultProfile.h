#pragma once
// The built-in default profile of qlnd: a default for every key it reads.

// UTF-8 profile text, parsed before the profile file and the command line.
extern const char* config_defaults;
