// TRANS2 QUERY_PATH_INFORMATION, QUERY_FILE_INFORMATION,
// SET_PATH_INFORMATION and SET_FILE_INFORMATION.

#include <errno.h>

#include <cstring>
#include <memory>

#include "foundation/ZnDList.h"

#include "foundation/ZnSysEncoding.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnHandlerSupport.h"
#include "smb/ZnQueryInfoRecords.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"
#include "smb/ZnSetInfoRecords.h"
#include "smb/ZnTrans2Support.h"

namespace {

using namespace ZnTrans2Support;

constexpr uint16_t kReadOnly = 0x01;
constexpr uint16_t kDirectory = 0x10;
constexpr uint32_t kReadOnlyAccess = 0xA9;
constexpr uint32_t kFullAccess = 0xD01BF;
constexpr const char* kDataStream = "::$DATA";
constexpr uint32_t kEmptyEAList = 4;

// The range tests take in whatever level numbers lie between their ends, so a level added there is
// accepted at once and needs a layout in the record. The two Unix levels count only while the
// session has the Unix extensions on.
bool QueryLevelServed(unsigned short level, bool unixExtensions) {
  if (level >= SMB_INFO_STANDARD && level <= SMB_INFO_QUERY_ALL_EAS) return true;
  if (level >= SMB_QUERY_FILE_BASIC_INFO && level <= SMB_QUERY_FILE_STREAM_INFO) return true;
  return unixExtensions && (level == SMB_QUERY_FILE_UNIX_BASIC || level == SMB_QUERY_FILE_UNIX_LINK);
}

// Of the levels passed through to NT information classes only the basic
// one is served (libsmbclient sets times by it alone).
bool SetLevelServed(unsigned short level) {
  // This list is narrower than the record's layout: the Unix levels can be read by the record but
  // are refused here.
  return level == SMB_INFO_STANDARD || level == SMB_INFO_SET_EAS ||
         (level >= SMB_SET_FILE_BASIC_INFO && level <= SMB_SET_FILE_END_OF_FILE_INFO) ||
         level == SMB_SET_FILE_BASIC_INFORMATION;
}

// 0 (no change) stays 0.
ZnTimeVal FromDCE(SMB_TIME_DCE time) { return time.Value() == 0 ? ZnTimeVal() : time.AsTimeVal(); }

// Maps the errno of a failed link read to an SMB error. EINVAL is what readlink reports for an
// entry that exists but is no symbolic link, so it gets an answer of its own.
uint32_t LinkError(int error) {
  switch (error) {
    case EACCES:
    case ELOOP: return ZnSMBErr::ERRDOS_ERRnoaccess;
    case EINVAL: return kNotALink;
    case ENOENT:
    case ENAMETOOLONG: return ZnSMBErr::ERRDOS_ERRbadpath;
    default: return ZnSMBErr::ERRSRV_ERRerror;
  }
}

// The path of an entry as it is stored: every directory by the name it has
// on disk, then the entry's own name, whatever case or 8.3 form the client
// used. The share's root answers with the path as asked.
ZnUniString StoredName(const ZnConnectionTree& tree, const ZnUniString& asked, const ZnCString& directory,
                       const ZnDirectoryEntry& entry) {
  ZnDList<ZnUniString> components(10);
  ZnConnectionTree::Components(asked, components);
  const ZnCString& root = tree.RootDirName();
  // No components means the share's root. The length is compared before the bytes, so memcmp does
  // not read past a directory shorter than the root; a directory outside the root also answers
  // with the path as asked.
  if (components.Length() == 0 || directory.Length() < root.Length() ||
      std::memcmp(directory.Data(), root.Data(), root.Length()) != 0) {
    return asked;
  }
  // An empty path yields 0, which matches neither separator below.
  const uint16_t first = asked.Length() != 0 ? asked.CharAt(0) : 0;
  ZnUniString stored;
  // Puts a backslash between names but not at the start or after an existing one: "\" plus "Docs"
  // plus "a.txt" gives "\Docs\a.txt", and an empty start gives "Docs\a.txt".
  auto add = [&stored](const ZnUniString& name) {
    if (stored.Length() != 0 && stored.CharAt(stored.Length() - 1) != '\\') stored.Append(uint16_t{'\\'});
    stored = stored + name;
  };
  // The answer is absolute only if the client's path was; a leading '/' comes back as a backslash.
  if (first == '\\' || first == '/') stored.Append(uint16_t{'\\'});
  const char* p = directory.Data() + root.Length();
  const char* end = directory.Data() + directory.Length();
  // Walks the part of the directory below the root. With root "/srv" and directory "/srv/Docs/Old"
  // the rest is "/Docs/Old": the empty piece before the first slash is skipped, then "Docs" and
  // "Old" are added, the last one ending at the end of the text.
  while (p < end) {
    const char* slash = static_cast<const char*>(std::memchr(p, '/', static_cast<size_t>(end - p)));
    if (slash == nullptr) slash = end;
    if (slash != p) {
      ZnUniString shortName;
      ZnUniString longName;
      // SetNames derives both names from the one on disk; only the long one goes into the path.
      ZnNameGen::SetNames(ZnCString(p, static_cast<uint32_t>(slash - p)), tree.FilenameConfig(), shortName, longName);
      add(longName);
    }
    p = slash + 1;
  }
  // The directory covers the parents only, so the entry's own name has to be added last.
  add(entry.name.longname);
  return stored;
}

// The standard levels answer no parameters, the others an EA error offset.
unsigned int AnswerQuery(ZnConnectionTree& tree, ZnSMBRequest& request, const ZnTrans2Common& common,
                         ZnSMBtrans2_queryfileinfo& record) {
  ZnTrans2Buffer parameters;
  ZnTrans2Buffer data;
  // The short circuits make the choice: for a standard level the left side is already true and no
  // parameters are written; for the others a failed append also skips the data. Either failure is
  // answered as out of memory.
  const bool appended =
      (record.Level() <= SMB_INFO_QUERY_ALL_EAS || parameters.AppendUint16(0)) && Append(data, record);
  if (!appended) {
    request.SetError(ZnSMBErr::ERRDOS_ERRnomem);
    return 1;
  }
  return Send(tree, request, common, parameters, data);
}

// Answers a set that succeeded. The offset of 0 points at no faulty extended attribute, and the
// data buffer stays empty because Send takes both.
unsigned int AnswerSet(ZnConnectionTree& tree, ZnSMBRequest& request, const ZnTrans2Common& common) {
  ZnSMBtrans2_setfileinforesp response;
  response.ea_error_offset(0);
  ZnTrans2Buffer parameters;
  ZnTrans2Buffer data;
  if (!Append(parameters, response)) {
    request.SetError(ZnSMBErr::ERRDOS_ERRnomem);
    return 1;
  }
  return Send(tree, request, common, parameters, data);
}

// Reads through local copies of the pointer and length, so the caller's buffer description stays
// as it was. A short block is not reported here; settrans2fileinfo refuses it through the record's
// IsValid.
ZnSMBtrans2_setfileinfo ReadSetRecord(ZnSMBRequest& request, unsigned short level, const SMB_DataBuffer<6>& data) {
  const unsigned char* cursor = data.data;
  unsigned int remaining = data.length;
  return ZnSMBtrans2_setfileinfo(cursor, remaining, level, request.EncPacket());
}

}  // namespace

// Fills the record for both the path query, which passes a null file, and the handle query. Fields
// of all levels are set and the record's level decides which are sent. It returns nothing: a
// failure is left as an error in the request, so callers must check GetError before they answer.
void ZnConnectionTree::fill_in_trans2_queryfileinfo(ZnSMBRequest& request, const ZnUniString& name,
                                                    ZnSMBtrans2_queryfileinfo& record, const ZnDirectoryEntry& entry,
                                                    const ZnCString& directory, ZnSMBFile* file, unsigned short level) {
  const ZnTimeZone& zone = Session().TimeZone();
  const unsigned int encoding = request.EncPacket();
  // For an open file the length comes from the handle, not from the directory entry.
  const uint64_t size = file != nullptr ? file->ShadowFileLength() : entry.filesize;
  // A shadow file's times are the ones its open keeps; any other file's
  // come from the entry, which the handle query has just read anew.
  const bool shadow = file != nullptr && file->IsShadow();
  const uint32_t created = entry.createtime;
  const uint32_t accessed = shadow ? file->EntryLastaccess() : entry.accesstime;
  const uint32_t written = shadow ? file->EntryLastmod() : entry.modtime;
  // The entry's allocation size is used only for a handle query and only if it is not 0. With 5000
  // bytes of data and 8192 allocated, a handle query reports 8192 and a path query 5000.
  const uint64_t allocation = file != nullptr && entry.allocsize != 0 ? entry.allocsize : size;

  // The date and time pairs are converted with the session's time zone, unlike the NT times below.
  record.creation_date(SMB_DATE_1980(created, zone));
  record.creation_time(SMB_TIME_1980(created, zone));
  record.access_date(SMB_DATE_1980(accessed, zone));
  record.access_time(SMB_TIME_1980(accessed, zone));
  record.modification_date(SMB_DATE_1980(written, zone));
  record.modification_time(SMB_TIME_1980(written, zone));
  // NT times are UTC.
  record.creation_dce(SMB_TIME_DCE::FromSeconds(created));
  record.access_dce(SMB_TIME_DCE::FromSeconds(accessed));
  record.modification_dce(SMB_TIME_DCE::FromSeconds(written));
  record.last_write_dce(SMB_TIME_DCE::FromSeconds(written));
  // These two fields take the sizes reduced by Saturate32; the size fields after them take the
  // 64-bit values as they are.
  record.data_size(ZnHandlerSupport::Saturate32(size));
  record.allocation_size(ZnHandlerSupport::Saturate32(allocation));
  record.allocation_info(allocation);
  record.file_size(size);
  record.alloc_size(allocation);
  record.number_of_links(entry.linkcount);
  // A path query has no position and answers 0. A negative position also becomes 0, since the cast
  // would turn it into a huge unsigned number.
  record.current_seek_offset(file != nullptr && entry.fileposition > 0 ? static_cast<uint64_t>(entry.fileposition) : 0);
  record.attribute(entry.attributes);
  // The EA-list levels answer an empty list, whose length counts itself;
  // the EA-information level gives the attributes' size, none.
  record.ea_list_size(level == SMB_INFO_QUERY_EAS_FROM_LIST || level == SMB_INFO_QUERY_ALL_EAS ? kEmptyEAList : 0);
  record.delete_pending(0);
  record.is_directory((entry.attributes & kDirectory) != 0 ? 1 : 0);
  record.access_mask((entry.attributes & kReadOnly) != 0 ? kReadOnlyAccess : kFullAccess);
  // The stream level names the file's one stream, its data.
  record.name(ZnInfoString(
      level == SMB_QUERY_FILE_STREAM_INFO ? ZnUniString(kDataStream) : StoredName(*this, name, directory, entry),
      encoding));
  // Measured on the name just stored, after its conversion to the client's encoding, so it must
  // follow the call that sets the name.
  record.filename_len(record.name().HowBig());
  record.alternate_name(ZnInfoString(entry.name.shortname, encoding));
  record.altname_len(record.alternate_name().HowBig());

  // The Unix fields. The last write time also stands in for the status change time.
  record.EndOfFile(size);
  record.LastStatusChange(SMB_TIME_DCE::FromSeconds(written));
  record.LastModificationTime(SMB_TIME_DCE::FromSeconds(written));
  record.LastAccessTime(SMB_TIME_DCE::FromSeconds(accessed));
  record.Uid(entry.owneruid);
  record.Gid(entry.ownergid);
  record.Type(UnixFileType(entry.unixmode));
  record.DevMajor(DeviceMajor(entry.devicenum));
  record.DevMinor(DeviceMinor(entry.devicenum));
  record.UniqueId(UniqueId(entry));
  record.Permissions(entry.unixmode);
  record.NumLinks(entry.linkcount);

  // The link is read for its own level alone; for the other levels an ordinary file would fail
  // here with an error the query does not deserve.
  if (level != SMB_QUERY_FILE_UNIX_LINK) return;
  // The path is built from the name on disk, not from the client's spelling, which may differ in
  // case or be the 8.3 form.
  ZnCString path = directory;
  path.Append('/');
  path.Append(entry.name.unixname);
  ZnCString target;
  if (!ReadLink(path, target)) {
    // errno has to be read straight after ReadLink, before another call can change it.
    request.SetError(LinkError(errno));
    return;
  }
  // The target is raw bytes in the file system's encoding; it becomes Unicode first and then the
  // client's encoding.
  const ZnUniString text =
      ZnUniString::CreateFrom(target.Data(), target.Length(), ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  record.LinkDest(ZnInfoString(text, encoding));
}

// Answers a query by path: check the level, switch to the user, find the entry, fill the record,
// send it. Each step that fails leaves through return 1 with no answer data built.
unsigned int ZnConnectionTree::smbtrans2qpathinfo(ZnSMBRequest& request, const ZnTrans2Common& common, SMB_UINT16 level,
                                                  const SMB_DataBuffer<0>& name) {
  if (!QueryLevelServed(level, Session().UnixExtensions())) {
    request.SetError(ZnSMBErr::ERRDOS_ERRunknownlevel);
    return 1;
  }
  const ZnUniString path = name.AsUniString(request);
  if (SetUserContext(request) != 0) return 1;
  // Owned here, so every return frees it; it must live until the record is filled, which uses its
  // path.
  std::unique_ptr<ZnDirectory> dir(AllocDir());
  if (dir == nullptr) {
    request.SetError(ZnSMBErr::ERRDOS_ERRnomem);
    return 1;
  }
  ZnDirectoryEntry entry;
  const uint32_t error = PathToDirAndEntry(path, dir.get(), entry);
  if (error != 0) {
    request.SetError(error);
    return 1;
  }
  ZnSMBtrans2_queryfileinfo record(level, request.EncPacket());
  fill_in_trans2_queryfileinfo(request, path, record, entry, dir->Path(), nullptr, level);
  // Catches a failed link read, for example the link level asked for a file that is no link.
  if (request.GetError() != 0) return 1;
  return AnswerQuery(*this, request, common, record);
}

// Answers a query by handle. It differs from the path query in its source: the entry comes from
// the open file, and passing the file on makes its length, times and position available to the
// record.
unsigned int ZnConnectionTree::smbtrans2qfileinfo(ZnSMBRequest& request, const ZnTrans2Common& common, SMB_UINT16 fid,
                                                  SMB_UINT16 level) {
  if (!QueryLevelServed(level, Session().UnixExtensions())) {
    request.SetError(ZnSMBErr::ERRDOS_ERRunknownlevel);
    return 1;
  }
  if (SetUserContext(request) != 0) return 1;
  ZnSMBFile* file = GetFile(request, fid);
  if (file == nullptr) return 1;
  const ZnDirectoryEntry entry = CurrentEntry(*file);
  ZnSMBtrans2_queryfileinfo record(level, request.EncPacket());
  // The name answered starts from the path kept with the open file, since the request carries only
  // a FID.
  fill_in_trans2_queryfileinfo(request, file->SMBPathName(), record, entry, file->DirectoryId(), file, level);
  if (request.GetError() != 0) return 1;
  return AnswerQuery(*this, request, common, record);
}

// Applies one information level to the entry of that name, for both set commands; file is null
// when the request came by path. Returns 0 or the error, which callers take as already stored in
// the request, so they add none. The tests on level, block and handle come before the user is
// switched or the disk is touched.
uint32_t ZnConnectionTree::settrans2fileinfo(ZnSMBRequest& request, const ZnUniString& name, unsigned short level,
                                             const ZnSMBtrans2_setfileinfo& record, const ZnSMBFile* file) {
  // Stores the error and hands it back, so a refusal is a single return statement.
  auto fail = [&request](uint32_t error) {
    request.SetError(error);
    return error;
  };
  if (!SetLevelServed(level)) return fail(ZnSMBErr::ERRDOS_ERRunknownlevel);
  // A block too short for its level is refused whole: its unread fields
  // would apply the record's defaults (a truncation to 0, the present time).
  if (!record.IsValid()) return fail(kInvalidParameter);

  ZnTimeVal access;
  ZnTimeVal write;
  ZnTimeVal creation;
  bool setTimes = false;
  bool setAttributes = false;
  bool setSize = false;
  bool setAllocation = false;
  bool setEAs = false;
  // Only decides what is to be changed; the changes themselves wait until the rights are checked
  // and the entry is found.
  switch (level) {
    case SMB_INFO_SET_EAS:
      // The share keeps no extended attributes; only an empty list is done.
      setEAs = record.ea_list_size() > 4;
      break;
    case SMB_INFO_STANDARD: {
      const ZnTimeZone& zone = Session().TimeZone();
      creation = ZnHandlerSupport::PairToGMT(record.creation_date(), record.creation_time(), zone);
      access = ZnHandlerSupport::PairToGMT(record.access_date(), record.access_time(), zone);
      write = ZnHandlerSupport::PairToGMT(record.modification_date(), record.modification_time(), zone);
      setTimes = true;
      setAttributes = true;
      break;
    }
    case SMB_SET_FILE_BASIC_INFO:
    case SMB_SET_FILE_BASIC_INFORMATION:
      // A time of 0 becomes an empty value, meaning no change. The record's last_write time is not
      // used; the write time comes from modification_dce.
      creation = FromDCE(record.creation_dce());
      access = FromDCE(record.access_dce());
      write = FromDCE(record.modification_dce());
      setTimes = true;
      setAttributes = true;
      break;
    case SMB_SET_FILE_END_OF_FILE_INFO: setSize = true; break;
    case SMB_SET_FILE_ALLOCATION_INFO: setAllocation = true; break;
    default: break;  // the disposition level changes nothing here
  }
  // A handle opened to read changes no times.
  if (setTimes && file != nullptr && !file->WritesAttributes()) return fail(ZnSMBErr::ERRDOS_ERRnoaccess);

  // The user's context must be in place before the rights check and the file operations that
  // follow.
  uint32_t error = SetUserContext(request);
  if (error != 0) return error;
  if (!Writable()) return fail(ZnSMBErr::ERRDOS_ERRnoaccess);
  // The write right is asked for whatever the level, so a delete disposition sent by handle needs
  // it in addition to the delete right.
  error = EnsureRight(request, ZnSMBRights::WriteFile);
  if (error != 0) return error;
  std::unique_ptr<ZnDirectory> dir(AllocDir());
  if (dir == nullptr) return fail(ZnSMBErr::ERRDOS_ERRnomem);
  ZnDirectoryEntry entry;
  // The entry is looked up by name even for a handle request, so a path that no longer resolves
  // fails here.
  error = PathToDirAndEntry(name, dir.get(), entry);
  // From here each step runs only while error is 0, so the first failure ends the chain. Steps
  // already done are not undone: times set by Touch stay if Chmod then fails. As the lookup comes
  // first, a bad path is reported ahead of unsupported attributes.
  if (error == 0 && setEAs) error = kEAsNotSupported;
  if (error == 0 && setTimes) error = Touch(request, dir->Path(), entry, access, write, creation);
  const SMB_FILEATTRIBUTE attributes = record.attribute();
  // A low byte of 0 leaves the attributes alone, so a client can change the times without clearing
  // them: 0x00 skips Chmod, 0x01 calls it.
  if (error == 0 && setAttributes && (attributes & 0xFF) != 0) error = Chmod(request, dir->Path(), entry, attributes);
  if (error == 0 && setSize) error = Truncate(request, dir->Path(), entry, record.file_size());
  // Space is not reserved ahead, but an allocation below the end of the file
  // cuts the file there, as clients expect.
  if (error == 0 && setAllocation && record.allocation() < uint64_t{entry.filesize}) {
    // With a file of 10000 bytes, an allocation of 4096 cuts it to 4096, while 16384 changes
    // nothing.
    error = Truncate(request, dir->Path(), entry, record.allocation());
  }
  if (error != 0) return fail(error);
  return 0;
}

unsigned int ZnConnectionTree::smbtrans2setpathinfo(ZnSMBRequest& request, const ZnTrans2Common& common,
                                                    SMB_UINT16 level, const SMB_DataBuffer<0>& name,
                                                    const SMB_DataBuffer<6>& data) {
  const ZnSMBtrans2_setfileinfo record = ReadSetRecord(request, level, data);
  // No file is passed, so the test for a handle that may write attributes does not apply.
  if (settrans2fileinfo(request, name.AsUniString(request), level, record) != 0) return 1;
  return AnswerSet(*this, request, common);
}

// Sets information by handle. It checks what the open itself allows, then leaves the change to
// settrans2fileinfo; only the delete disposition is carried out here, on the open file.
unsigned int ZnConnectionTree::smbtrans2setfileinfo(ZnSMBRequest& request, const ZnTrans2Common& common, SMB_UINT16 fid,
                                                    SMB_UINT16 level, SMB_IOFLAG, const SMB_DataBuffer<6>& data) {
  if (SetUserContext(request) != 0) return 1;
  ZnSMBFile* file = GetFile(request, fid);
  if (file == nullptr) return 1;
  const ZnSMBtrans2_setfileinfo record = ReadSetRecord(request, level, data);
  const bool disposition = level == SMB_SET_FILE_DISPOSITION_INFO;
  // A disposition block that is too short skips these checks and also the handle test below, but
  // settrans2fileinfo then refuses it, so it cannot reach MarkDeleteOnClose.
  if (disposition && record.IsValid()) {
    // Delete on close takes a writable share, the delete right and an open
    // that asked for DELETE.
    if (!Writable()) {
      request.SetError(ZnSMBErr::ERRDOS_ERRnoaccess);
      return 1;
    }
    if (EnsureRight(request, ZnSMBRights::DeleteFile) != 0) return 1;
    // The share right alone is not enough: the access asked for when this handle was opened must
    // include DELETE.
    if ((file->DesiredAccess() & kDeleteAccess) == 0) {
      request.SetError(ZnSMBErr::ERRDOS_ERRnoaccess);
      return 1;
    }
  } else if (!disposition && !file->IsWritable()) {
    // The other levels need a handle opened for writing.
    request.SetError(ZnSMBErr::ERRDOS_ERRnoaccess);
    return 1;
  }
  if (settrans2fileinfo(request, file->SMBPathName(), level, record, file) != 0) return 1;
  // Comes after settrans2fileinfo so that its checks pass first. Any nonzero byte asks for
  // deletion, and 0 passes false.
  if (disposition) file->MarkDeleteOnClose(request, record.disposition() != 0);
  return AnswerSet(*this, request, common);
}
