/*
 * Encodes and decodes NetBIOS names, resolving compression pointers through a table of names
 * decoded earlier in the packet. A packet reader puts a NameTable on its stack, and ReadName finds
 * it through a thread-local pointer, adds each plainly encoded name and looks pointers up in it.
 */
#include "netbios/ZnNBTField.h"

namespace zn_nbt_detail {

namespace {
// The innermost table on this thread; tables nest, so they must be destroyed in reverse order of
// construction.
thread_local NameTable* active = nullptr;
}  // namespace

bool SameName(const ZnNBTName& a, const ZnNBTName& b) {
  return a.Type() == b.Type() && a.PaddedName() == b.PaddedName();
}

NameTable::NameTable(const unsigned char* start) : start_(start), previous_(active) { active = this; }

NameTable::~NameTable() { active = previous_; }

NameTable* NameTable::Active() { return active; }

void NameTable::Add(const unsigned char* at, const ZnNBTName& name) {
  // Once the table is full, later names still decode, but a pointer to one of them fails.
  if (used_ == kMaxNames || at < start_) return;
  offsets_[used_] = static_cast<uint32_t>(at - start_);
  names_[used_] = name;
  ++used_;
}

const ZnNBTName* NameTable::Find(uint32_t offset) const {
  for (uint32_t i = 0; i < used_; ++i) {
    if (offsets_[i] == offset) return &names_[i];
  }
  return nullptr;
}

void WriteName(const ZnNBTName& name, unsigned char*& cursor) {
  // The letters 'A' to 'P' are the same bytes in every 8-bit name encoding.
  const ZnUniString& text = name.PaddedName();
  unsigned char* p = cursor;
  *p++ = 32;
  auto pair = [&p](uint32_t byte) {
    *p++ = static_cast<unsigned char>('A' + ((byte >> 4) & 0xF));
    *p++ = static_cast<unsigned char>('A' + (byte & 0xF));
  };
  // Short names are filled with blanks and long ones cut at fifteen characters; a blank, 0x20, is
  // written as "CA".
  for (uint32_t i = 0; i < kNameChars; ++i) pair(i < text.Length() ? text.CharAt(i) & 0xFF : ' ');
  pair(name.Type());
  *p = 0;
  cursor += kEncodedNameSize;
}

bool ReadName(ZnNBTName& name, const unsigned char*& cursor, uint32_t& remaining) {
  if (remaining < 2) return false;
  NameTable* table = NameTable::Active();
  if ((cursor[0] & 0xC0) == 0xC0) {
    // The low fourteen bits are the offset: bytes C0 0C give 12.
    const uint32_t offset = (uint32_t{cursor[0]} & 0x3F) << 8 | cursor[1];
    const ZnNBTName* target = table != nullptr ? table->Find(offset) : nullptr;
    if (target == nullptr) return false;
    name = *target;
    cursor += 2;
    remaining -= 2;
    return true;
  }
  const unsigned char* start = cursor;
  if (!name.DecodeRFC883(cursor, remaining)) return false;
  if (table != nullptr) table->Add(start, name);
  return true;
}

}  // namespace zn_nbt_detail
