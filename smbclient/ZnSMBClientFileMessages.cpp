// The messages of file work: the core file commands, OPEN_ANDX and
// OPEN_PRINT_FILE.

#include "smbclient/ZnSMBCDateTime.h"
#include "smbclient/ZnSMBCFileCommands.h"
#include "smbclient/ZnSMBCOpenX.h"
#include "smbclient/ZnSMBCPrint.h"
#include "smbclient/ZnSMBClient.h"

namespace {

using V = ZnSMBClientValues;
using WireString = ZnSMBCUniString<true, true>;

// Builds the mode word for both SendOpen and SendOpenX. The enumerators are cast straight to wire
// values, so renumbering V::Access or V::Sharing would change what the server is asked for.
ZnSMBCAccessMode AccessMode(V::Access access, V::Sharing sharing) {
  ZnSMBCAccessMode mode;
  mode.access(static_cast<uint8_t>(access));
  mode.sharing(static_cast<uint8_t>(sharing));
  mode.locality(0);
  mode.cache(0);
  mode.writethru(0);
  return mode;
}

// The arguments are bare booleans in the order readonly, hidden, system, volume, directory,
// archive; check the order at each call.
ZnSMBCFileAttributes Attributes(bool readonly, bool hidden, bool system, bool volume, bool directory, bool archive) {
  ZnSMBCFileAttributes a;
  a.readonly(readonly ? 1 : 0);
  a.hidden(hidden ? 1 : 0);
  a.system(system ? 1 : 0);
  a.volume(volume ? 1 : 0);
  a.directory(directory ? 1 : 0);
  a.archive(archive ? 1 : 0);
  return a;
}

// Local clock time in whole seconds, used as the creation time by SendOpenX and SendCreate.
uint32_t NowSeconds() {
  ZnTimeVal now;
  now.now();
  return now.Seconds();
}

// The access granted, from the low two bits of the reply's access word; 3
// names no access this client asked for.
bool GrantedAccess(uint16_t word, V::Access& access) {
  // Higher bits are ignored: 0x0042 gives 2 and is taken, while 0x0043 gives 3 and is refused with
  // access left as it was.
  const uint16_t granted = word & 3;
  if (granted == 3) return false;
  access = static_cast<V::Access>(granted);
  return true;
}

// The file an OPEN or OPEN_ANDX reply describes; false, with nothing
// taken, when the access granted is none this client asks for.
template <class Words>
bool TakeOpened(const Words& words, uint16_t& fid, ZnSMBCFileAttributes& attribs, ZnTimeVal& modtime, uint32_t& size,
                V::Access& access) {
  // The start value is never handed out. Access is decoded into a local first so that a refusal
  // leaves all five outputs unchanged.
  V::Access granted = V::AccessRead;
  if (!GrantedAccess(words.access(), granted)) return false;
  fid = words.fid();
  attribs = words.attribs();
  // The reply's time is already in seconds, so it is used without a zone shift, unlike the DOS
  // dates of a directory query.
  modtime = ZnTimeVal(words.modtime(), 0);
  size = words.filesize();
  access = granted;
  return true;
}

}  // namespace

// The pattern of every sender here: refuse unless the session is up and the dialect is known, put
// the command in the shared header_, fill words and data, and hand them to SendRequest. The
// matching Recv method reads the reply through the shared decode_, so its values must be copied
// out before another reply is decoded.
ZnSMBClient::Result ZnSMBClient::SendOpen(const ZnUniString& path, V::Access access, V::Sharing sharing) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  header_.command(V::CmdOpen);
  ZnSMBCOpen_ReqWords words;
  words.access(AccessMode(access, sharing));
  // Everything but directories may match, so hidden, system and read-only files can be opened too.
  words.attribs(Attributes(true, true, true, true, false, true));
  // This type is given a yes or no for Unicode, where ZnSMBCOpenX_ReqData and others are given the
  // codeset itself. Keep the two forms apart when copying a sender.
  ZnSMBCOpen_ReqData data(UnicodeOut() == kUTF16LE);
  data.path(WireString(path, UnicodeOut()));
  return SendRequest(words, data, true);
}

// Fails with ErrRead when the words cannot be parsed and with ErrBadValue when the access granted
// is 3. The outputs are written only on success. They describe what the server granted, so the
// caller should use the returned access, not the one it requested.
ZnSMBClient::Result ZnSMBClient::RecvOpen(uint16_t& fid, ZnSMBCFileAttributes& attribs, ZnTimeVal& modtime,
                                          uint32_t& size, V::Access& access) {
  if (DecodeResponse(ReadMessage()) != kDone) return kFailed;
  ZnSMBCOpen_RespWords words(decode_.words());
  if (!words.IsValid()) return Reason(V::ErrRead);
  if (!TakeOpened(words, fid, attribs, modtime, size, access)) return Reason(V::ErrBadValue);
  return kDone;
}

ZnSMBClient::Result ZnSMBClient::SendOpenX(const ZnUniString& path, V::Access access, V::Sharing sharing,
                                           const ZnSMBCFileAttributes& createAttribs, V::Openfunction function,
                                           bool create) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  header_.command(V::CmdOpenX);
  ZnSMBCOpenX_ReqWords words;
  // Asks the server for the extra reply fields. RecvOpenX needs them, as attributes, time, size
  // and granted access all come from there.
  words.ret_addinfo(1);
  // No oplock is requested, so the server has no cause to send a break for this file.
  words.exc_oplock(0);
  words.batch_oplock(0);
  words.access(AccessMode(access, sharing));
  // The search attributes for an existing file: hidden, system and directory. The attributes for a
  // newly made file travel separately in create_attribs.
  words.attribs(Attributes(false, true, true, false, true, false));
  words.create_attribs(createAttribs);
  words.create_time(NowSeconds());
  words.func_open(static_cast<uint8_t>(function));
  // Separate from func_open: this flag settles whether a missing file is created, while func_open
  // settles what happens to one that exists.
  words.func_create(create ? 1 : 0);
  words.alloc_size(0);
  words.timeout(0);
  ZnSMBCOpenX_ReqData data(UnicodeOut());
  data.path(WireString(path, UnicodeOut()));
  return SendRequest(words, data, true);
}

// Same outcome rules as RecvOpen; TakeOpened serves both because the two reply types have
// accessors with the same names.
ZnSMBClient::Result ZnSMBClient::RecvOpenX(uint16_t& fid, ZnSMBCFileAttributes& attribs, ZnTimeVal& modtime,
                                           uint32_t& size, V::Access& access) {
  if (DecodeResponse(ReadMessage()) != kDone) return kFailed;
  ZnSMBCOpenX_RespWords words(decode_.words());
  if (!words.IsValid()) return Reason(V::ErrRead);
  if (!TakeOpened(words, fid, attribs, modtime, size, access)) return Reason(V::ErrBadValue);
  return kDone;
}

ZnSMBClient::Result ZnSMBClient::SendClose(uint16_t fid, const ZnTimeVal& lastWrite) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  header_.command(V::CmdClose);
  ZnSMBCClose_ReqWords words;
  words.fid(fid);
  // The last write time travels with the close in whole seconds; the microseconds are dropped.
  words.modtime(lastWrite.Seconds());
  ZnSMBCNoData data;
  return SendRequest(words, data, true);
}

ZnSMBClient::Result ZnSMBClient::SendFlush(uint16_t fid) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  header_.command(V::CmdFlush);
  ZnSMBCFlush_ReqWords words;
  words.fid(fid);
  ZnSMBCNoData data;
  return SendRequest(words, data, true);
}

// The offset is 32 bits wide, so this command cannot start a read at or beyond 4 GiB, and one
// request asks for at most 65535 bytes. The reply may hold fewer, so a caller must advance by what
// RecvRead returns, not by count.
ZnSMBClient::Result ZnSMBClient::SendRead(uint16_t fid, uint32_t offset, uint16_t count, uint16_t remaining) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  header_.command(V::CmdRead);
  ZnSMBCRead_ReqWords words;
  words.fid(fid);
  words.count(count);
  words.offset(offset);
  words.remaining(remaining);
  ZnSMBCNoData data;
  return SendRequest(words, data, true);
}

// Three lengths have to agree: the count in the words, the length field of the data block, and the
// bytes really present. The output is written only after all checks have passed.
ZnSMBClient::Result ZnSMBClient::RecvRead(ZnByteBuffer& bytes) {
  if (DecodeResponse(ReadMessage()) != kDone) return kFailed;
  ZnSMBCRead_RespWords words(decode_.words());
  if (!words.IsValid()) return Reason(V::ErrRead);
  // End of file may come as a bare reply: no bytes, no data block.
  if (words.count() == 0 && decode_.data().data.Length() == 0) {
    // Replaced by an empty buffer so that bytes from an earlier read are not mistaken for new data
    // at end of file.
    bytes = ZnByteBuffer();
    return kDone;
  }
  ZnSMBCRead_RespData data(decode_.data());
  if (!data.IsValid()) return Reason(V::ErrRead);
  // With a count of 100, a length field of 90 is refused here. If both say 100, a block of 99
  // bytes is refused below, and one of 103 is cut to 100.
  if (data.length() != words.count()) return Reason(V::ErrBadValue);
  // A block shorter than its own length field lies; bytes after it are
  // padding.
  if (data.data().data.Length() < data.length()) return Reason(V::ErrRead);
  bytes = data.data().data;
  if (bytes.Length() != data.length()) bytes.SetLength(data.length());
  return kDone;
}

ZnSMBClient::Result ZnSMBClient::SendWrite(uint16_t fid, uint32_t offset, uint16_t remaining,
                                           const ZnByteBuffer& bytes) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  // Checked before the casts below, where 65536 bytes would turn into a count of 0. An empty
  // buffer does pass with count 0, which in SMB sets the file's length to the offset instead of
  // writing.
  if (bytes.Length() > 0xFFFF) return Reason(V::ErrBadValue);
  header_.command(V::CmdWrite);
  ZnSMBCWrite_ReqWords words;
  words.fid(fid);
  words.count(static_cast<uint16_t>(bytes.Length()));
  words.offset(offset);
  words.remaining(remaining);
  ZnSMBCWrite_ReqData data;
  // The length goes out twice, in the words and in the data block, and both must be the same
  // number.
  data.length(static_cast<uint16_t>(bytes.Length()));
  ZnPacket block;
  block.data = bytes;
  data.data(block);
  return SendRequest(words, data, true);
}

// The count is what the server says it wrote. It is not compared with the amount sent, so a short
// write still returns kDone and the caller has to check.
ZnSMBClient::Result ZnSMBClient::RecvWrite(uint16_t& count) {
  if (DecodeResponse(ReadMessage()) != kDone) return kFailed;
  ZnSMBCWrite_RespWords words(decode_.words());
  if (!words.IsValid()) return Reason(V::ErrRead);
  count = words.count();
  return kDone;
}

// Opens a print job, not a named file: the identifier is a label for the job, and no path, access
// or sharing is sent.
ZnSMBClient::Result ZnSMBClient::SendOpenPrint(uint16_t setupLength, bool mode, const ZnUniString& identifier) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  header_.command(V::CmdOpenPrint);
  ZnSMBCOpenPrint_ReqWords words;
  words.setuplength(setupLength);
  words.mode(mode ? 1 : 0);
  ZnSMBCOpenPrint_ReqData data;
  data.id(WireString(identifier, UnicodeOut()));
  return SendRequest(words, data, true);
}

// The returned fid stands for the job, and the job's data is then written and closed through it.
ZnSMBClient::Result ZnSMBClient::RecvOpenPrint(uint16_t& fid) {
  if (DecodeResponse(ReadMessage()) != kDone) return kFailed;
  ZnSMBCOpenPrint_RespWords words(decode_.words());
  if (!words.IsValid()) return Reason(V::ErrRead);
  fid = words.fid();
  return kDone;
}

ZnSMBClient::Result ZnSMBClient::SendSetAttributes(const ZnUniString& path, const ZnSMBCFileAttributes& attribs) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  header_.command(V::CmdSetAttributes);
  ZnSMBCSetAttributes_ReqWords words;
  words.attribs(attribs);
  // Zero tells the server to leave the last write time alone, so only the attributes change.
  words.modtime(0);
  ZnSMBCSetAttributes_ReqData data(UnicodeOut() == kUTF16LE);
  data.path(WireString(path, UnicodeOut()));
  return SendRequest(words, data, true);
}

ZnSMBClient::Result ZnSMBClient::SendSetTimes(uint16_t fid, const ZnTimeVal& create, const ZnTimeVal& access,
                                              const ZnTimeVal& lastWrite) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  header_.command(V::CmdSetTimes);
  // The times go out as DOS dates and times in the server's zone, so all three stamps must use the
  // same offset.
  const int32_t zone = TimeZone();
  ZnSMBCSetTimes_ReqWords words;
  words.fid(fid);
  // One pair of objects serves all three stamps. Each pair is stored in words before the next
  // conversion overwrites it, so keep every conversion next to its two setters.
  ZnSMBCDate date;
  ZnSMBCTime time;
  date.FromTimeVal(create, zone);
  time.FromTimeVal(create, zone);
  words.createdate(date);
  words.createtime(time);
  date.FromTimeVal(access, zone);
  time.FromTimeVal(access, zone);
  words.accessdate(date);
  words.accesstime(time);
  date.FromTimeVal(lastWrite, zone);
  time.FromTimeVal(lastWrite, zone);
  words.moddate(date);
  words.modtime(time);
  ZnSMBCNoData data;
  return SendRequest(words, data, true);
}

ZnSMBClient::Result ZnSMBClient::SendCreate(const ZnUniString& path, const ZnSMBCFileAttributes& attribs) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  header_.command(V::CmdCreate);
  ZnSMBCCreate_ReqWords words;
  words.attribs(attribs);
  // The new file is stamped with this machine's clock, not the server's.
  words.create_time(NowSeconds());
  ZnSMBCCreate_ReqData data(UnicodeOut() == kUTF16LE);
  data.path(WireString(path, UnicodeOut()));
  return SendRequest(words, data, true);
}

ZnSMBClient::Result ZnSMBClient::RecvCreate(uint16_t& fid) {
  if (DecodeResponse(ReadMessage()) != kDone) return kFailed;
  ZnSMBCCreate_RespWords words(decode_.words());
  if (!words.IsValid()) return Reason(V::ErrRead);
  fid = words.fid();
  return kDone;
}

ZnSMBClient::Result ZnSMBClient::SendDelete(const ZnUniString& path) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  header_.command(V::CmdDelete);
  ZnSMBCDelete_ReqWords words;
  // No attribute is set, so hidden and system files do not match and are not deleted.
  words.attribs(Attributes(false, false, false, false, false, false));
  ZnSMBCDelete_ReqData data(UnicodeOut());
  data.path(WireString(path, UnicodeOut()));
  return SendRequest(words, data, true);
}

// Unlike SendDelete, this leaves the search attributes to the caller, who must include hidden or
// system for such files to be found.
ZnSMBClient::Result ZnSMBClient::SendRename(const ZnSMBCFileAttributes& searchAttribs, const ZnUniString& oldPath,
                                            const ZnUniString& newPath) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  header_.command(V::CmdRename);
  ZnSMBCRename_ReqWords words;
  words.attribs(searchAttribs);
  ZnSMBCRename_ReqData data(UnicodeOut());
  data.oldpath(WireString(oldPath, UnicodeOut()));
  data.newpath(WireString(newPath, UnicodeOut()));
  return SendRequest(words, data, true);
}

// The target tree is tid2, while the source tree is the one the request itself is sent on. Each
// path is therefore relative to its own tree.
ZnSMBClient::Result ZnSMBClient::SendMove(uint16_t tid2, const ZnUniString& oldPath, const ZnUniString& newPath,
                                          V::Openfunction function, uint16_t flags) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  header_.command(V::CmdMove);
  ZnSMBCMove_ReqWords words;
  words.tid2(tid2);
  words.openfunction(static_cast<uint16_t>(function));
  words.flags(flags);
  ZnSMBCMove_ReqData data(UnicodeOut());
  data.oldpath(WireString(oldPath, UnicodeOut()));
  data.newpath(WireString(newPath, UnicodeOut()));
  return SendRequest(words, data, true);
}

// The one receiver here that still reads the reply after a failure. The outputs can change even
// when kFailed is returned, but only for ErrSMB; for any other reason there is no usable reply and
// they stay as they were.
ZnSMBClient::Result ZnSMBClient::RecvMove(ZnUniString& errorPath, uint16_t& count) {
  if (DecodeResponse(ReadMessage()) != kDone) {
    if (reason_ != V::ErrSMB) return kFailed;
    // A refused move still names the count done and the file that failed.
    ZnSMBCMove_RespWords words(decode_.words());
    // Each part is optional in an error reply, so an unreadable one is skipped and the server's
    // error remains the reason reported.
    if (words.IsValid()) count = words.count();
    // The last argument says whether an error path is present at all; a reply with an empty byte
    // area carries none.
    ZnSMBCMove_RespData data(decode_.data(), UnicodeIn(), decode_.data().data.Length() != 0);
    if (data.IsValid()) errorPath = data.errorpath().Value();
    return kFailed;
  }
  ZnSMBCMove_RespWords words(decode_.words());
  if (!words.IsValid()) return Reason(V::ErrRead);
  // On success errorPath is not written, so the caller must not read an old value there as a
  // failure.
  count = words.count();
  return kDone;
}

ZnSMBClient::Result ZnSMBClient::SendCreateDir(const ZnUniString& path) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  header_.command(V::CmdCreateDir);
  // The directory commands have no parameter words; the path in the byte area is the whole
  // request.
  ZnSMBCNoWords words;
  ZnSMBCCreateDir_ReqData data(UnicodeOut());
  data.newdirname(WireString(path, UnicodeOut()));
  return SendRequest(words, data, true);
}

ZnSMBClient::Result ZnSMBClient::SendDeleteDir(const ZnUniString& path) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  header_.command(V::CmdDeleteDir);
  ZnSMBCNoWords words;
  ZnSMBCDeleteDir_ReqData data(UnicodeOut());
  data.removedirname(WireString(path, UnicodeOut()));
  return SendRequest(words, data, true);
}

// Replies that carry nothing the client keeps: any reply that answers the
// request is success.
ZnSMBClient::Result ZnSMBClient::RecvClose() { return DecodeResponse(ReadMessage()); }
// These receivers return the result of DecodeResponse unchanged, whereas those that go on to read
// words turn anything but kDone into kFailed.
ZnSMBClient::Result ZnSMBClient::RecvFlush() { return DecodeResponse(ReadMessage()); }
// Also the whole body of SetAttributesCB, as RecvSetTimes is of SetTimesCB, so a change here
// alters how those operations end.
ZnSMBClient::Result ZnSMBClient::RecvSetAttributes() { return DecodeResponse(ReadMessage()); }
ZnSMBClient::Result ZnSMBClient::RecvSetTimes() { return DecodeResponse(ReadMessage()); }
ZnSMBClient::Result ZnSMBClient::RecvDelete() { return DecodeResponse(ReadMessage()); }
ZnSMBClient::Result ZnSMBClient::RecvRename() { return DecodeResponse(ReadMessage()); }
ZnSMBClient::Result ZnSMBClient::RecvCreateDir() { return DecodeResponse(ReadMessage()); }
ZnSMBClient::Result ZnSMBClient::RecvDeleteDir() { return DecodeResponse(ReadMessage()); }
