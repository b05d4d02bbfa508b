// CREATE_DIRECTORY, DELETE_DIRECTORY, DELETE, RENAME, CHECK_DIRECTORY, the
// attribute queries and settings, QUERY_INFORMATION_DISK and the core search.

#include <cstring>
#include <memory>

#include "foundation/ZnEndian.h"
#include "foundation/ZnSysEncoding.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnHandlerSupport.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

using namespace ZnHandlerSupport;

namespace {

// The result each handler here returns, for success and failure alike. The caller learns the
// outcome from the error stored in the request, so a path that returns kDone without writing a
// reply must have left the right error there.
constexpr unsigned int kDone = 1;

constexpr uint16_t kReadOnly = 0x01;
constexpr uint16_t kHidden = 0x02;
constexpr uint16_t kSystem = 0x04;
constexpr uint16_t kVolume = 0x08;
constexpr uint16_t kDirectory = 0x10;

// Compared with the request's command at the end of CoreSearch, which is the one place where
// FIND_UNIQUE is treated differently from the other searches.
constexpr uint8_t kFindUnique = 0x83;
// Layout of the key: byte 0 flags and reserved bits, 1 to 11 name filler, 12 the server's search
// id, 13 to 16 the position, 17 to 20 the client's own bytes.
constexpr uint32_t kResumeKeySize = 21;
// The key (21), attributes (1), time (2), date (2), size (4) and name field (13) add up to 43.
// WriteSearchEntry uses these offsets directly, so a change here must be matched there.
constexpr uint32_t kEntrySize = 43;
constexpr uint32_t kNameField = 13;

// Also the normal way out for handlers without reply data: they pass whatever error they hold, and
// 0 then reports success.
unsigned int Fail(ZnSMBRequest& request, uint32_t error) {
  request.SetError(error);
  return kDone;
}

// A directory object of the tree for this request's searches; ERRDOS/ERRnomem
// is set when none can be made.
std::unique_ptr<ZnDirectory> NewDirectory(ZnConnectionTree& tree, ZnSMBRequest& request) {
  std::unique_ptr<ZnDirectory> dir(tree.AllocDir());
  if (dir == nullptr) {
    request.SetError(ZnSMBErr::ERRDOS_ERRnomem);
    return dir;
  }
  // The owner ties the search to session, tree and user. smbfclose sets the same triple before it
  // resumes a search by key, so the two must stay alike.
  dir->SetOwner(ZnDirectory::Owner{&tree.Session(), tree.Tid(), request.Uid()});
  return dir;
}

// A name that resolves to the share's root directory itself.
bool IsRoot(const ZnUniString& path) {
  ZnDList<ZnUniString> components(4);
  ZnConnectionTree::Components(path, components);
  return components.Length() == 0;
}

// Gives the final component of a path, or an empty string for the root, where the list has no last
// member and Member yields null.
ZnUniString LastComponent(const ZnUniString& path) {
  ZnDList<ZnUniString> components(4);
  ZnConnectionTree::Components(path, components);
  const ZnUniString* last = Member(components.Length() - 1, components);
  return last != nullptr ? *last : ZnUniString();
}

// An 8.3 name in the client's 8-bit encoding, cut at a character boundary
// to the 12 bytes the name field holds.
ZnByteBuffer ShortNameBytes(ZnUniString name, unsigned int encoding) {
  ZnByteBuffer bytes = name.AsEncoding(encoding, 0);
  // Whole characters are dropped and the name is encoded again, since cutting the bytes could
  // split a multibyte character. The length test on the name ends the loop even if an empty name
  // still encoded to something.
  while (bytes.Length() > kNameField - 1 && name.Length() != 0) {
    name.Truncate(name.Length() - 1);
    bytes = name.AsEncoding(encoding, 0);
  }
  return bytes;
}

// One 43-byte entry of the core search reply.
void WriteSearchEntry(unsigned char* out, const unsigned char* keyTemplate, uint32_t position, uint8_t attributes,
                      uint32_t writeTime, uint32_t size, const ZnByteBuffer& name, const ZnTimeZone& zone) {
  // The whole key is copied first and the position is then written over bytes 13 to 16, so each
  // entry carries a key that resumes the search from that entry.
  std::memcpy(out, keyTemplate, kResumeKeySize);
  ZnStore(out + 13, uint32_t{position});
  out[21] = attributes;
  ZnStore(out + 22, uint16_t{SMB_TIME_1980(writeTime, zone).Value()});
  ZnStore(out + 24, uint16_t{SMB_DATE_1980(writeTime, zone).Value()});
  ZnStore(out + 26, uint32_t{size});
  // Clearing all 13 bytes first pads short names and leaves a terminating zero after a 12-byte
  // one. The copy below has no bound of its own: callers must pass names cut by ShortNameBytes.
  std::memset(out + 30, 0, kNameField);
  if (name.Length() != 0) std::memcpy(out + 30, name.Data(), name.Length());
}

// SEARCH, FIND and FIND_UNIQUE.
unsigned int CoreSearch(ZnConnectionTree& tree, ZnSMBRequest& request, SMB_UINT16 maxCount,
                        SMB_FILEATTRIBUTE searchAttributes, const SMB_DataBuffer<4>& name,
                        const SMB_DataBuffer<5>& resumeKey) {
  // Neither call's failure is given an error here; both take the request and are relied on to have
  // recorded one.
  if (tree.SetUserContext(request) != 0 || tree.EnsureRight(request, ZnSMBRights::SearchDirectory) != 0) {
    return kDone;
  }
  std::unique_ptr<ZnDirectory> dir = NewDirectory(tree, request);
  if (dir == nullptr) return kDone;
  // These settings come before PathToDirWithSearch and StartSearch, so that the search runs under
  // them from its beginning.
  dir->SetSearchAttributes(searchAttributes);
  dir->SetShortNamesOnly(true);
  dir->SetFilterByAttributes(true);
  uint32_t error = tree.PathToDirWithSearch(name.AsUniString(request), dir.get());
  if (error != 0) return Fail(request, error);

  unsigned char key[kResumeKeySize] = {};
  // A key shorter than 21 bytes, including none at all, means a new search. A longer one is read
  // for its first 21 bytes and continues an earlier search.
  const bool first = resumeKey.length < kResumeKeySize;
  if (!first) std::memcpy(key, resumeKey.data, kResumeKeySize);
  // Resume is given the three parts the server put into the key: the search id, the position of
  // the last entry the client names, and the low seven bits of byte 0.
  error = first ? dir->StartSearch() : dir->Resume(key[12], ZnLoad<uint32_t>(key + 13), key[0] & 0x7F);
  if (error != 0) return Fail(request, error);

  // No more entries than the client's buffer takes.
  const uint32_t start = request.HasReply() ? request.HowBig() : ZnSMBRequest::kHeaderSize;
  // Bytes used before the first entry: what precedes this block, the word count (1), one word (2),
  // the byte count (2) and the data header (3).
  const uint32_t fixed = start + 1 + 2 + 2 + 3;
  const uint32_t buffer = tree.Session().ClientMaxBuffer();
  // The comparison guards the unsigned subtraction, which would wrap for a tiny buffer. With start
  // 32 and a buffer of 1024, fixed is 40 and 984 / 43 gives 22 entries; a client asking for 10
  // gets at most 10.
  const uint32_t fits = buffer > fixed ? (buffer - fixed) / kEntrySize : 0;
  const uint32_t wanted = maxCount < fits ? uint32_t{maxCount} : fits;

  ZnReplyBlock reply(request, 1, 3 + kEntrySize * wanted);
  if (!reply.Ok()) {
    // The search has already been started or resumed, so it is ended here before the early return.
    dir->CheckEndResume(false);
    return kDone;
  }
  // From here the key is the template for the entries. Bytes 17 to 20 are left alone, so a
  // continuing client gets back the values it sent, and a new search gets zeros.
  key[12] = static_cast<unsigned char>(dir->ServerID());
  // The top bit stays as the client sent it; the low seven bits carry the directory's reserved
  // value, which comes back through Resume on the next request.
  key[0] = static_cast<unsigned char>((key[0] & 0x80) | (dir->Reserved() & 0x7F));
  std::memset(key + 1, '?', 11);
  std::memset(key + 13, 0, 4);

  const ZnTimeZone& zone = tree.Session().TimeZone();
  const unsigned int encoding = tree.Session().ClientEncoding();
  // With bit 0 of Flags2 clear, short names are sent in upper case. The volume label's short name
  // does not pass through this step.
  const bool upper = (request.Flags2() & 0x0001) == 0;
  unsigned char* out = reply.Bytes() + 3;
  uint32_t count = 0;
  uint32_t ended = 0;
  // The label belongs to the first request of a search, so continuing with a key does not list it
  // a second time.
  bool label = first && (searchAttributes & kVolume) != 0;
  while (count < wanted) {
    if (label) {
      label = false;
      const ZnUniString volume = tree.VolumeLabel();
      if (ZnDirectory::WildcardMatchW311(dir->ShortSearchName(), volume)) {
        // The label goes through the same name generator as files do, which takes file system
        // bytes, hence the conversion before SetNames.
        const ZnByteBuffer raw = volume.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
        ZnUniString shortName;
        ZnUniString longName;
        ZnNameGen::SetNames(ZnCString(raw.Data(), raw.Length()), tree.FilenameConfig(), shortName, longName);
        ZnTimeVal now;
        now.now();
        WriteSearchEntry(out + kEntrySize * count, key, 0, kVolume, now.Seconds(), 0,
                         ShortNameBytes(shortName, encoding), zone);
        ++count;
        // A search for the label alone ends with it; with other attribute bits set, directory
        // entries follow in the same reply.
        if (searchAttributes == kVolume) break;
      }
      continue;
    }
    ZnDirectoryEntry entry;
    ended = dir->Next(entry);
    // Any nonzero result ends the listing. Entries already written are still sent, and the reason
    // matters below only if there are none.
    if (ended != 0) break;
    const ZnUniString shortName = upper ? entry.name.shortname.Uppered() : entry.name.shortname;
    WriteSearchEntry(out + kEntrySize * count, key, entry.position, static_cast<uint8_t>(entry.attributes),
                     entry.modtime, Saturate32(entry.filesize), ShortNameBytes(shortName, encoding), zone);
    ++count;
  }
  // The count and length are known only now. The block was reserved for the wanted number of
  // entries, and Finish cuts it to those written: 3 entries make 3 + 129 = 132 bytes.
  reply.Word(0, static_cast<uint16_t>(count));
  unsigned char* bytes = reply.Bytes();
  bytes[0] = 5;
  ZnStore(bytes + 1, static_cast<uint16_t>(kEntrySize * count));
  reply.Finish(3 + kEntrySize * count);
  // An empty result is an error for a new search, but a continued one that finds nothing more
  // succeeds with a count of 0. ERRnofids is passed on in both cases.
  if (count == 0 && ended == ZnSMBErr::ERRDOS_ERRnofids) {
    request.SetError(ended);
  } else if (count == 0 && first) {
    request.SetError(ZnSMBErr::ERRDOS_ERRnofiles);
  }
  // The argument is true when the reply succeeded and the command may be continued. It must be
  // worked out after the error has been settled just above.
  dir->CheckEndResume(request.GetError() == 0 && request.Command() != kFindUnique);
  return kDone;
}

}  // namespace

unsigned int ZnConnectionTree::smbmkdir(ZnSMBRequest& request, const SMB_DataBuffer<4>& name) {
  return _smbmkdir(request, name.AsUniString(request));
}

// Takes the name already decoded, so it can be used without an SMB data buffer. The tree must be
// writable before user context and rights are looked at.
unsigned int ZnConnectionTree::_smbmkdir(ZnSMBRequest& request, const ZnUniString& name) {
  if (!Writable()) return Fail(request, ZnSMBErr::ERRDOS_ERRnoaccess);
  if (SetUserContext(request) != 0 || EnsureRight(request, ZnSMBRights::MakeDirectory) != 0) return kDone;
  std::unique_ptr<ZnDirectory> dir = NewDirectory(*this, request);
  if (dir == nullptr) return kDone;
  ZnDirectoryEntry entry;
  // Success of this lookup means the name is taken, whether by a file or a directory. Any failure
  // falls through to PathToDirAndName, which reports real path errors itself.
  if (PathToDirAndEntry(name, dir.get(), entry) == 0) return Fail(request, ZnSMBErr::ERRDOS_ERRfilexists);
  ZnUniString last;
  uint32_t error = PathToDirAndName(name, dir.get(), last);
  if (error == 0) error = MakeDirectory(request, dir->Path(), last);
  return Fail(request, error);
}

unsigned int ZnConnectionTree::smbrmdir(ZnSMBRequest& request, const SMB_DataBuffer<4>& name) {
  const ZnUniString path = name.AsUniString(request);
  // The root is refused before any lookup, with the same answer as a read-only tree.
  if (IsRoot(path) || !Writable()) return Fail(request, ZnSMBErr::ERRDOS_ERRnoaccess);
  if (SetUserContext(request) != 0 || EnsureRight(request, ZnSMBRights::RemoveDirectory) != 0) return kDone;
  std::unique_ptr<ZnDirectory> dir = NewDirectory(*this, request);
  if (dir == nullptr) return kDone;
  ZnDirectoryEntry entry;
  uint32_t error = PathToDirAndEntry(path, dir.get(), entry);
  // A plain file must not be removed through this command, so the entry's directory bit is checked
  // before DeletePathname is reached.
  if (error == 0 && (entry.attributes & kDirectory) == 0) error = ZnSMBErr::ERRDOS_ERRnoaccess;
  if (error == 0) {
    error = DeletePathname(request, dir->Path(), entry);
    // ERRfilexists from the deletion would make little sense as an answer to a removal, so the
    // client is told ERRnoaccess instead.
    if (error == ZnSMBErr::ERRDOS_ERRfilexists) error = ZnSMBErr::ERRDOS_ERRnoaccess;
  }
  return Fail(request, error);
}

// Works in two ways: a plain name is resolved to one entry and deleted, while a pattern walks the
// directory and deletes each match until the entries end or one fails.
unsigned int ZnConnectionTree::smbunlink(ZnSMBRequest& request, SMB_FILEATTRIBUTE searchAttributes,
                                         const SMB_DataBuffer<4>& name) {
  const ZnUniString path = name.AsUniString(request);
  if (IsRoot(path) || !Writable()) return Fail(request, ZnSMBErr::ERRDOS_ERRnoaccess);
  if (SetUserContext(request) != 0 || EnsureRight(request, ZnSMBRights::DeleteFile) != 0) return kDone;
  std::unique_ptr<ZnDirectory> dir = NewDirectory(*this, request);
  if (dir == nullptr) return kDone;
  dir->SetSearchAttributes(searchAttributes);
  dir->SetShortNamesOnly(false);
  // Hidden and system files go only when the client asked for them.
  dir->SetFilterByAttributes(true);
  uint32_t error = PathToDirWithSearch(path, dir.get());
  if (error != 0) return Fail(request, error);

  if (!dir->HasWildcards()) {
    ZnDirectoryEntry entry;
    error = PathToDirAndEntry(path, dir.get(), entry);
    // For a single name a directory or read-only file is an error. The pattern walk below differs:
    // it passes over directories and stops at read-only files.
    if (error == 0 && (entry.attributes & (kDirectory | kReadOnly)) != 0) error = ZnSMBErr::ERRDOS_ERRnoaccess;
    if (error == 0) error = DeletePathname(request, dir->Path(), entry);
    return Fail(request, error);
  }

  // If the search cannot start, the loop is skipped and its error is returned, still after
  // CheckEndResume.
  error = dir->StartSearch();
  uint32_t deleted = 0;
  while (error == 0) {
    ZnDirectoryEntry entry;
    const uint32_t next = dir->Next(entry);
    // Kept apart from the ordinary end of the walk, so it is reported even when files have already
    // been deleted.
    if (next == ZnSMBErr::ERRDOS_ERRnofids) {
      error = next;
      break;
    }
    if (next != 0) {
      // The walk has run out: success if at least one file went, otherwise ERRbadfile because the
      // pattern matched nothing that could be deleted.
      error = deleted != 0 ? 0 : ZnSMBErr::ERRDOS_ERRbadfile;
      break;
    }
    if ((entry.attributes & kDirectory) != 0) continue;
    // Skips files with a hidden or system bit the client did not name. Attributes 0x06 with search
    // attributes 0x02 leave 0x04, so that file stays.
    if ((entry.attributes & (kHidden | kSystem) & ~searchAttributes) != 0) continue;
    if ((entry.attributes & kReadOnly) != 0) {
      // Files deleted before this one stay deleted; the client sees just the error.
      error = ZnSMBErr::ERRDOS_ERRnoaccess;
      break;
    }
    error = DeletePathname(request, dir->Path(), entry);
    if (error == 0) ++deleted;
  }
  dir->CheckEndResume(false);
  return Fail(request, error);
}

// Both names are resolved before anything changes. The right to check depends on the old entry's
// type, so EnsureRight comes after the lookups and not at the top as in the other handlers.
unsigned int ZnConnectionTree::smbmv(ZnSMBRequest& request, SMB_FILEATTRIBUTE, const SMB_DataBuffer<4>& oldName,
                                     const SMB_DataBuffer<4>& newName) {
  const ZnUniString oldPath = oldName.AsUniString(request);
  const ZnUniString newPath = newName.AsUniString(request);
  if (!Writable()) return Fail(request, ZnSMBErr::ERRDOS_ERRnoaccess);
  if (SetUserContext(request) != 0) return kDone;
  if (IsRoot(oldPath) || IsRoot(newPath)) return Fail(request, ZnSMBErr::ERRDOS_ERRnoaccess);
  std::unique_ptr<ZnDirectory> oldDir = NewDirectory(*this, request);
  if (oldDir == nullptr) return kDone;
  std::unique_ptr<ZnDirectory> newDir = NewDirectory(*this, request);
  if (newDir == nullptr) return kDone;

  ZnDirectoryEntry oldEntry;
  uint32_t error = PathToDirAndEntry(oldPath, oldDir.get(), oldEntry);
  if (error != 0) return Fail(request, error);
  ZnDirectoryEntry newEntry;
  error = PathToDirAndEntry(newPath, newDir.get(), newEntry);
  if (error == 0) {
    // An existing target is only the same name in another case, and the
    // same file: another whose name differs only in case stays.
    const bool sameDirectory = oldDir->Path() == newDir->Path();
    // All three conditions must hold for an existing target to pass: same directory, same name
    // apart from case, same name on disk. Renaming "readme.txt" to "README.TXT" passes when both
    // resolve to one file; if both exist separately, the answer is ERRfilexists.
    if (!sameDirectory || !LastComponent(oldPath).MatchCaseless(LastComponent(newPath)) ||
        !(newEntry.name.unixname == oldEntry.name.unixname)) {
      return Fail(request, ZnSMBErr::ERRDOS_ERRfilexists);
    }
  } else if (error != ZnSMBErr::ERRDOS_ERRbadfile) {
    return Fail(request, error);
  }
  const ZnSMBRights::rights right =
      (oldEntry.attributes & kDirectory) != 0 ? ZnSMBRights::RenameDirectory : ZnSMBRights::RenameFile;
  if (EnsureRight(request, right) != 0) return kDone;
  ZnUniString last;
  // The lookup above was for an existing entry; this one splits the new path into its directory
  // and the final name as the client spelled it, which a case-only rename depends on.
  error = PathToDirAndName(newPath, newDir.get(), last);
  if (error == 0) error = Rename(request, oldDir->Path(), oldEntry, newDir->Path(), last);
  return Fail(request, error);
}

unsigned int ZnConnectionTree::smbchkpath(ZnSMBRequest& request, const SMB_DataBuffer<4>& name) {
  const ZnUniString path = name.AsUniString(request);
  if (SetUserContext(request) != 0) return kDone;
  std::unique_ptr<ZnDirectory> dir = NewDirectory(*this, request);
  if (dir == nullptr) return kDone;
  const uint32_t error = PathToDir(path, dir.get());
  // A missing directory counts as a bad path for this command. Other errors, and 0 for success,
  // pass through unchanged.
  return Fail(request, error == ZnSMBErr::ERRDOS_ERRbadfile ? ZnSMBErr::ERRDOS_ERRbadpath : error);
}

unsigned int ZnConnectionTree::smbgetatr(ZnSMBRequest& request, const SMB_DataBuffer<4>& name) {
  const ZnUniString path = name.AsUniString(request);
  if (SetUserContext(request) != 0) return kDone;
  std::unique_ptr<ZnDirectory> dir = NewDirectory(*this, request);
  if (dir == nullptr) return kDone;
  ZnDirectoryEntry entry;
  const uint32_t error = PathToDirAndEntry(path, dir.get(), entry);
  if (error != 0) return Fail(request, error);
  ZnReplyBlock reply(request, 10, 0);
  // The low attribute byte takes word 0, the local time words 1 and 2, and the size words 3 and 4.
  // The other five of the ten words are not assigned here.
  reply.Word(0, entry.attributes & 0xFF);
  reply.DWord(1, GMTToLocal(entry.modtime, Session().TimeZone()));
  reply.DWord(3, Saturate32(entry.filesize));
  reply.Finish(0);
  return kDone;
}

unsigned int ZnConnectionTree::smbsetatr(ZnSMBRequest& request, SMB_FILEATTRIBUTE attributes,
                                         SMB_TIME_1970 lastWriteTime, const SMB_DataBuffer<4>& name) {
  const ZnUniString path = name.AsUniString(request);
  if (SetUserContext(request) != 0) return kDone;
  if (!Writable()) return Fail(request, ZnSMBErr::ERRDOS_ERRnoaccess);
  if (EnsureRight(request, ZnSMBRights::WriteFile) != 0) return kDone;
  if (IsRoot(path)) return Fail(request, ZnSMBErr::ERRDOS_ERRnoaccess);
  std::unique_ptr<ZnDirectory> dir = NewDirectory(*this, request);
  if (dir == nullptr) return kDone;
  ZnDirectoryEntry entry;
  uint32_t error = PathToDirAndEntry(path, dir.get(), entry);
  if (error != 0) return Fail(request, error);
  // Attributes are changed first and the time after, so if Touch fails, the new attributes remain
  // although the client gets an error.
  error = Chmod(request, dir->Path(), entry, attributes);
  // 0 and 0xFFFFFFFF both mean that the client leaves the write time alone. The zero access and
  // creation values passed to Touch stand for times this request does not set.
  if (error == 0 && lastWriteTime != 0 && lastWriteTime != 0xFFFFFFFF) {
    const ZnTimeVal write(LocalToGMT(lastWriteTime, Session().TimeZone()), 0);
    error = Touch(request, dir->Path(), entry, ZnTimeVal(0, 0), write, ZnTimeVal(0, 0));
  }
  return Fail(request, error);
}

unsigned int ZnConnectionTree::smbgetattre(ZnSMBRequest& request, SMB_UINT16 fid) {
  if (SetUserContext(request) != 0) return kDone;
  ZnSMBFile* file = GetFile(request, fid);
  if (file == nullptr) return kDone;
  const ZnTimeZone& zone = Session().TimeZone();
  // The file as it is now, as the trans2 handle query answers; a shadow
  // file's times are the ones its open keeps.
  const ZnDirectoryEntry entry = CurrentEntry(*file);
  const bool shadow = file->IsShadow();
  const uint32_t accessed = shadow ? file->EntryLastaccess() : entry.accesstime;
  const uint32_t written = shadow ? file->EntryLastmod() : entry.modtime;
  const uint64_t size = file->EntryLength();
  // Where the entry has no allocation size, the file's length is reported in its place.
  const uint64_t allocation = entry.allocsize != 0 ? entry.allocsize : size;
  ZnReplyBlock reply(request, 11, 0);
  // Each pair is sent date first, then time, the reverse of the order in a search entry. The pairs
  // are creation, access and write.
  reply.Word(0, SMB_DATE_1980(entry.createtime, zone).Value());
  reply.Word(1, SMB_TIME_1980(entry.createtime, zone).Value());
  reply.Word(2, SMB_DATE_1980(accessed, zone).Value());
  reply.Word(3, SMB_TIME_1980(accessed, zone).Value());
  reply.Word(4, SMB_DATE_1980(written, zone).Value());
  reply.Word(5, SMB_TIME_1980(written, zone).Value());
  reply.DWord(6, Saturate32(size));
  reply.DWord(8, Saturate32(allocation));
  reply.Word(10, entry.attributes & 0xFF);
  reply.Finish(0);
  return kDone;
}

// Works on an open file, but sets the times through its path: the FID gives the SMB path, which is
// resolved again to the directory and entry that Touch needs.
unsigned int ZnConnectionTree::smbsetattre(ZnSMBRequest& request, SMB_UINT16 fid, SMB_DATE_1980 creationDate,
                                           SMB_TIME_1980 creationTime, SMB_DATE_1980 accessDate,
                                           SMB_TIME_1980 accessTime, SMB_DATE_1980 writeDate, SMB_TIME_1980 writeTime) {
  if (SetUserContext(request) != 0) return kDone;
  if (!Writable()) return Fail(request, ZnSMBErr::ERRDOS_ERRnoaccess);
  ZnSMBFile* file = GetFile(request, fid);
  if (file == nullptr) return kDone;
  if (EnsureRight(request, ZnSMBRights::WriteFile) != 0) return kDone;
  if (IsRoot(file->SMBPathName())) return Fail(request, ZnSMBErr::ERRDOS_ERRnoaccess);
  std::unique_ptr<ZnDirectory> dir = NewDirectory(*this, request);
  if (dir == nullptr) return kDone;
  ZnDirectoryEntry entry;
  const uint32_t error = PathToDirAndEntry(file->SMBPathName(), dir.get(), entry);
  if (error != 0) return Fail(request, error);
  const ZnTimeZone& zone = Session().TimeZone();
  const ZnTimeVal creation = PairToGMT(creationDate, creationTime, zone);
  const ZnTimeVal access = PairToGMT(accessDate, accessTime, zone);
  const ZnTimeVal write = PairToGMT(writeDate, writeTime, zone);
  // Touch takes access, write, creation, while the request lists creation first. Keep this order
  // when editing, since the three values have the same type and the compiler would not notice a
  // swap.
  return Fail(request, Touch(request, dir->Path(), entry, access, write, creation));
}

unsigned int ZnConnectionTree::smbdskattr(ZnSMBRequest& request) {
  if (SetUserContext(request) != 0) return kDone;
  VolumeInfo info;
  ZnTimeVal now;
  now.now();
  // The creation time is filled with the present before GetVolumeInfo runs, so the structure holds
  // a usable value if that call leaves it untouched.
  info.creationSeconds = now.Seconds();
  info.creationMicroseconds = now.Micro();
  const uint32_t error = GetVolumeInfo(request, info);
  if (error != 0) return Fail(request, error);
  ZnReplyBlock reply(request, 5, 0);
  // The reply has 16-bit fields, so the variants of the unit counts named small are used and still
  // passed through Saturate16. The fifth word is not assigned.
  reply.Word(0, Saturate16(info.totalUnitsSmall));
  reply.Word(1, Saturate16(info.blocksPerUnitSmall));
  reply.Word(2, Saturate16(info.blockSize));
  reply.Word(3, Saturate16(info.freeUnitsSmall));
  reply.Finish(0);
  return kDone;
}

unsigned int ZnConnectionTree::smbsearch(ZnSMBRequest& request, SMB_UINT16 maxCount, SMB_FILEATTRIBUTE searchAttributes,
                                         const SMB_DataBuffer<4>& name, const SMB_DataBuffer<5>& resumeKey) {
  return CoreSearch(*this, request, maxCount, searchAttributes, name, resumeKey);
}

// The argument order differs from smbsearch, following this command's own signature; the call
// below rearranges it.
unsigned int ZnConnectionTree::smbffirst(ZnSMBRequest& request, const SMB_DataBuffer<4>& name,
                                         SMB_FILEATTRIBUTE searchAttributes, SMB_UINT16 maxCount,
                                         const SMB_DataBuffer<5>& resumeKey) {
  return smbsearch(request, maxCount, searchAttributes, name, resumeKey);
}

// Runs the same search as smbffirst. The difference comes from the command code, which makes
// CoreSearch end the search after this one reply.
unsigned int ZnConnectionTree::smbfunique(ZnSMBRequest& request, const SMB_DataBuffer<4>& name,
                                          SMB_FILEATTRIBUTE searchAttributes, SMB_UINT16 maxCount,
                                          const SMB_DataBuffer<5>& resumeKey) {
  return smbsearch(request, maxCount, searchAttributes, name, resumeKey);
}

unsigned int ZnConnectionTree::smbfclose(ZnSMBRequest& request, const SMB_DataBuffer<4>&, SMB_FILEATTRIBUTE, SMB_UINT16,
                                         const SMB_DataBuffer<5>& resumeKey) {
  if (SetUserContext(request) != 0) return kDone;
  // From here on the answer is success, even when the key matches no search or no directory object
  // can be made.
  request.SetError(0);
  unsigned char key[kResumeKeySize] = {};
  if (resumeKey.length >= kResumeKeySize) std::memcpy(key, resumeKey.data, kResumeKeySize);
  // Allocated directly rather than through NewDirectory, which would put ERRnomem into the request
  // and turn the close into a failure.
  std::unique_ptr<ZnDirectory> dir(AllocDir());
  if (dir == nullptr) return kDone;
  dir->SetOwner(ZnDirectory::Owner{&Session(), Tid(), request.Uid()});
  dir->SetShortNamesOnly(true);  // the key names a core search
  if (dir->Resume(key[12], ZnLoad<uint32_t>(key + 13), 0) == 0) dir->CheckEndResume(false);
  return kDone;
}
