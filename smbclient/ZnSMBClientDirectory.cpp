// Directory listing (FIND_FIRST2, FIND_NEXT2), file information by path
// (QUERY_PATH_INFORMATION), and setting a file's attributes and times by
// path, by handle, or with SET_INFORMATION and SET_INFORMATION2.

#include "foundation/ZnDList.h"
#include "smbclient/ZnSMBCDateTime.h"
#include "smbclient/ZnSMBCTrans2.h"
#include "smbclient/ZnSMBClient.h"

namespace {

using V = ZnSMBClientValues;

constexpr uint16_t kSearchCount = 20;
constexpr uint32_t kBothDirectory = V::FileInfoName;
constexpr uint8_t kErrDos = 1;
constexpr uint16_t kErrNoFiles = 18;

// Goes through ZnSMBCTimeDCE, which does the change of epoch and unit. No zone is involved, unlike
// in FromDos.
ZnTimeVal FromNT(const ZnSMBCLongTimeEncoding& t) {
  ZnSMBCTimeDCE dce;
  dce.time(t.time());
  return dce.AsTimeVal();
}

// The inverse of FromNT. The return statement relies on ZnSMBCTimeDCE converting to the wire type.
ZnSMBCLongTimeEncoding ToNT(const ZnTimeVal& t) {
  ZnSMBCTimeDCE dce;
  dce.FromTimeVal(t);
  return dce;
}

// A DOS date and time of day, read in the server's zone.
ZnTimeVal FromDos(const ZnSMBCDateEncoding& date, const ZnSMBCTimeEncoding& time, int32_t zone) {
  ZnSMBCDate d;
  d.day(date.day());
  d.month(date.month());
  d.year(date.year());
  ZnSMBCTime t;
  t.hours(time.hours());
  t.minutes(time.minutes());
  t.twosecs(time.twosecs());
  // Only the date is shifted by the zone. The time of day is a plain offset added to that day's
  // start, so the zone must not be applied to it again.
  const ZnTimeVal day = d.AsTimeVal(zone), of = t.AsTimeVal();
  const uint64_t micro = uint64_t{day.Micro()} + of.Micro();
  // The sum is taken in 64 bits because DOS dates reach past what 32-bit seconds can hold. A day
  // start of 4294944000 plus 23296 seconds is 4294967296, which would wrap to 0; it is held at
  // 4294967295 instead. Microseconds carry too: a sum of 1500000 adds one second and leaves
  // 500000.
  const uint64_t seconds = uint64_t{day.Seconds()} + of.Seconds() + micro / 1000000;
  return ZnTimeVal(seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds),
                   static_cast<uint32_t>(micro % 1000000));
}

// Keeps the six flags that both attribute types share; whatever else the extended attributes hold
// is dropped.
ZnSMBCFileAttributes Dos(const ZnSMBCFileXAttributes& x) {
  ZnSMBCFileAttributes a;
  a.readonly(x.readonly());
  a.hidden(x.hidden());
  a.system(x.system());
  a.volume(x.volume());
  a.directory(x.directory());
  a.archive(x.archive());
  return a;
}

// The FIND_FIRST2 file name: the directory, one backslash, the pattern.
ZnUniString SearchName(const ZnUniString& dir, const ZnUniString& pattern) {
  ZnUniString name = dir;
  // An empty directory also gets the backslash, so the root is searched as "\*". With the pattern
  // "*", both "docs" and "docs\" give "docs\*".
  if (name.Length() == 0 || name.CharAt(name.Length() - 1) != '\\') name.Append('\\');
  return name + pattern;
}

// Used for the first request and for each one that continues it, so all replies have the one entry
// layout that ListDirectoryCB parses. With 20 entries at most per reply, 45 files need at least
// three replies. As close_if_end is set, the server ends the search itself at the last entry, and
// no separate close request is sent.
void SetSearchFlags(ZnSMBCTrans2_ReqParams& p, bool resume) {
  p.count(kSearchCount);
  p.close_after_this(0);
  p.close_if_end(1);
  p.want_resume_keys(1);
  p.continue_from_last_end(resume ? 1 : 0);
  p.backup(0);
  p.infolevel(kBothDirectory);
}

}  // namespace

// Starts the search; ListDirectoryCB does the rest as replies arrive. The list is kept by address,
// so it must outlive the operation. It is flushed only after the request has gone out, so a
// failure before that leaves the caller's old entries in place.
ZnSMBClient::Result ZnSMBClient::ListDirectory(const ZnSMBCDirectoryObject& dir, ZnDList<ZnSMBCFileObject>& files,
                                               ZnUniString pattern, Callback* cb) {
  if (CheckReadyOnTree(dir.tid) != kDone) return kFailed;
  ZnSMBCTrans2_ReqParams params(V::Trans2FindFirst2);
  ZnSMBCFileAttributes search;
  search.readonly(1);
  search.hidden(1);
  search.system(1);
  search.directory(1);
  search.archive(1);
  params.attribs(search);
  SetSearchFlags(params, false);
  params.storage_type(0);
  params.filename(ZnSMBCUniString<true, true>(SearchName(dir.path, pattern), UnicodeOut()));
  if (SendTrans2(V::Trans2FindFirst2, params, emptyPacket_) != kDone) return kFailed;
  storage_.trans2command = V::Trans2FindFirst2;
  storage_.infolevel = kBothDirectory;
  storage_.filelist = &files;
  files.Flush();
  storage_.directory = dir;
  storage_.sid = 0;
  storage_.resumeKey = 0;
  EmptyTransBuffers();
  return StartOperation(V::StateListDirectory, cb);
}

// Handles one complete reply for each pass: it adds the entries to the caller's list, then either
// finishes or asks for the next batch and returns kPending. A failure part way leaves the entries
// already inserted in the list.
ZnSMBClient::Result ZnSMBClient::ListDirectoryCB() {
  const Result read = RecvTrans(setupBuffer_, paramsBuffer_, dataBuffer_);
  if (read == kPending) return kPending;
  if (read != kDone) {
    // The end of the search is a success, whatever was found.
    if (reason_ == V::ErrSMB && smbErrorClass_ == kErrDos && smbErrorCode_ == kErrNoFiles) return Reason(V::ErrNone);
    return kFailed;
  }
  if (setupBuffer_.Length() != 0) return Reason(V::ErrRead);
  ZnPacket block;
  block.data = paramsBuffer_;
  // The command last sent selects the reply layout, since only the FIND_FIRST2 reply carries a
  // search id.
  const ZnSMBCTrans2_RespParams reply(block, storage_.trans2command);
  if (!reply.IsValid()) return Reason(V::ErrRead);

  const ZnSMBCDirectoryObject& dir = storage_.directory;
  const uint32_t nameCodeset = UnicodeIn();
  // The short name's codeset follows the server's Unicode capability, not UnicodeIn(), so the two
  // names of one entry can be in different codesets.
  const uint32_t shortCodeset = capabilities_.unicode() != 0 ? kUTF16LE : encoding8Bit_;
  const uint32_t length = dataBuffer_.Length();
  // Kept in 64 bits because the server chooses the steps. At offset 200, a step of 4294967295
  // gives 4294967495, which fails the check below; in 32 bits it would wrap to 199 and go
  // backwards.
  uint64_t offset = 0;
  for (uint32_t i = 0; i < reply.count(); ++i) {
    // An offset equal to the length passes with nothing remaining, and it is then up to
    // entry.IsValid() to refuse it.
    if (offset > length) return Reason(V::ErrRead);
    const auto at = static_cast<uint32_t>(offset);
    // Set afresh from the offset for each entry, so the place of the next one depends on
    // next_offset alone and not on how much was parsed.
    const unsigned char* cursor = dataBuffer_.Data() + at;
    uint32_t remaining = length - at;
    const ZnSMBCTrans2_DIRENTRY entry(cursor, remaining, nameCodeset, shortCodeset, kBothDirectory, at + 1);
    if (!entry.IsValid()) return Reason(V::ErrRead);
    // Read and write access is a preset for a later open, not something the server reported.
    ZnSMBCFileObject file(dir, entry.filename().Value(), V::AccessReadWrite);
    file.shortname = entry.shortname().Value();
    file.size = entry.file_size();
    file.attribs = Dos(entry.xattribs());
    file.modtime = FromNT(entry.last_write_time());
    file.createtime = FromNT(entry.create_time());
    file.accesstime = FromNT(entry.last_access_time());
    storage_.filelist->Insert(file);
    // Overwritten by each entry, so after the loop it holds the last entry's index, from which
    // FIND_NEXT2 resumes.
    storage_.resumeKey = entry.index();
    // An entry that points at itself before the count is reached would be
    // listed again and again.
    if (entry.next_offset() == 0 && i + 1 < reply.count()) return Reason(V::ErrRead);
    offset += entry.next_offset();
  }
  // A reply without entries also ends the listing. Otherwise a server that never sets the end flag
  // would be asked again without end.
  if (reply.end_of_search() != 0 || reply.count() == 0) return kDone;

  // Must come before the command is changed below: the id is taken from the first reply only and
  // reused for every later request.
  if (storage_.trans2command == V::Trans2FindFirst2) storage_.sid = reply.sid();
  storage_.trans2command = V::Trans2FindNext2;
  ZnSMBCTrans2_ReqParams next(V::Trans2FindNext2);
  next.sid(storage_.sid);
  SetSearchFlags(next, true);
  next.resume(storage_.resumeKey);
  next.filename(ZnSMBCUniString<true, true>(dir.path, UnicodeOut()));
  EmptyTransBuffers();
  return SendTrans2(V::Trans2FindNext2, next, emptyPacket_) == kDone ? kPending : kFailed;
}

// The result is written through the address of file when the reply arrives, so the object must
// stay alive until the operation ends. The level is stored because the callback needs it to parse
// the data.
ZnSMBClient::Result ZnSMBClient::GetFileInfo(ZnSMBCFileObject& file, V::FileInfoLevel level, Callback* cb) {
  if (CheckReadyOnTree(file.tid) != kDone) return kFailed;
  ZnSMBCTrans2_ReqParams params(V::Trans2QueryPathInfo);
  params.infolevel(static_cast<uint16_t>(level));
  params.filename(ZnSMBCUniString<true, true>(file.path, UnicodeOut()));
  if (SendTrans2(V::Trans2QueryPathInfo, params, emptyPacket_) != kDone) return kFailed;
  storage_.trans2command = V::Trans2QueryPathInfo;
  storage_.infolevel = static_cast<uint32_t>(level);
  storage_.file = &file;
  EmptyTransBuffers();
  return StartOperation(V::StateFileInfo, cb);
}

// Pending and failed results are passed on as they are; the file object is written only after both
// parts of the reply have been checked.
ZnSMBClient::Result ZnSMBClient::GetFileInfoCB() {
  const Result read = RecvTrans(setupBuffer_, paramsBuffer_, dataBuffer_);
  if (read != kDone) return read;
  if (setupBuffer_.Length() != 0) return Reason(V::ErrRead);
  ZnPacket params;
  params.data = paramsBuffer_;
  if (!ZnSMBCTrans2_RespParams(params, storage_.trans2command).IsValid()) return Reason(V::ErrRead);
  // Any other level still succeeds once the parameters are valid, but leaves the file object
  // unchanged.
  const uint32_t level = storage_.infolevel;
  // Levels the file object has no place for are not read at all.
  if (level != V::FileInfoOldAttribs && level != V::FileInfoAttribs && level != V::FileInfoSize &&
      level != V::FileInfoAll)
    return kDone;
  ZnPacket data;
  data.data = dataBuffer_;
  const ZnSMBCTrans2_RespData reply(data, UnicodeIn(), storage_.trans2command, level);
  if (!reply.IsValid()) return Reason(V::ErrRead);
  const ZnSMBCTrans2_FILEINFO& info = reply.fileinfo();
  ZnSMBCFileObject& file = *storage_.file;
  if (level == V::FileInfoOldAttribs) {
    // The cast restores the sign of a 16-bit offset: a stored 65476 becomes -60.
    const int32_t zone = static_cast<int16_t>(timeZone_);
    file.attribs = info.attribs();
    file.size = info.old_size();
    file.createtime = FromDos(info.old_create_date(), info.old_create_time(), zone);
    file.accesstime = FromDos(info.old_access_date(), info.old_access_time(), zone);
    file.modtime = FromDos(info.old_change_date(), info.old_change_time(), zone);
    return kDone;
  }
  // FileInfoAll passes both this test and the next, so it fills attributes, times and size. The
  // other two levels fill only their own part and leave the rest of the object as it was.
  if (level == V::FileInfoAttribs || level == V::FileInfoAll) {
    file.attribs = info.attribs();
    file.modtime = FromNT(info.last_write_time());
    file.accesstime = FromNT(info.last_access_time());
    file.createtime = FromNT(info.create_time());
  }
  if (level == V::FileInfoSize || level == V::FileInfoAll) file.size = info.file_size();
  return kDone;
}

ZnSMBClient::Result ZnSMBClient::SetFileInfo(const ZnSMBCFileObject& file, Callback* cb) {
  if (CheckReadyOnTree(file.tid) != kDone) return kFailed;
  // An open file is addressed by its handle and gets NT times; a closed one is addressed by path
  // and gets DOS dates and times. Nothing of file is kept after the send, so unlike in GetFileInfo
  // it need not outlive this call.
  const bool byHandle = file.open != 0;
  const V::Trans2Command command = byHandle ? V::Trans2SetFileInfo : V::Trans2SetPathInfo;
  const uint32_t level = byHandle ? V::FileInfoAttribs : V::FileInfoOldAttribs;
  ZnSMBCTrans2_ReqParams params(command);
  params.infolevel(static_cast<uint16_t>(level));
  params.fid(file.fid);
  params.filename(ZnSMBCUniString<true, true>(file.path, UnicodeOut()));

  ZnSMBCTrans2_FILEINFO info(UnicodeOut(), level);
  // Both the NT and the DOS fields are filled, whichever level was chosen, so the choice above is
  // the only place that decides the format.
  info.attribs(file.attribs);
  info.create_time(ToNT(file.createtime));
  info.last_access_time(ToNT(file.accesstime));
  info.last_write_time(ToNT(file.modtime));
  // The file object has one modification time, which serves for both last write and last change.
  info.last_change_time(ToNT(file.modtime));
  const int32_t zone = static_cast<int16_t>(timeZone_);
  // One date and one time object are reused for three stamps, so each pair must be stored in info
  // before the next conversion overwrites it. DOS times count in steps of two seconds, so an odd
  // second cannot be kept.
  ZnSMBCDate date;
  ZnSMBCTime time;
  date.FromTimeVal(file.createtime, zone);
  time.FromTimeVal(file.createtime, zone);
  info.old_create_date(date);
  info.old_create_time(time);
  date.FromTimeVal(file.accesstime, zone);
  time.FromTimeVal(file.accesstime, zone);
  info.old_access_date(date);
  info.old_access_time(time);
  date.FromTimeVal(file.modtime, zone);
  time.FromTimeVal(file.modtime, zone);
  info.old_change_date(date);
  info.old_change_time(time);
  // Sizes go out as zero; file.size is not sent, so this call is no way to change a file's length.
  info.old_size(0);
  info.old_alloc_size(0);
  info.ea_size(0);
  if (SendTrans2(command, params, info) != kDone) return kFailed;
  storage_.trans2command = command;
  storage_.infolevel = level;
  EmptyTransBuffers();
  return StartOperation(V::StateSetFileInfo, cb);
}

// Checks the reply against the command and level remembered by SetFileInfo. The caller's file
// object is not touched.
ZnSMBClient::Result ZnSMBClient::SetFileInfoCB() {
  const Result read = RecvTrans(setupBuffer_, paramsBuffer_, dataBuffer_);
  if (read != kDone) return read;
  if (setupBuffer_.Length() != 0) return Reason(V::ErrRead);
  ZnPacket params;
  params.data = paramsBuffer_;
  if (!ZnSMBCTrans2_RespParams(params, storage_.trans2command).IsValid()) return Reason(V::ErrRead);
  ZnPacket data;
  data.data = dataBuffer_;
  if (!ZnSMBCTrans2_RespData(data, UnicodeIn(), storage_.trans2command, storage_.infolevel).IsValid())
    return Reason(V::ErrRead);
  return kDone;
}

// Works by path and sends the attributes only; the times in file are ignored. Needs nothing in
// storage_, as the reply is a plain one.
ZnSMBClient::Result ZnSMBClient::SetAttributes(const ZnSMBCFileObject& file, Callback* cb) {
  if (CheckReadyOnTree(file.tid) != kDone) return kFailed;
  if (SendSetAttributes(file.path, file.attribs) != kDone) return kFailed;
  return StartOperation(V::StateSetAttributes, cb);
}

ZnSMBClient::Result ZnSMBClient::SetAttributesCB() { return RecvSetAttributes(); }

// Works by fid, so the file must already be open on the server; the path is not used.
ZnSMBClient::Result ZnSMBClient::SetTimes(const ZnSMBCFileObject& file, Callback* cb) {
  if (CheckReadyOnTree(file.tid) != kDone) return kFailed;
  if (SendSetTimes(file.fid, file.createtime, file.accesstime, file.modtime) != kDone) return kFailed;
  return StartOperation(V::StateSetTimes, cb);
}

ZnSMBClient::Result ZnSMBClient::SetTimesCB() { return RecvSetTimes(); }
