#pragma once
// The encoding numbers code names most often; the converter's table is keyed
// by these numbers, and the wire, files and profiles carry them as they are.

inline constexpr unsigned int kLatin1 = 30;   // ISO 8859-1
inline constexpr unsigned int kUTF16LE = 44;  // 16-bit Unicode, low byte first
inline constexpr unsigned int kUTF8 = 46;
