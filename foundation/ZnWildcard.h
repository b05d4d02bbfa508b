#pragma once
// Matching of names against patterns with a one-character wildcard, a run
// wildcard, an optional run token and an optional character that ends runs.

#include <cstdint>

class ZnUniString;

// True when pattern from patternPosition matches text from textPosition to its
// end. one matches any single character; any matches a run (shortest first) that
// never crosses a stop character (stop 0: none does); a non-empty token in the
// pattern matches any run, stop characters included. Callers usually pass stop
// 0, '?', '*', an empty token and positions 0.
bool ZnWildcardMatch(const ZnUniString& pattern, const ZnUniString& text, bool caseSensitive, uint16_t stop,
                     uint16_t one, uint16_t any, const ZnUniString& token, uint32_t patternPosition,
                     uint32_t textPosition);
