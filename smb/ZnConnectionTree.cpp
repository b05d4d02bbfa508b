/*
 * Resolves client paths to Unix directories beneath one share's root, finds the share's open files
 * by FID, and supplies default answers for operations a share kind may override. A path is first
 * split and checked by SafeComponents. WalkDirectories then moves a ZnDirectory down from
 * rootDirName_, and the PathTo methods differ in what they do with the last component. The
 * caller's ZnDirectory carries the result: after success its path is the directory reached. Name
 * settings are read from the configuration once, during construction, under a prefix built from
 * the share name.
 */
#include "smb/ZnConnectionTree.h"

#include <cerrno>
#include <vector>

#include "config/ZnSMBConfig.h"
#include "foundation/ZnWildcard.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

namespace {

// What SearchFrom gives when nothing matches. MatchWildcardOption also passes it to SubString as a
// length, meaning everything up to the end.
constexpr uint32_t kNotFound = 0xFFFFFFFF;
// The directory flag of the SMB file attributes, tested on entries to tell whether a walk may go
// through them.
constexpr uint16_t kDirectoryBit = 0x10;

const ZnUniString& Dot() {
  static const ZnUniString dot(".");
  return dot;
}

const ZnUniString& DotDot() {
  static const ZnUniString dotdot("..");
  return dotdot;
}

bool HasNul(const ZnUniString& text) { return text.SearchFrom(0, static_cast<uint16_t>(0)) != kNotFound; }

// ERRDOS/ERRinvalidname.
constexpr uint32_t kInvalidName = ZnSMBErr::Value(ZnSMBErr::ERRDOS, 123);

// Characters no name holds (the control characters and the reserved
// punctuation); the wildcards among them may stand in a pattern.
bool InvalidInName(uint16_t c, bool pattern) {
  if (c < 0x20) return true;
  // Neither slash is listed because Components has already split the path at both, so a piece
  // cannot contain one.
  switch (c) {
    case '|':
    case ':': return true;
    case '?':
    case '*':
    case '<':
    case '>':
    case '"': return !pattern;
    default: return false;
  }
}

bool HasInvalid(const ZnUniString& text, bool pattern) {
  for (uint32_t i = 0; i < text.Length(); ++i) {
    if (InvalidInName(text.CharAt(i), pattern)) return true;
  }
  return false;
}

// Trailing dots are no part of a name, on create as on lookup ("a." is "a");
// a name of dots only keeps them.
void DropTrailingDots(ZnUniString& name) {
  uint32_t end = name.Length();
  while (end > 0 && name.CharAt(end - 1) == '.') --end;
  // An end of 0 means the name was all dots and stays as it is: "a.." is cut to "a", while "..."
  // is left alone.
  if (end != 0 && end != name.Length()) name = name.SubString(0, end);
}

// The components of a client path; ERRDOS/ERRbadpath when one of them holds
// a NUL character, which no Unix name can carry, ERRDOS/ERRinvalidname when
// one holds a character no name may hold. A last component that is a search
// pattern keeps its wildcards and its trailing dots.
uint32_t SafeComponents(const ZnUniString& path, ZnDList<ZnUniString>& out, bool lastIsPattern = false) {
  // Components appends, so out must come in empty; otherwise older pieces would be checked too and
  // would shift the position of the last one.
  ZnConnectionTree::Components(path, out);
  // An invalid character is only remembered, not returned at once, so that a NUL in a later
  // component still decides the error: a first piece "a|b" followed by one with a NUL gives
  // ERRbadpath.
  uint32_t invalid = 0;
  uint32_t index = 0;
  ZnDListIterator<ZnUniString> it(out);
  while (it++) {
    ZnUniString& piece = *it.Current();
    if (HasNul(piece)) return ZnSMBErr::ERRDOS_ERRbadpath;
    // The index advances only when lastIsPattern is set. With three components it reaches 3, the
    // list's length, on the last piece alone, so wildcards in the earlier directories are still
    // refused.
    const bool pattern = lastIsPattern && ++index == out.Length();
    if (!pattern) DropTrailingDots(piece);
    if (HasInvalid(piece, pattern)) invalid = kInvalidName;
  }
  return invalid;
}

}  // namespace

// The settings object is created with its defaults in the initializer list because LoadValues,
// called from the body, writes through fnconfig_ and uses what it finds there as fallbacks.
ZnConnectionTree::ZnConnectionTree(ZnSessionServices& session, unsigned short tid, const ZnUniString& fullShareName,
                                   const ZnUniString& shareName, const ZnCString& rootDirName, TreeType type)
    : tid_(tid),
      fullShareName_(fullShareName),
      shareName_(shareName),
      rootDirName_(rootDirName),
      session_(session),
      files_(4),
      type_(type),
      fnconfig_(new ZnNameGen::FNConfig) {
  // Lower-casing makes the configuration key independent of how the share name is capitalized.
  configPrefix_ = (ZnUniString("smbserver/server/shares/unix/disk/") + shareName + ZnUniString("/")).Lowered();
  BaseValues::LoadValues(configPrefix_, *this);
}

ZnConnectionTree::~ZnConnectionTree() {
  // The tree owns the settings, so a pointer taken from FilenameConfig must not outlive it.
  delete fnconfig_;
  files_.Flush(true);
}

// The fallback for each key is the value the config holds now, so loading again over a changed
// config keeps the changed values wherever a key is missing, and does not restore the defaults.
void ZnConnectionTree::BaseValues::LoadValues(const ZnUniString& prefix, ZnConnectionTree& tree) {
  ZnNameGen::FNConfig& config = *tree.fnconfig_;
  // Only a value found within its bounds replaces the default.
  auto number = [&prefix](const char* key, int minimum, int maximum, int fallback) {
    int value = fallback;
    // Read into a separate variable, so that whatever GetValue stores for a rejected setting never
    // reaches the result.
    int read = fallback;
    if (ZnSMBConfig::GetValue(prefix + ZnUniString(key), read, minimum, maximum) == 1 && read >= minimum &&
        read <= maximum) {
      value = read;
    }
    return value;
  };
  // The fallback passes through the same comparison with 1, so a default other than 0 or 1 would
  // come out as 0.
  auto flag = [&number](const char* key, uint32_t fallback) {
    return number(key, 0, 1, static_cast<int>(fallback)) == 1 ? 1u : 0u;
  };
  config.manglechar = static_cast<uint16_t>(number("files/manglechar", 0, 255, config.manglechar));
  config.manglelength =
      static_cast<uint32_t>(number("files/manglelength", 0, 6, static_cast<int>(config.manglelength)));
  config.shortnotlong = flag("files/shortnotlong", config.shortnotlong);
  config.shortwithbad = flag("files/shortwithbad", config.shortwithbad);
  config.shortnotupper = flag("files/shortnotupper", config.shortnotupper);
  config.shortnotlower = flag("files/shortnotlower", config.shortnotlower);
  config.longwithbad = flag("files/longwithbad", config.longwithbad);
  config.longnotupper = flag("files/longnotupper", config.longnotupper);
  config.longnotlower = flag("files/longnotlower", config.longnotlower);
}

ZnUniString ZnConnectionTree::VolumeLabel() {
  // The label is limited to 12 characters; a longer share name is cut, not refused.
  return shareName_.Length() > 12 ? shareName_.SubString(0, 12) : shareName_;
}

bool ZnConnectionTree::Writable() { return false; }

// The error is both set on the request and returned, so a caller only has to stop on a nonzero
// result.
uint32_t ZnConnectionTree::SetUserContext(ZnSMBRequest& request) {
  if (session_.IsUser(request.Uid())) return 0;
  request.SetError(ZnSMBErr::ERRSRV_ERRbaduid);
  return ZnSMBErr::ERRSRV_ERRbaduid;
}

// Returning 0 grants the right. The base has no access rules of its own, so a share kind that
// restricts its users has to override this.
uint32_t ZnConnectionTree::EnsureRight(ZnSMBRequest&, ZnSMBRights::rights) { return 0; }

uint32_t ZnConnectionTree::GetVolumeInfo(ZnSMBRequest&, VolumeInfo&) { return ZnSMBErr::ERRDOS_ERRbaddrive; }

ZnUniString ZnConnectionTree::GetVolumeFSType() { return ZnUniString("QLN"); }

bool ZnConnectionTree::ReadLink(const ZnCString&, ZnCString&) {
  errno = EINVAL;
  return false;
}

struct stat* ZnConnectionTree::Stat(const ZnCString&, bool) {
  return nullptr;
}

// CurrentEntry takes 0 as success, so with this default the entry passes through unchanged.
int ZnConnectionTree::UpdateEntry(const ZnCString&, ZnDirectoryEntry&, struct stat*) { return 0; }

// Refreshes the entry in two steps: the file updates its own copy first, then the tree's
// UpdateEntry looks at the path built from the directory and the Unix name.
ZnDirectoryEntry ZnConnectionTree::CurrentEntry(ZnSMBFile& file) {
  file.UpdateEntry();
  ZnDirectoryEntry entry = file.DirectoryEntry();
  // Both parts are needed to build a path; with an empty directory, "/name" would point at the
  // file system's root instead of into the share.
  if (file.DirectoryId().Length() != 0 && entry.name.unixname.Length() != 0) {
    ZnCString path = file.DirectoryId();
    path.Append('/');
    path.Append(entry.name.unixname);
    // The update works on a copy, so a failed one cannot leave a half-changed entry in the result.
    ZnDirectoryEntry now = entry;
    if (UpdateEntry(path, now, nullptr) == 0) entry = now;
  }
  return entry;
}

// This and the other refusals of changes below only return their error; the request is left
// untouched, so the caller must report it.
uint32_t ZnConnectionTree::DeletePathname(ZnSMBRequest&, const ZnCString&, const ZnDirectoryEntry&) {
  return ZnSMBErr::ERRDOS_ERRnoaccess;
}

uint32_t ZnConnectionTree::MakeDirectory(ZnSMBRequest&, const ZnCString&, const ZnUniString&) {
  return ZnSMBErr::ERRDOS_ERRnoaccess;
}

uint32_t ZnConnectionTree::Rename(ZnSMBRequest&, const ZnCString&, const ZnDirectoryEntry&, const ZnCString&,
                                  const ZnUniString&) {
  return ZnSMBErr::ERRDOS_ERRbadfunc;
}

uint32_t ZnConnectionTree::Touch(ZnSMBRequest&, const ZnCString&, const ZnDirectoryEntry&, const ZnTimeVal&,
                                 const ZnTimeVal&, const ZnTimeVal&) {
  return ZnSMBErr::ERRDOS_ERRnoaccess;
}

uint32_t ZnConnectionTree::Chmod(ZnSMBRequest&, const ZnCString&, const ZnDirectoryEntry&, const SMB_FILEATTRIBUTE&) {
  return ZnSMBErr::ERRDOS_ERRnoaccess;
}

uint32_t ZnConnectionTree::Chown(ZnSMBRequest&, const ZnCString&, const ZnDirectoryEntry&, long, long) {
  return ZnSMBErr::ERRDOS_ERRnoaccess;
}

uint32_t ZnConnectionTree::Mknod(ZnSMBRequest&, const ZnCString&, const ZnDirectoryEntry&, unsigned long,
                                 unsigned long) {
  return ZnSMBErr::ERRDOS_ERRnoaccess;
}

uint32_t ZnConnectionTree::Truncate(ZnSMBRequest&, const ZnCString&, const ZnDirectoryEntry&, uint64_t) {
  return ZnSMBErr::ERRDOS_ERRnoaccess;
}

// Unlike the operations above, the handlers from here to smbntTransCreate set the error on the
// request themselves, and their 1 is not an error code.
unsigned int ZnConnectionTree::smbsplopen(ZnSMBRequest& request, SMB_UINT16, SMB_PRINT_MODE, const SMB_DataBuffer<4>&) {
  request.SetError(ZnSMBErr::ERRDOS_ERRbadfunc);
  return 1;
}

unsigned int ZnConnectionTree::smbsplclose(ZnSMBRequest& request, SMB_UINT16) {
  request.SetError(ZnSMBErr::ERRDOS_ERRbadfunc);
  return 1;
}

unsigned int ZnConnectionTree::smbsplwr(ZnSMBRequest& request, SMB_UINT16, const SMB_DataBuffer<1>&) {
  request.SetError(ZnSMBErr::ERRDOS_ERRbadfunc);
  return 1;
}

unsigned int ZnConnectionTree::smbsplretq(ZnSMBRequest& request, SMB_UINT16, SMB_UINT16) {
  request.SetError(ZnSMBErr::ERRDOS_ERRbadfunc);
  return 1;
}

unsigned int ZnConnectionTree::smbtrans(ZnSMBRequest& request, SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT16,
                                        SMB_UINT8, SMB_UINT16, SMB_UINT32, const SMB_WORDLIST&,
                                        const SMB_DataBuffer<0>&, const SMB_DataBuffer<6>&, const SMB_DataBuffer<6>&) {
  request.SetError(ZnSMBErr::ERRSRV_ERRnosupport);
  return 1;
}

unsigned int ZnConnectionTree::smbntNotifyChange(ZnSMBRequest& request, unsigned int, unsigned short, unsigned char) {
  request.SetError(ZnSMBErr::ERRSRV_ERRnosupport);
  return 1;
}

unsigned int ZnConnectionTree::smbntTransCreate(ZnSMBRequest& request, const unsigned short&, const unsigned int&,
                                                unsigned short, const unsigned short&, const unsigned int&,
                                                const unsigned int&, const unsigned int&, const ZnUniString&) {
  request.SetError(ZnSMBErr::ERRSRV_ERRnosupport);
  return 1;
}

int ZnConnectionTree::BreakOpLock(unsigned int, unsigned int, unsigned int, ZnNetBIOSMessage*) { return 0; }

int ZnConnectionTree::AddFilter(unsigned int, unsigned int) { return 0; }

// Works on the text alone, before any directory is looked up, so "missing\..\a" becomes "a"
// whether or not "missing" exists. For example, "\a/.\b\..\c" splits into "", "a", ".", "b", ".."
// and "c", which leaves "a" and "c". The path is taken by value because the separators are
// replaced in place.
void ZnConnectionTree::Components(ZnUniString path, ZnDList<ZnUniString>& out) {
  path.Substitute(ZnUniString("/"), ZnUniString("\\"));
  ZnDList<ZnUniString> pieces(10);
  Split(path, pieces, '\\');
  // ".." takes back the last kept piece; at the root there is nothing to take.
  std::vector<ZnUniString> kept;
  ZnDListIterator<ZnUniString> it(pieces);
  while (it++) {
    const ZnUniString& piece = *it.Current();
    if (piece.Length() == 0 || piece == Dot()) continue;
    if (piece == DotDot()) {
      // The check for an empty list keeps ".." from climbing above the share's root: "..\..\a" is
      // simply "a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(piece);
  }
  // Pieces reach out only after every ".." is resolved, so entries the caller already had there
  // are never taken back.
  for (const ZnUniString& piece : kept) out.Insert(piece);
}

// Tries Descend on the whole stretch first and falls back to one Find per component, which yields
// the exact error. With root "/srv", path "docs\a.txt" and keep 1, one component is walked; if its
// entry is named "Docs" on disk, the path ends as "/srv/Docs".
uint32_t ZnConnectionTree::WalkDirectories(ZnDList<ZnUniString>& components, uint32_t keep, ZnDirectory* dir) {
  dir->SetPath(rootDirName_);
  // Without the comparison, an empty list with keep 1 would wrap around to a huge unsigned count.
  const uint32_t walk = components.Length() > keep ? components.Length() - keep : 0;
  if (walk != 0) {
    ZnDirectoryEntry last;
    // Descend stops at the parent of the last component and returns that one as an entry, so its
    // name still has to be appended. When it returns false, the loop below starts from the path as
    // Descend left it, which must be the root.
    if (dir->Descend(components, walk, last)) {
      if ((last.attributes & kDirectoryBit) != 0) {
        ZnCString& path = dir->MutablePath();
        path.Append('/');
        path.Append(last.name.unixname);
        return 0;
      }
      // Something else is in the way: the walk below names the error.
      dir->SetPath(rootDirName_);
    }
  }
  ZnDListIterator<ZnUniString> it(components);
  for (uint32_t depth = 0; depth < walk && it++; ++depth) {
    ZnDirectoryEntry entry;
    const uint32_t error = dir->Find(*it.Current(), depth, entry);
    if (error != 0) return error;
    // A file in the middle of the path is reported as a bad path, not as a missing file.
    if ((entry.attributes & kDirectoryBit) == 0) return ZnSMBErr::ERRDOS_ERRbadpath;
    ZnCString& path = dir->MutablePath();
    path.Append('/');
    // The name comes from the entry found, not from the client's spelling, so the path matches
    // what is on disk.
    path.Append(entry.name.unixname);
  }
  return 0;
}

// Treats every component as a directory, for paths that must themselves name one. An empty path
// gives the root without a lookup.
uint32_t ZnConnectionTree::PathToDir(const ZnUniString& path, ZnDirectory* dir) {
  ZnDList<ZnUniString> components(10);
  if (const uint32_t unsafe = SafeComponents(path, components); unsafe != 0) return unsafe;
  const uint32_t error = WalkDirectories(components, 0, dir);
  if (error != 0 || components.Length() == 0) return error;
  ZnDirectoryEntry entry;
  // Looks up "." in the directory reached, to confirm that it can be searched; whatever the
  // failure, the client gets ERRbadpath.
  if (dir->Find(Dot(), components.Length(), entry) != 0 || (entry.attributes & kDirectoryBit) == 0) {
    return ZnSMBErr::ERRDOS_ERRbadpath;
  }
  return 0;
}

// Leaves dir at the parent and fills entry for the last component, which must exist. If Descend
// cannot resolve the whole path at once, the parent is walked again from the root and the final
// Find gives the result or the error.
uint32_t ZnConnectionTree::PathToDirAndEntry(const ZnUniString& path, ZnDirectory* dir, ZnDirectoryEntry& entry) {
  ZnDList<ZnUniString> components(10);
  if (const uint32_t unsafe = SafeComponents(path, components); unsafe != 0) return unsafe;
  if (components.Length() != 0) {
    dir->SetPath(rootDirName_);
    if (dir->Descend(components, components.Length(), entry)) return 0;
  }
  const uint32_t error = WalkDirectories(components, 1, dir);
  if (error != 0) return error;
  // The root has no parent within the share, so its own "." entry stands for it.
  if (components.Length() == 0) return dir->Find(Dot(), 0, entry);
  return dir->Find(*Member(components.Length() - 1, components), components.Length() - 1, entry);
}

// Does not check whether the last component exists, so it also suits names about to be created.
// The name is set only on success and has already lost its trailing dots.
uint32_t ZnConnectionTree::PathToDirAndName(const ZnUniString& path, ZnDirectory* dir, ZnUniString& name) {
  ZnDList<ZnUniString> components(10);
  if (const uint32_t unsafe = SafeComponents(path, components); unsafe != 0) return unsafe;
  if (components.Length() == 0) {
    dir->SetPath(rootDirName_);
    // The root has no last component to hand back as a name.
    return ZnSMBErr::ERRDOS_ERRbadfile;
  }
  const uint32_t error = WalkDirectories(components, 1, dir);
  if (error != 0) return error;
  name = *Member(components.Length() - 1, components);
  return 0;
}

// The last component is always the search name, even without wildcards. Since empty pieces are
// dropped, "docs\" searches the root for "docs" and does not list that directory.
uint32_t ZnConnectionTree::PathToDirWithSearch(const ZnUniString& path, ZnDirectory* dir) {
  ZnDList<ZnUniString> components(10);
  if (const uint32_t unsafe = SafeComponents(path, components, true); unsafe != 0) return unsafe;
  // An empty path searches everything in the root; the insertion also guarantees that a last
  // component exists below.
  if (components.Length() == 0) components.Insert(ZnUniString("*.*"));
  const uint32_t error = WalkDirectories(components, 1, dir);
  if (error != 0) return error;
  dir->SetSearchName(*Member(components.Length() - 1, components));
  return 0;
}

ZnSMBFile* ZnConnectionTree::GetFile(unsigned short fid) {
  // A key-only probe for the lookup; its null value leaves it nothing to own.
  ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile> probe(fid, nullptr);
  ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>* found = files_.Find(probe);
  return found != nullptr ? found->Value() : nullptr;
}

ZnSMBFile* ZnConnectionTree::GetFile(ZnSMBRequest& request, unsigned short fid) {
  ZnSMBFile* file = GetFile(fid);
  if (file == nullptr) request.SetError(ZnSMBErr::ERRDOS_ERRbadfid);
  return file;
}

// The first matching option wins, so the order of the list matters. With '=' as separator,
// "*.txt=a=b" matches "README.TXT" and gives "a" and "b".
int ZnConnectionTree::MatchWildcardOption(const ZnDList<ZnUniString>& options, ZnUniString name, ZnUniString& value1,
                                          ZnUniString& value2, unsigned short separator) {
  // The iterator takes a non-const list; the loop only reads from it.
  ZnDListIterator<ZnUniString> it(const_cast<ZnDList<ZnUniString>&>(options));
  while (it++) {
    const ZnUniString& option = *it.Current();
    const uint32_t first = option.SearchFrom(0, separator);
    // An option without a separator carries no value and is skipped, even if its text would match
    // the name.
    if (first == kNotFound) continue;
    const ZnUniString pattern = option.SubString(0, first);
    if (!ZnWildcardMatch(pattern, name, false, 0, '?', '*', ZnUniString(), 0, 0)) continue;
    const ZnUniString rest = option.SubString(first + 1, kNotFound);
    const uint32_t second = rest.SearchFrom(0, separator);
    if (second == kNotFound) {
      value1 = rest;
      // Cleared so that a value left over from the caller is not mistaken for this option's second
      // one.
      value2 = ZnUniString();
    } else {
      value1 = rest.SubString(0, second);
      // Only the first two separators divide the option; further ones stay in the second value, so
      // "p=a=b=c" gives "a" and "b=c".
      value2 = rest.SubString(second + 1, kNotFound);
    }
    return 1;
  }
  return 0;
}
