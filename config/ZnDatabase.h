#pragma once
// A profile in memory: entries binding slash-separated keys to ordered lists
// of values, filled from profile text and rendered back to it.

#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/ZnDList.h"
#include "foundation/ZnDVector.h"
#include "foundation/ZnDictionary.h"
#include "foundation/ZnUniString.h"

// A key with its checksum, computed once; keys match exactly, with case.
class ZnHashedString {
 public:
  ZnHashedString() = default;
  explicit ZnHashedString(const ZnUniString& text);

  const ZnUniString& Text() const { return text_; }
  uint32_t HashValue() const { return hash_; }
  bool operator==(const ZnHashedString& other) const { return hash_ == other.hash_ && text_ == other.text_; }

 private:
  ZnUniString text_;
  uint32_t hash_ = 0;
};

// One value of an entry and its modifier (empty when it has none).
struct ZnDBValue {
  ZnDBValue() = default;
  ZnDBValue(const ZnUniString& v, const ZnUniString& m) : value(v), modifier(m) {}
  bool operator==(const ZnDBValue& other) const { return value == other.value && modifier == other.modifier; }

  ZnUniString value;
  ZnUniString modifier;
};

// Modifier texts by which values could be selected; nothing fills it.
class ZnDBModifierState : public ZnDVector<ZnUniString> {};

// One entry of a profile.
struct ZnDBEntry {
  ZnDBEntry() = default;
  explicit ZnDBEntry(const ZnUniString& k) : key(k) {}

  // Both append every value's text in order (modifiers are not copied) and
  // return 1; the state selects nothing.
  int Values(ZnDList<ZnUniString>& out) const;
  int Values(ZnDList<ZnUniString>& out, const ZnDBModifierState& state) const;

  ZnUniString key;
  int32_t tag = 0;
  ZnDList<ZnDBValue> values{10};
  ZnUniString comment;  // the text that stood before the entry, verbatim
};

// A key and its entry as the database holds them. A lookup probe carries
// the key alone, so finding an entry builds no entry.
class ZnDBAssoc {
 public:
  ZnDBAssoc(const ZnHashedString& key, const ZnDBEntry& value) : key_(key), value_(value) {}
  explicit ZnDBAssoc(const ZnHashedString& key) : key_(key) {}

  const ZnHashedString& Key() const { return key_; }
  ZnDBEntry& Value() { return *value_; }
  const ZnDBEntry& Value() const { return *value_; }

  bool operator==(const ZnDBAssoc& other) const { return key_ == other.key_; }
  uint32_t HashValue() const { return key_.HashValue(); }

 private:
  ZnHashedString key_;
  std::optional<ZnDBEntry> value_;
};

inline bool CanItemBeExpired(const ZnDBAssoc&) { return false; }

class ZnDatabase {
 public:
  using Assoc = ZnDBAssoc;

  // The standard header of a profile file; nothing here writes it.
  static const char* const fileheader;

  ZnDatabase();
  ZnDatabase(const ZnDatabase&) = delete;
  ZnDatabase& operator=(const ZnDatabase&) = delete;
  virtual ~ZnDatabase();

  // 1 when the whole text parsed. Adds to what is there; every entry the text
  // defines takes the tag. Entries read before an error stay.
  int FromString(const ZnUniString& text, int tag);
  // Every entry for a negative tag, else those carrying the tag; no header.
  virtual ZnUniString ToString(int tag);

  // The key and every key below key + "/"; an empty key removes all.
  void RemoveKeys(const ZnUniString& key);
  // Empties the values of the entry, creating it (tag 0) when absent.
  void ClearKey(const ZnUniString& key);
  void AppendValue(const ZnUniString& key, const ZnDBValue& value);
  // Setting the tag or the comment of an absent key does nothing.
  void Tag(const ZnUniString& key, int tag);
  // -1 when the key is absent.
  int Tag(const ZnUniString& key) const;
  void Comment(const ZnUniString& key, const ZnUniString& comment);
  bool KeyExists(const ZnUniString& key) const;
  // The key's entry, or null; valid until a key comes or goes.
  const ZnDBEntry* Entry(const ZnUniString& key) const;
  // The distinct next components of the keys below prefix + "/", or every
  // key whole for an empty prefix.
  void ListKeys(const ZnUniString& prefix, ZnDList<ZnUniString>& out) const;
  void ListValues(const ZnUniString& key, ZnDList<ZnUniString>& out, bool byModifier) const;

  ZnDBModifierState& ModState() { return modstate_; }
  const ZnUniString& ErrorString() const { return errortext_; }
  // Counts every creation and removal of a key; lists of keys kept by
  // prefix hold only while it stays the same.
  uint64_t KeysChanged() const { return keysChanged_; }

 private:
  friend class ZnDBParse;
  struct KeyLists;

  Assoc* Find(const ZnUniString& key) const;
  Assoc* FindOrCreate(const ZnUniString& key);

  mutable ZnDictionary<Assoc> entries_{4, 0};
  uint64_t keysChanged_ = 0;
  mutable std::unique_ptr<KeyLists> keyLists_;
  // The last key looked up and what it found, while no key came or went.
  mutable ZnUniString lastKey_;
  mutable Assoc* lastFound_ = nullptr;
  mutable uint64_t lastKeysChanged_ = UINT64_MAX;
  ZnDBModifierState modstate_;
  ZnUniString errortext_;
};
