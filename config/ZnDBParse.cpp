/*
 * Turns profile text of the form [key={(value),(modifier)}] into database entries and back.
 * FromString runs a state machine over members that hold the position, line, column and pending
 * pieces, so one parser object handles one text at a time. Entries go into the database as they
 * are read, and a failure leaves the position where it stopped, for ErrorString to describe. The
 * ToString functions write the same form, with Quote adding backslashes where the reader would
 * otherwise end a key or value early.
 */
#include "config/ZnDBParse.h"

#include "config/ZnDatabase.h"
#include "foundation/ZnOStream.h"

// The caller makes sure that text is left. Line and column stay in step with the position because
// parsing advances only through here; a tab counts as one column.
uint16_t ZnDBParse::Consume() {
  uint16_t c = text_.CharAt(position_++);
  if (c == CharNewline) {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  return c;
}

// Leaves position, line and column alone, since ErrorString reads them. The code is never 0, which
// stands for success: kBetweenEntries gives 1.
int ZnDBParse::Fail(State state) {
  error_ = state + 1;
  return 0;
}

bool ZnDBParse::SkipHeader() {
  bool consumed = false;
  while (position_ + 1 < text_.Length() && Next() == CharComment && text_.CharAt(position_ + 1) == CharComment) {
    consumed = true;
    while (!AtEnd() && Consume() != CharNewline) {
    }
  }
  return consumed;
}

bool ZnDBParse::SkipIrrelevant(ZnUniString& out) {
  out = ZnUniString();
  bool consumed = false;
  while (!AtEnd()) {
    uint16_t c = Next();
    if (c == CharSpace || c == CharTab || c == CharReturn) {
      out.Append(Consume());
    } else if (c == CharComment) {
      while (!AtEnd() && Next() != CharNewline) out.Append(Consume());
    } else if (c == CharNewline) {
      Consume();
      // A newline is kept only after text that does not already end in one: "\n\n# a\n\n" comes
      // out as "# a\n". The line break that ToString puts after an entry therefore does not turn
      // into a comment of the next one.
      uint32_t n = out.Length();
      if (n != 0 && out.CharAt(n - 1) != CharNewline) out.Append(c);
    } else {
      break;
    }
    consumed = true;
  }
  return consumed;
}

// Looks ahead without consuming. A line "[A={(1)}]" gives true, while "[A]" and "[A\={" give
// false.
bool ZnDBParse::EntryStartsHere() const {
  uint32_t at = position_;
  while (at < text_.Length() && (text_.CharAt(at) == CharSpace || text_.CharAt(at) == CharTab)) ++at;
  if (at >= text_.Length() || text_.CharAt(at) != CharStartEntry) return false;
  for (++at; at < text_.Length() && text_.CharAt(at) != CharNewline; ++at) {
    const uint16_t c = text_.CharAt(at);
    // A quoted "=" is part of a key, as the writer quotes every one.
    if (c == CharQuote) {
      ++at;
      if (at < text_.Length() && text_.CharAt(at) == CharNewline) return false;
      continue;
    }
    if (c == CharEndKey && at + 1 < text_.Length() && text_.CharAt(at + 1) == CharStartVals) return true;
  }
  return false;
}

int ZnDBParse::FromString(ZnDatabase& db, const ZnUniString& text, int tag) {
  text_ = text;
  tag_ = tag;
  position_ = 0;
  line_ = 1;
  column_ = 1;
  error_ = 0;
  key_ = value_ = modifier_ = skipped_ = comment_ = ZnUniString();

  State state = kBetweenEntries;
  while (!AtEnd()) {
    switch (state) {
      case kBetweenEntries:
        // Lines beginning with "##" are dropped when this step meets them first. Once
        // SkipIrrelevant has started, it takes them into the comment like other "#" lines.
        if (SkipHeader()) break;
        if (SkipIrrelevant(skipped_)) {
          comment_ = skipped_;
          break;
        }
        if (Next() != CharStartEntry) return Fail(state);
        Consume();
        key_ = ZnUniString();
        state = kKey;
        break;
      case kKey: {
        uint16_t c = Consume();
        if (c == CharQuote) {
          state = kKeyQuoted;
        } else if (c == CharEndKey) {
          state = kAfterKey;
        } else {
          key_.Append(c);
        }
        break;
      }
      case kKeyQuoted:
        // Whatever follows the backslash is taken literally, so "a\=b" is read as the key a=b.
        key_.Append(Consume());
        state = kKey;
        break;
      case kAfterKey:
        SkipIrrelevant(skipped_);
        if (AtEnd()) break;
        if (Next() != CharStartVals) return Fail(state);
        Consume();
        // Nothing is stored before "{" is seen. ClearKey has to come first, because Comment and
        // Tag do nothing for an absent key. It also empties an earlier definition, so the last one
        // in the text wins.
        db.ClearKey(key_);
        db.Comment(key_, comment_);
        db.Tag(key_, tag_);
        // A comment belongs to the one entry it stood before.
        comment_ = ZnUniString();
        state = kValueList;
        break;
      case kValueList:
        SkipIrrelevant(skipped_);
        if (AtEnd()) break;
        if (Next() == CharStartVal) {
          Consume();
          value_ = ZnUniString();
          state = kValue;
        } else if (Next() == CharEndVals) {
          Consume();
          state = kAfterValueList;
        } else {
          return Fail(state);
        }
        break;
      case kAfterValueList:
        SkipIrrelevant(skipped_);
        if (AtEnd()) break;
        if (Next() != CharEndEntry) return Fail(state);
        Consume();
        state = kBetweenEntries;
        break;
      case kValue: {
        // A value that lost its ")" would otherwise swallow the entries
        // after it, an access list among them, without a word.
        if (column_ == 1 && EntryStartsHere()) {
          while (Next() == CharSpace || Next() == CharTab) Consume();
          // With the blanks consumed, the message points at the "[" of the entry that follows the
          // unclosed value.
          return Fail(state);
        }
        uint16_t c = Consume();
        if (c == CharQuote) {
          state = kValueQuoted;
        } else if (c == CharEndVal) {
          state = kAfterValue;
        } else {
          value_.Append(c);
        }
        break;
      }
      case kValueQuoted:
        value_.Append(Consume());
        state = kValue;
        break;
      case kAfterValue:
        // The value is held back until the next character tells whether a modifier belongs to it.
        SkipIrrelevant(skipped_);
        if (AtEnd()) break;
        if (Next() == CharStartVal) {
          Consume();
          db.AppendValue(key_, ZnDBValue(value_, ZnUniString()));
          value_ = ZnUniString();
          state = kValue;
        } else if (Next() == CharEndVals) {
          Consume();
          db.AppendValue(key_, ZnDBValue(value_, ZnUniString()));
          state = kAfterValueList;
        } else if (Next() == CharValModSep) {
          Consume();
          state = kAfterSeparator;
        } else {
          return Fail(state);
        }
        break;
      case kAfterSeparator:
        SkipIrrelevant(skipped_);
        if (AtEnd()) break;
        if (Next() != CharStartMod) return Fail(state);
        Consume();
        modifier_ = ZnUniString();
        state = kModifier;
        break;
      case kModifier: {
        uint16_t c = Consume();
        if (c == CharQuote) {
          state = kModifierQuoted;
        } else if (c == CharEndMod) {
          db.AppendValue(key_, ZnDBValue(value_, modifier_));
          // Back to kValueList and not to kAfterValue, which would append the value a second time
          // without its modifier.
          state = kValueList;
        } else {
          modifier_.Append(c);
        }
        break;
      }
      case kModifierQuoted:
        modifier_.Append(Consume());
        state = kModifier;
        break;
    }
  }
  // The text ran out inside an entry: "[K" stops in kKey, and the message then names "(EOF)" and
  // the missing "=".
  if (state != kBetweenEntries) return Fail(state);
  return 1;
}

// The characters each error code was looking for.
static const char* const kExpected[12][3] = {
    {"[", nullptr, nullptr}, {"=", nullptr, nullptr}, {"=", nullptr, nullptr}, {"{", nullptr, nullptr},
    {"(", "}", nullptr},     {"]", nullptr, nullptr}, {")", nullptr, nullptr}, {")", nullptr, nullptr},
    {"(", "}", ","},         {"(", nullptr, nullptr}, {")", nullptr, nullptr}, {")", nullptr, nullptr},
};

ZnUniString ZnDBParse::ErrorString() const {
  if (error_ == 0) return ZnUniString("Success");
  ZnOSStream out;
  out << ZnUniString("Error: found \"");
  if (AtEnd()) {
    out << ZnUniString("(EOF)");
  } else {
    ZnUniString found;
    found.Append(Next());
    out << found;
  }
  out << ZnUniString("\" at character ") << column_ << ZnUniString(" in line ") << line_
      << ZnUniString(" whilst looking for ");
  const char* const* expected = kExpected[(error_ - 1) % 12];
  int count = expected[2] != nullptr ? 3 : expected[1] != nullptr ? 2 : 1;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out << ZnUniString(i == count - 1 ? " or " : ", ");
    out << ZnUniString("\"") << ZnUniString(expected[i]) << ZnUniString("\"");
  }
  return out;
}

ZnUniString ZnDBParse::Quote(const ZnUniString& text) {
  ZnUniString quoted;
  for (uint32_t i = 0; i < text.Length(); ++i) {
    uint16_t c = text.CharAt(i);
    // An opening parenthesis or a brace needs no backslash, as inside a key or value the reader
    // ends only at the closing character. The quoted "=" also keeps a value line such as "[A={"
    // from being taken for the start of an entry.
    if (c == CharEndKey || c == CharQuote || c == CharEndVal) quoted.Append(CharQuote);
    quoted.Append(c);
  }
  return quoted;
}

static void AppendQuotedInParens(ZnUniString& out, const ZnUniString& text) {
  out.Append(ZnDBParse::CharStartVal);
  out.Insert(out.Length(), ZnDBParse::Quote(text));
  out.Append(ZnDBParse::CharEndVal);
}

ZnUniString ZnDBParse::ToString(const ZnDBEntry& entry) {
  ZnUniString out = entry.comment;
  out.Append(CharStartEntry);
  out.Insert(out.Length(), Quote(entry.key));
  out.Append(CharEndKey);
  out.Append(CharStartVals);
  ZnDListIterator<ZnDBValue> it(const_cast<ZnDList<ZnDBValue>&>(entry.values));
  while (it++) {
    const ZnDBValue& v = *it.Current();
    AppendQuotedInParens(out, v.value);
    // An empty modifier is written as none at all, and reads back the same.
    if (v.modifier.Length() == 0) continue;
    out.Append(CharValModSep);
    AppendQuotedInParens(out, v.modifier);
  }
  out.Append(CharEndVals);
  out.Append(CharEndEntry);
  out.Append(CharNewline);
  return out;
}

ZnUniString ZnDBParse::ToString(ZnDatabase& db, int tag) {
  ZnUniString out;
  ZnDictionaryIterator<ZnDatabase::Assoc> it(db.entries_);
  while (it++) {
    const ZnDBEntry& entry = it.Current()->Value();
    if (tag >= 0 && entry.tag != tag) continue;
    out.Insert(out.Length(), ToString(entry));
  }
  return out;
}
