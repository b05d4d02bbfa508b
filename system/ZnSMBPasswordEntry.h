#pragma once
// One 128-byte record of the SMB password file: a user name with its LAN
// Manager and NT password hashes.
//
// Layout (offsets in bytes): 0 kind (0 for a user entry; any other value is
// a record of that one byte alone), 1 removed flag, 2 name (24 bytes padded
// with spaces), 26 LAN Manager hash (16), 42 NT hash (16), 58 and 62 two
// 32-bit numbers least significant byte first, 66 reserved zeros (62).

#include <cstdint>

#include "foundation/ZnPacket.h"
#include "foundation/ZnStructPaddedString.h"

class ZnSMBPasswordEntry {
 public:
  using Name = ZnStructPaddedString<terminator::none, 24, 32>;

  static constexpr uint32_t kRecordSize = 128;
  static constexpr uint32_t kNameWidth = 24;
  static constexpr uint32_t kHashSize = 16;

  // Set directly by the writers; the next HowBig or Where repacks.
  uint8_t kind = 0;
  uint8_t removed = 0;  // writers store 1 for a removed entry
  uint32_t number1 = 0;
  uint32_t number2 = 0;

  // An empty entry: kind 0, empty name and hashes, valid, out of date.
  ZnSMBPasswordEntry() = default;
  ZnSMBPasswordEntry(const unsigned char*& cursor, uint32_t& remaining);
  // Reads the packet's bytes; the packet is unchanged.
  explicit ZnSMBPasswordEntry(const ZnPacket& packet);
  ZnSMBPasswordEntry(const ZnSMBPasswordEntry& other) = default;
  // Copies the fields and the valid flag; the image is rebuilt on demand.
  ZnSMBPasswordEntry& operator=(const ZnSMBPasswordEntry& other);

  const Name& name() const { return name_; }
  // Refuses (false, entry unchanged) a name longer than 24 bytes or ending
  // in a space: it would pack like another account's name.
  bool name(const Name& value);
  const ZnPacket& pwdansi() const { return lmhash_; }
  const ZnPacket& pwdnt() const { return nthash_; }
  // Refuse (false, entry unchanged) a hash that is not 16 bytes long.
  bool pwdansi(const ZnPacket& hash);
  bool pwdnt(const ZnPacket& hash);

  // Parses one record, advancing over what it used; never reads past
  // remaining. Sets the valid flag to the result.
  bool Read(const unsigned char*& cursor, uint32_t& remaining);
  // Rebuilds the packed image: 128 bytes for a user entry (a hash not yet
  // set packs as zeros), the kind byte alone otherwise.
  void Pack();
  uint32_t HowBig();
  // The packed bytes, private to this entry.
  unsigned char* Where();

  bool IsValid() const { return valid_ != 0; }
  bool IsOutOfDate() const { return outofdate_ != 0; }
  bool operator==(const ZnSMBPasswordEntry& other) const;

 private:
  // The image no longer shows the fields (a setter ran, or a public field
  // was written since the last Pack).
  bool ImageIsStale() const;

  ZnPacket image_;
  Name name_;
  ZnPacket lmhash_;
  ZnPacket nthash_;
  uint32_t valid_ = 1;
  uint32_t outofdate_ = 1;
};
