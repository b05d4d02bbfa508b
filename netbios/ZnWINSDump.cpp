/*
 * Prepares WINS records for reading and fills in their list counts. The entry and database records
 * reset their plain fields but not their list: reached_ starts at 0, and if it is still 0 once the
 * layout has run, the old list is flushed. Writers set the list first and the count after it.
 */
#include "netbios/ZnWINSDump.h"

namespace {

template <class T>
uint16_t Count16(const ZnStructList<T>& list) {
  // The count field has 16 bits: 70000 addresses give 65535, not the 4464 a plain cast would
  // leave.
  return static_cast<uint16_t>(list.Length() > 0xFFFF ? 0xFFFF : list.Length());
}

}  // namespace

uint32_t ZnWINSEntryDump::Read(const unsigned char*& cursor, uint32_t& remaining) {
  name_ = ZnWINSName();
  type_ = group_ = broadcast_ = nodetype_ = 0;
  time_ = 0;
  source_ = syncsource_ = ZnInetAddr();
  count_ = 0;
  reached_ = 0;
  Dirty();
  const uint32_t ok = ZnSMBCRecord::Read(cursor, remaining);
  if (reached_ == 0) addresses_.Flush();
  return ok;
}

void ZnWINSEntryDump::SetCountFromList() { count(Count16(addresses_)); }

bool ZnWINSEntryDump::IsStatic() const { return source_.AsUint32() == 0 && syncsource_.AsUint32() == 0; }

uint32_t ZnWINSDatabaseDump::Read(const unsigned char*& cursor, uint32_t& remaining) {
  // The default here is kVersion, as in a newly built dump, not 0.
  version_ = kVersion;
  count_ = 0;
  reached_ = 0;
  Dirty();
  const uint32_t ok = ZnSMBCRecord::Read(cursor, remaining);
  if (reached_ == 0) entries_.Flush();
  return ok;
}

void ZnWINSDatabaseDump::SetCountFromList() { count(entries_.Length()); }

uint32_t ZnWINSSyncRequest::Read(const unsigned char*& cursor, uint32_t& remaining) {
  return zn_nbt_detail::ReadAfresh(*this, cursor, remaining);
}

uint32_t ZnWINSSyncResponseHeader::Read(const unsigned char*& cursor, uint32_t& remaining) {
  Dirty();
  return ZnSMBCRecord::Read(cursor, remaining);
}

uint32_t ZnWINSSyncResponse::Read(const unsigned char*& cursor, uint32_t& remaining) {
  kind_ = 0;
  name_ = ZnWINSString();
  data_ = ZnWINSDatabaseDump();
  Dirty();
  return ZnSMBCRecord::Read(cursor, remaining);
}
