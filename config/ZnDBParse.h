#pragma once
// Reads profile text into a ZnDatabase, reporting the first syntax error by
// line and column, and writes entries and databases back as profile text.

#include <cstdint>

#include "foundation/ZnUniString.h"

class ZnDatabase;
struct ZnDBEntry;

class ZnDBParse {
 public:
  static constexpr uint16_t CharComment = '#';
  static constexpr uint16_t CharSpace = ' ';
  static constexpr uint16_t CharTab = 9;
  static constexpr uint16_t CharNewline = 10;
  static constexpr uint16_t CharReturn = 13;
  static constexpr uint16_t CharStartEntry = '[';
  static constexpr uint16_t CharEndEntry = ']';
  static constexpr uint16_t CharEndKey = '=';
  static constexpr uint16_t CharStartVals = '{';
  static constexpr uint16_t CharEndVals = '}';
  static constexpr uint16_t CharStartVal = '(';
  static constexpr uint16_t CharEndVal = ')';
  static constexpr uint16_t CharStartMod = '(';
  static constexpr uint16_t CharEndMod = ')';
  static constexpr uint16_t CharValModSep = ',';
  static constexpr uint16_t CharQuote = '\\';

  ZnDBParse() = default;

  // 1 when the whole text was read; entries are stored as they are read.
  int FromString(ZnDatabase& db, const ZnUniString& text, int tag);
  // "Success", or the message of the error that stopped the last parse.
  ZnUniString ErrorString() const;

  static ZnUniString ToString(const ZnDBEntry& entry);
  // The entries carrying the tag, or all of them for a negative tag.
  static ZnUniString ToString(ZnDatabase& db, int tag);
  // Puts a backslash before every "=", "\" and ")".
  static ZnUniString Quote(const ZnUniString& text);

  // Consumes lines that begin with "##"; true when there were any.
  bool SkipHeader();
  // Consumes whitespace and "#" lines into out (blank lines collapsed);
  // true when anything was consumed.
  bool SkipIrrelevant(ZnUniString& out);

 private:
  // Numbered so that an error code is the state it stopped in plus one.
  enum State : int32_t {
    kBetweenEntries = 0,
    kKey = 1,
    kKeyQuoted = 2,
    kAfterKey = 3,
    kValueList = 4,
    kAfterValueList = 5,
    kValue = 6,
    kValueQuoted = 7,
    kAfterValue = 8,
    kAfterSeparator = 9,
    kModifier = 10,
    kModifierQuoted = 11,
  };

  bool AtEnd() const { return position_ >= text_.Length(); }
  uint16_t Next() const { return text_.CharAt(position_); }
  uint16_t Consume();
  int Fail(State state);
  // The line at the position begins, after blanks, with "[" and holds an
  // unquoted "={" further on.
  bool EntryStartsHere() const;

  ZnUniString text_;
  int32_t tag_ = 0;
  uint32_t position_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 1;
  int32_t error_ = 0;

  ZnUniString key_;
  ZnUniString value_;
  ZnUniString modifier_;
  ZnUniString skipped_;
  ZnUniString comment_;
};
