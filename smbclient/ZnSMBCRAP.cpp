/*
 * Sizes, writes, reads and compares the two halves of a remote administration reply, whose shape
 * depends on the function that was called. The parameter half is a status and up to three words;
 * the data half is a structure, a list, or a print queue followed by its jobs. The function, the
 * level and the list count are not taken from the bytes read here, so they must be in the records
 * before Read. A change to one function's shape has to be made alike in Size, Write and Read.
 */
#include "smbclient/ZnSMBCRAP.h"

template class ZnSMBCRecord<ZnSMBCLanman_SHAREINFO>;
template class ZnSMBCRecord<ZnSMBCLanman_TOD>;
template class ZnSMBCRecord<ZnSMBCLanman_SERVERINFO>;
template class ZnSMBCRecord<ZnSMBCLanman_USERINFO>;
template class ZnSMBCRecord<ZnSMBCLanman_PRQINFO>;
template class ZnSMBCRecord<ZnSMBCLanman_PRJINFO>;
template class ZnSMBCRecord<ZnSMBCLanman_ReqParams>;
template class ZnSMBCRecord<ZnSMBCLanman_ReqData>;
template class ZnSMBCRecord<ZnSMBCLanman_RespParams>;
template class ZnSMBCRecord<ZnSMBCLanman_RespData>;

namespace {

// More data means a partial answer, which still carries its words, so it counts as accepted along
// with success.
bool Accepted(uint16_t status) { return status == ZnRAPStatus::kSuccess || status == ZnRAPStatus::kMoreData; }

// The words that follow an accepted status, by function: -1 for a function
// the records do not know.
int WordsAfterStatus(uint32_t command) {
  // The status itself is not counted. Two words are the converter and a byte count, three are the
  // converter, the entries returned and the total, and one is a converter alone. Size, Write and
  // Read of the parameters all depend on these numbers.
  switch (command) {
    case ZnSMBClientValues::IPCNetUserGetInfo:
    case ZnSMBClientValues::IPCDOSPrintGetInfo: return 2;
    case ZnSMBClientValues::IPCNetShareEnum:
    case ZnSMBClientValues::IPCNetServerEnum: return 3;
    case ZnSMBClientValues::IPCNetRemoteTOD:
    case ZnSMBClientValues::IPCDOSPrintJobSetInfo: return 1;
    case ZnSMBClientValues::IPCDOSPrintJobDel:
    case ZnSMBClientValues::IPCDOSPrintJobPause:
    case ZnSMBClientValues::IPCDOSPrintJobContinue: return 0;
    default: return -1;
  }
}

void Put16(unsigned char*& cursor, uint16_t value) {
  zn_smbc_detail::Store(cursor, value, 2);
  cursor += 2;
}

// The caller must have checked that two bytes remain: remaining is unsigned and would wrap round
// below zero.
uint16_t Take16(const unsigned char*& cursor, uint32_t& remaining) {
  const auto value = static_cast<uint16_t>(zn_smbc_detail::Load(cursor, 2));
  cursor += 2;
  remaining -= 2;
  return value;
}

template <class T>
uint32_t ListSize(ZnStructList<T>& list) {
  uint32_t size = 0;
  ZnDListIterator<T> it(list);
  while (it++) size += it.Current()->HowBig();
  return size;
}

// Advances the cursor by the size it was given, so that size must be the one Size counted for the
// record. Nothing is copied for zero, which keeps a null pointer out of memcpy.
void Copy(unsigned char*& cursor, ZnSMBCPacket& record, uint32_t size) {
  if (size != 0) std::memcpy(cursor, record.data.Data(), size);
  cursor += size;
}

template <class T>
void WriteList(unsigned char*& cursor, ZnStructList<T>& list) {
  ZnDListIterator<T> it(list);
  while (it++) {
    T& entry = *it.Current();
    Copy(cursor, entry, entry.HowBig());
  }
}

// The level goes to the entries because it selects their form. They share cursor and remaining by
// reference and so are read one after another; a zero from an entry's Read is reported as a
// failure.
template <class T>
bool ReadList(ZnStructList<T>& list, uint32_t n, const unsigned char*& cursor, uint32_t& remaining, uint32_t level) {
  return ZnRAPReadList(list, n, [&](T& entry) { return entry.Read(cursor, remaining, level) != 0; });
}

}  // namespace

// In this record level_ holds the function code, which is why it goes to WordsAfterStatus. The
// result is two bytes for the status plus two a word, so a share list takes 2 + 3 * 2 = 8. A
// status that is not accepted, or an unknown function, leaves the status alone.
uint32_t ZnSMBCLanman_RespParams::Layout::Size(R& r) {
  if (!Accepted(r.status_)) return 2;
  const int words = WordsAfterStatus(r.level_);
  if (words == 3) return 8;
  if (words == 2) return 6;
  if (words == 1) return 4;
  return 2;
}

void ZnSMBCLanman_RespParams::Layout::Write(R& r, unsigned char* start) {
  unsigned char* cursor = start;
  Put16(cursor, r.status_);
  if (!Accepted(r.status_)) return;
  switch (WordsAfterStatus(r.level_)) {
    case 2:
      Put16(cursor, r.convertor_);
      Put16(cursor, r.bytes_);
      break;
    case 3:
      Put16(cursor, r.convertor_);
      Put16(cursor, r.entries_);
      Put16(cursor, r.totalentries_);
      break;
    default: break;  // a word after the status stays zero
  }
}

// A status that is not accepted ends the read successfully after two bytes and leaves the other
// fields as they were, so a caller must look at the status before using them.
bool ZnSMBCLanman_RespParams::Layout::Read(R& r, const unsigned char*& cursor, uint32_t& remaining) {
  if (remaining < 2) return false;
  r.status_ = Take16(cursor, remaining);
  if (!Accepted(r.status_)) return true;
  const int words = WordsAfterStatus(r.level_);
  // Tests for an unknown function first, so that -1 is not converted to a huge unsigned count. A
  // share list needs 6 more bytes here; on failure the status has already been consumed.
  if (words < 0 || remaining < 2 * static_cast<uint32_t>(words)) return false;
  switch (words) {
    case 2:
      r.convertor_ = Take16(cursor, remaining);
      r.bytes_ = Take16(cursor, remaining);
      break;
    case 3:
      r.convertor_ = Take16(cursor, remaining);
      r.entries_ = Take16(cursor, remaining);
      r.totalentries_ = Take16(cursor, remaining);
      break;
    case 1:
      Take16(cursor, remaining);  // the converter of a reply with no strings
      break;
    default: break;
  }
  return true;
}

// The function code in level_ is not compared, so replies to different functions are equal if
// their words are.
bool ZnSMBCLanman_RespParams::Layout::Equal(const R& a, const R& b) {
  return a.status_ == b.status_ && a.convertor_ == b.convertor_ && a.bytes_ == b.bytes_ && a.entries_ == b.entries_ &&
         a.totalentries_ == b.totalentries_;
}

// The job control functions have no data and come to 0 through the default, as does an unknown
// function.
uint32_t ZnSMBCLanman_RespData::Layout::Size(R& r) {
  switch (r.command_) {
    case ZnSMBClientValues::IPCDOSPrintGetInfo: return r.printqinfo_.HowBig() + ListSize(r.printqjobs_);
    case ZnSMBClientValues::IPCNetUserGetInfo: return r.userinfo_.HowBig();
    case ZnSMBClientValues::IPCNetRemoteTOD: return r.timeofday_.HowBig();
    case ZnSMBClientValues::IPCNetShareEnum: return ListSize(r.shares_);
    case ZnSMBClientValues::IPCNetServerEnum: return ListSize(r.servers_);
    default: return 0;
  }
}

// Takes the same branches as Size, and the queue must go before its jobs because Read finds the
// number of jobs in it.
void ZnSMBCLanman_RespData::Layout::Write(R& r, unsigned char* start) {
  unsigned char* cursor = start;
  switch (r.command_) {
    case ZnSMBClientValues::IPCDOSPrintGetInfo:
      Copy(cursor, r.printqinfo_, r.printqinfo_.HowBig());
      WriteList(cursor, r.printqjobs_);
      break;
    case ZnSMBClientValues::IPCNetUserGetInfo: Copy(cursor, r.userinfo_, r.userinfo_.HowBig()); break;
    case ZnSMBClientValues::IPCNetRemoteTOD: Copy(cursor, r.timeofday_, r.timeofday_.HowBig()); break;
    case ZnSMBClientValues::IPCNetShareEnum: WriteList(cursor, r.shares_); break;
    case ZnSMBClientValues::IPCNetServerEnum: WriteList(cursor, r.servers_); break;
    default: break;
  }
}

bool ZnSMBCLanman_RespData::Layout::Read(R& r, const unsigned char*& cursor, uint32_t& remaining) {
  switch (r.command_) {
    case ZnSMBClientValues::IPCDOSPrintGetInfo:
      // Without a queue there is no job count to trust.
      if (r.printqinfo_.Read(cursor, remaining, r.level_) == 0) return false;
      // The job count comes from the queue structure just read and not from count_: a queue that
      // reports 2 jobs is followed by two entries.
      return ReadList(r.printqjobs_, r.printqinfo_.jobs(), cursor, remaining, r.level_);
    case ZnSMBClientValues::IPCDOSPrintJobDel:
    case ZnSMBClientValues::IPCDOSPrintJobPause:
    case ZnSMBClientValues::IPCDOSPrintJobContinue:
    // These replies are complete without data, so the read succeeds and consumes nothing, whereas
    // an unknown function is refused below.
    case ZnSMBClientValues::IPCDOSPrintJobSetInfo: return true;
    case ZnSMBClientValues::IPCNetUserGetInfo: return r.userinfo_.Read(cursor, remaining, r.level_) != 0;
    case ZnSMBClientValues::IPCNetRemoteTOD: return r.timeofday_.Read(cursor, remaining, r.level_) != 0;
    // For both lists count_ must already hold the number of entries, since the data does not state
    // it.
    case ZnSMBClientValues::IPCNetShareEnum: return ReadList(r.shares_, r.count_, cursor, remaining, r.level_);
    case ZnSMBClientValues::IPCNetServerEnum: return ReadList(r.servers_, r.count_, cursor, remaining, r.level_);
    default: return false;
  }
}

// Compares the blocks of all functions, including those the command does not use, but not the
// command, level or count.
bool ZnSMBCLanman_RespData::Layout::Equal(const R& a, const R& b) {
  return a.printqinfo_ == b.printqinfo_ && a.printqjobs_ == b.printqjobs_ && a.timeofday_ == b.timeofday_ &&
         a.userinfo_ == b.userinfo_ && a.shares_ == b.shares_ && a.servers_ == b.servers_;
}
