// TRANS2 FIND_FIRST2 and FIND_NEXT2, and FIND_CLOSE2: the long-name
// directory listing, resumed by the position of the last entry sent.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "foundation/ZnSysEncoding.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnFindRecords.h"
#include "smb/ZnHandlerSupport.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"
#include "smb/ZnTrans2Support.h"

namespace {

constexpr uint8_t kCloseAfterThis = 0x01;
constexpr uint8_t kCloseAtEnd = 0x02;
constexpr uint8_t kResumeKeys = 0x04;
constexpr uint8_t kContinue = 0x08;
// Every entry of the standard levels reports this allocation.
constexpr uint32_t kStandardAllocation = 1024;

void Fill(ZnSMBtrans2dir_entry& e, const ZnDirectoryEntry& entry, const ZnTimeZone& zone, unsigned int encoding,
          bool unixTree) {
  using namespace ZnTrans2Support;
  e.resume_key(entry.position);
  if (e.Level() < 0x100) {
    e.cdate(SMB_DATE_1980(entry.createtime, zone));
    e.ctime(SMB_TIME_1980(entry.createtime, zone));
    e.adate(SMB_DATE_1980(entry.accesstime, zone));
    e.atime(SMB_TIME_1980(entry.accesstime, zone));
    e.mdate(SMB_DATE_1980(entry.modtime, zone));
    e.mtime(SMB_TIME_1980(entry.modtime, zone));
  }
  // NT times are UTC.
  e.ctime_dce(SMB_TIME_DCE::FromSeconds(entry.createtime));
  e.atime_dce(SMB_TIME_DCE::FromSeconds(entry.accesstime));
  e.mtime_dce(SMB_TIME_DCE::FromSeconds(entry.modtime));
  e.attr(entry.attributes);
  e.attr_32(entry.attributes);
  e.size(ZnHandlerSupport::Saturate32(entry.filesize));
  e.alloc_size(kStandardAllocation);
  e.size_64(entry.filesize);
  e.alloc_size_64(entry.allocsize != 0 ? entry.allocsize : entry.filesize);
  e.shortname(ZnStructUniStringT<terminator::none>(entry.name.shortname, kUTF16LE));
  e.longname(ZnStructUniStringT<terminator::none>(entry.name.longname, encoding));
  e.ea_size(0);
  if (!unixTree) return;
  e.uid(entry.owneruid);
  e.gid(entry.ownergid);
  e.file_type(UnixFileType(entry.unixmode));
  e.dev_major(DeviceMajor(entry.devicenum));
  e.dev_minor(DeviceMinor(entry.devicenum));
  e.unique_id(UniqueId(entry));
  e.mode(entry.unixmode);
  e.link_count(entry.linkcount);
  const ZnUniString unixname = ZnUniString::CreateFrom(entry.name.unixname.Data(), entry.name.unixname.Length(),
                                                       ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  e.unixname(ZnStructUniStringT<terminator::none>(unixname, kUTF16LE));
}

// Positions a search resumed by name after the entry of that name, looked
// for from the start; a name that is gone (renamed or deleted by another
// client) leaves it after the last entry sent, where paging would go on.
uint32_t SeekPastName(ZnDirectory& dir, unsigned int sid, const ZnUniString& name) {
  const unsigned int sent = dir.Reserved();
  const ZnUniString sentName = dir.LastName();
  uint32_t error = dir.Resume(sid, 0, 0);
  ZnDirectoryEntry named;
  while (error == 0 && dir.Next(named) == 0) {
    if (!(named.name.longname == name)) continue;
    error = dir.Resume(sid, named.position, named.position);
    if (error == 0) dir.SetLastName(name);
    return error;
  }
  if (error == 0) error = dir.Resume(sid, sent, sent);
  if (error == 0) dir.SetLastName(sentName);
  return error;
}

}  // namespace

unsigned int ZnConnectionTree::trans2search(ZnSMBRequest& request, unsigned short& count, unsigned short level,
                                            unsigned short& sid, unsigned short& endOfSearch,
                                            SMB_FILEATTRIBUTE attributes, SMB_FINDFLAGS flags, const ZnUniString& path,
                                            unsigned int resumeKey, ZnTrans2Buffer& data, unsigned int maxDataCount,
                                            unsigned short& lastNameOffset) {
  lastNameOffset = 0;
  if (!ZnSMBtrans2dir_entry::Served(level)) {
    request.SetError(ZnSMBErr::ERRDOS_ERRunknownlevel);
    return 1;
  }
  if (SetUserContext(request) != 0) return 1;
  if (EnsureRight(request, ZnSMBRights::SearchDirectory) != 0) return 1;
  std::unique_ptr<ZnDirectory> dir(AllocDir());
  if (dir == nullptr) {
    request.SetError(ZnSMBErr::ERRDOS_ERRnomem);
    return 1;
  }
  dir->SetOwner(ZnDirectory::Owner{&Session(), Tid(), request.Uid()});
  dir->SetSearchAttributes(attributes);
  dir->SetShortNamesOnly(false);  // a long-name search, with a handle of the trans2 range
  dir->SetFilterByAttributes(true);
  // A resumed search goes on after the entry whose key the client gives.
  // With the continue flag, or with key 0 (never a position after an entry)
  // and no name, it goes on after the last entry it sent; with key 0 and a
  // name, after the entry of that name. Starting over would list the
  // directory again and again.
  const bool resumed = sid != 0;
  const bool continuing = resumed && ((flags & kContinue) != 0 || (resumeKey == 0 && path.Length() == 0));
  const bool byName = resumed && !continuing && resumeKey == 0;
  const unsigned int position = (continuing || byName) ? ZnDirectory::kLastPosition : resumeKey;
  uint32_t error = resumed ? dir->Resume(sid, position, resumeKey) : PathToDirWithSearch(path, dir.get());
  if (error == 0 && !resumed) error = dir->StartSearch();
  // Clients that page by name name the last entry sent, which the search
  // keeps with its position: only another name costs a read from the start.
  if (error == 0 && byName && !(path == dir->LastName())) error = SeekPastName(*dir, sid, path);
  if (error != 0) {
    request.SetError(error);
    return 1;
  }
  // Where the next step goes on: the position after the last entry sent,
  // and that entry's name when known.
  unsigned int last = dir->Reserved();
  ZnUniString lastName = (continuing || byName) ? dir->LastName() : ZnUniString();

  data.Clear();
  const bool unicode = request.Unicode();
  const unsigned int encoding = request.EncPacket();
  const ZnTimeZone& zone = Session().TimeZone();
  const bool resumeKeys = (flags & kResumeKeys) != 0;
  unsigned short taken = 0;
  uint32_t result = 0;
  while (taken < count) {
    ZnDirectoryEntry entry;
    result = dir->Next(entry);
    if (result != 0) break;
    ZnSMBtrans2dir_entry e(level, resumeKeys, unicode);
    Fill(e, entry, zone, encoding, Type() == UnixTree);
    // An entry that would fill the client's buffer to the brim is left for
    // the next request, which resumes after the last entry sent.
    if (uint64_t{data.Length()} + e.HowBig() >= maxDataCount) break;
    const uint64_t nameAt = uint64_t{data.Length()} + e.NameOffset();
    if (!ZnTrans2Support::Append(data, e)) {
      result = ZnSMBErr::ERRDOS_ERRnomem;
      break;
    }
    // Clients that resume by name take the name found here; the block stays
    // below the client's 16-bit data count, so the offset fits.
    lastNameOffset = static_cast<unsigned short>(std::min<uint64_t>(nameAt, UINT16_MAX));
    last = entry.position;
    lastName = entry.name.longname;
    ++taken;
  }

  count = taken;
  const bool atEnd = result == ZnSMBErr::ERRDOS_ERRnofiles;
  endOfSearch = atEnd ? 1 : 0;
  bool keep = !(atEnd && (flags & kCloseAtEnd) != 0);
  if (taken == 0 && result == ZnSMBErr::ERRDOS_ERRnofids) {
    // A search the client holds stays, to go on once descriptors are free.
    request.SetError(result);
    keep = keep && resumed;
  } else if (taken == 0 && !resumed) {
    request.SetError(ZnSMBErr::ERRDOS_ERRbadfile);
    keep = false;
  }
  if ((flags & kCloseAfterThis) != 0) keep = false;
  // An entry left out for want of room has been read already: the search is
  // kept standing after the last entry sent, which it remembers.
  if (keep && dir->Resume(dir->ServerID(), last, last) != 0) keep = false;
  if (keep) dir->SetLastName(lastName);
  dir->CheckEndResume(keep);
  sid = static_cast<unsigned short>(dir->ServerID());
  return 1;
}

unsigned int ZnConnectionTree::smbtrans2findfirst(ZnSMBRequest& request, const ZnTrans2Common& common,
                                                  SMB_FILEATTRIBUTE searchAttributes, SMB_UINT16 searchCount,
                                                  SMB_FINDFLAGS findFlags, SMB_UINT16 level,
                                                  const SMB_DataBuffer<0>& name) {
  unsigned short count = searchCount;
  unsigned short sid = 0;
  unsigned short endOfSearch = 0;
  unsigned short lastNameOffset = 0;
  ZnTrans2Buffer parameters;
  ZnTrans2Buffer data;
  trans2search(request, count, level, sid, endOfSearch, searchAttributes, findFlags, name.AsUniString(request), 0, data,
               common.maxDataCount, lastNameOffset);
  if (request.GetError() != 0) return 1;
  const bool appended = parameters.AppendUint16(sid) && parameters.AppendUint16(count) &&
                        parameters.AppendUint16(endOfSearch) && parameters.AppendUint16(0) &&
                        parameters.AppendUint16(lastNameOffset);
  if (!appended) {
    request.SetError(ZnSMBErr::ERRDOS_ERRnomem);
    return 1;
  }
  return ZnTrans2Support::Send(*this, request, common, parameters, data);
}

unsigned int ZnConnectionTree::smbtrans2findnext(ZnSMBRequest& request, const ZnTrans2Common& common, SMB_UINT16 sid,
                                                 SMB_UINT16 searchCount, SMB_UINT16 level, SMB_UINT32 resumeKey,
                                                 const SMB_DataBuffer<0>& name) {
  // Search handles are never 0, which would start a new search.
  if (sid == 0) {
    request.SetError(ZnSMBErr::ERRDOS_ERRnofiles);
    return 1;
  }
  unsigned short count = searchCount;
  unsigned short handle = sid;
  unsigned short endOfSearch = 0;
  unsigned short lastNameOffset = 0;
  ZnTrans2Buffer parameters;
  ZnTrans2Buffer data;
  const SMB_FINDFLAGS flags(static_cast<uint8_t>(common.flags & 0xFF));
  trans2search(request, count, level, handle, endOfSearch, SMB_FILEATTRIBUTE(0), flags, name.AsUniString(request),
               resumeKey, data, common.maxDataCount, lastNameOffset);
  if (request.GetError() != 0) return 1;
  const bool appended = parameters.AppendUint16(count) && parameters.AppendUint16(endOfSearch) &&
                        parameters.AppendUint16(0) && parameters.AppendUint16(lastNameOffset);
  if (!appended) {
    request.SetError(ZnSMBErr::ERRDOS_ERRnomem);
    return 1;
  }
  return ZnTrans2Support::Send(*this, request, common, parameters, data);
}

unsigned int ZnConnectionTree::smbfindclose(ZnSMBRequest& request, SMB_UINT16 sid) {
  if (SetUserContext(request) != 0) return 1;
  request.SetError(0);
  std::unique_ptr<ZnDirectory> dir(AllocDir());
  if (dir == nullptr) return 1;
  // Only the user who started the search may end it. A handle that names no
  // search of that user's (never given, or its search ended) is refused, so
  // that a client that holds on to it learns it is gone.
  dir->SetOwner(ZnDirectory::Owner{&Session(), Tid(), request.Uid()});
  dir->SetShortNamesOnly(false);
  if (dir->Resume(sid, 0, 0) != 0) {
    request.SetError(ZnSMBErr::ERRDOS_ERRbadfid);
    return 1;
  }
  dir->CheckEndResume(false);
  return 1;
}
