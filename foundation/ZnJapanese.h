#pragma once
// JIS X 0208 and half-width katakana tables shared by Shift-JIS and EUC-JP,
// and the code arithmetic between the two forms.

#include <cstdint>

// to-direction: characters ascending with their Shift-JIS codes (one-byte
// codes 0xA1 to 0xDF for the half-width katakana).
extern const uint16_t kZnJisToChars[6942];
extern const uint16_t kZnJisToCodes[6942];
// from-direction: two-byte Shift-JIS codes ascending with their characters.
extern const uint16_t kZnJisFromCodes[6879];
extern const uint16_t kZnJisFromChars[6879];
// from-direction: the bytes 0xA1 to 0xDF with U+FF61 to U+FF9F.
extern const uint8_t kZnJisOneByteKeys[63];
extern const uint16_t kZnJisOneByteChars[63];

// Binary search of key in a sorted table; value gets the parallel entry.
bool Lookup(unsigned short key, unsigned short& value, const unsigned short* keys, const unsigned short* values,
            unsigned short count);
bool Lookup(unsigned char key, unsigned short& value, const unsigned char* keys, const unsigned short* values,
            unsigned short count);

// Two-byte codes, high byte first.
unsigned short ConvertSJISToEUC(unsigned short code);
unsigned short ConvertEUCToSJIS(unsigned short code);
