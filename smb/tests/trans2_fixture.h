/*
 * Trans2Test packs a request and hands it to a ZnSMBRequest; the session resolves its tree id to
 * one TestTree, whose directory and file objects act on a mkdtemp directory through plain POSIX
 * calls. Transaction answers land in TestTree::answers while capture is set, and what the session
 * sends lands in session.sent; Run clears both before each request. Opens take two steps,
 * FileAllocate to decide and FileOpen to touch the disk. Saved searches and counters are static,
 * so they outlive a single directory, file or test, and SetUp has to run before a request is
 * built.
 */
#pragma once
// A small share over a temporary directory for the trans2 and NT handler
// tests: a tree whose directory lookups, searches, opens and changes work on
// real files, a session that connects it, and a builder of TRANSACTION2
// requests. The tree keeps each transaction answer it is asked to send.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZnEndian.h"
#include "foundation/ZnSysEncoding.h"
#include "smb/ZnSMBError.h"
#include "smb/tests/smb_fixture.h"

namespace trans2test {

// Both conversions read the process-wide filesystem encoding at call time. SetUp switches it to
// kUTF8, so names beyond ASCII depend on the fixture being active.
inline ZnUniString FromUnix(const ZnCString& name) {
  return ZnUniString::CreateFrom(name.Data(), name.Length(), ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
}

inline ZnCString ToUnix(const ZnUniString& name) {
  const ZnByteBuffer bytes = name.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  return ZnCString(bytes.Data(), bytes.Length());
}

inline std::string Utf8(const ZnUniString& text) {
  const ZnByteBuffer b = text.AsEncoding(kUTF8, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

// Fills an entry from the status of the Unix path; false when it is missing.
inline bool StatEntry(const ZnCString& directory, const ZnCString& unixname, const ZnNameGen::FNConfig* config,
                      ZnDirectoryEntry& entry) {
  std::string path = std::string(directory.Data()) + "/" + unixname.Data();
  struct stat st;
  // lstat describes a symbolic link itself, so a dangling link still yields an entry. On failure
  // the caller's entry is left untouched.
  if (lstat(path.c_str(), &st) != 0) return false;
  entry.name.unixname = unixname;
  ZnNameGen::SetNames(unixname, config, entry.name.shortname, entry.name.longname);
  const bool dir = S_ISDIR(st.st_mode);
  // Directories get 0x10 and everything else, links included, 0x20. A missing owner write bit adds
  // 0x01, so a file of mode 0444 ends as 0x21 and a directory of mode 0755 as 0x10.
  uint16_t attributes = dir ? 0x10 : 0x20;
  if ((st.st_mode & S_IWUSR) == 0) attributes |= 0x01;
  entry.attributes = attributes;
  entry.filesize = dir ? 0 : static_cast<uint64_t>(st.st_size);
  entry.modtime = static_cast<uint32_t>(st.st_mtime);
  entry.accesstime = static_cast<uint32_t>(st.st_atime);
  // Unix status has no creation time here, so the earliest of the three stands in: mtime 100,
  // atime 300 and ctime 200 give 100. Creation therefore can't come out later than the other two
  // times.
  entry.createtime = std::min({entry.modtime, entry.accesstime, static_cast<uint32_t>(st.st_ctime)});
  entry.unixmode = st.st_mode;
  entry.devicenum = st.st_dev;
  entry.inodenum = st.st_ino;
  entry.fileid = static_cast<uint32_t>(st.st_ino);
  entry.linkcount = static_cast<uint32_t>(st.st_nlink);
  entry.owneruid = st.st_uid;
  entry.ownergid = st.st_gid;
  entry.blocksize = dir ? 0 : static_cast<uint32_t>(st.st_blksize);
  // st_blocks counts 512-byte units whatever st_blksize says, so 8 blocks are 4096 bytes. A sparse
  // file can show less here than in filesize.
  entry.allocsize = dir ? 0 : static_cast<uint64_t>(st.st_blocks) * 512;
  return true;
}

// A search over a snapshot of the directory's names, sorted; a position is
// the index after an entry, so 0 is the start. A saved search is resumed only
// by its owner, as on the Unix tree.
class TestDirectory : public ZnDirectory {
 public:
  // All that a new TestDirectory needs to carry on a search begun by another one. The names are a
  // copy, so files made or removed later don't shift the positions a client holds. CheckEndResume
  // fills this by position in braces, so the field order must match there.
  struct Saved {
    ZnCString path;
    ZnUniString pattern;
    SMB_FILEATTRIBUTE attributes = 0;
    bool filter = false;
    std::vector<std::string> names;
    Owner owner;
    unsigned int reserved = 0;
    ZnUniString lastName;
  };
  // Shared by all directory objects, which is how a later request finds a search by its handle. It
  // lives until the process ends, so SetUp empties it for each test.
  static std::map<unsigned int, Saved>& Table() {
    static std::map<unsigned int, Saved> table;
    return table;
  }
  // Starts well above 0, because handle_ uses 0 for "no search yet".
  static constexpr unsigned int kFirstHandle = 256;

  using ZnDirectory::ZnDirectory;

  // Scans the sorted names and takes the first whose long or short name matches without regard to
  // case. A missing name gives ERRbadfile, while "." on a vanished directory gives ERRbadpath;
  // FileAllocate goes on to create only after ERRbadfile.
  uint32_t Find(const ZnUniString& name, unsigned int, ZnDirectoryEntry& entry) override {
    if (name == ZnUniString(".")) {
      // "." means the directory itself, which Names leaves out, so it is looked up in its parent:
      // "/tmp/a/sub" splits into directory "/tmp/a" and name "sub".
      const std::string whole = Path().Data();
      const size_t slash = whole.rfind('/');
      ZnDirectoryEntry self;
      if (!StatEntry(ZnCString(whole.substr(0, slash).c_str()), ZnCString(whole.substr(slash + 1).c_str()),
                     FilenameConfig(), self)) {
        return ZnSMBErr::ERRDOS_ERRbadpath;
      }
      entry = self;
      return 0;
    }
    for (const std::string& n : Names(Path())) {
      ZnDirectoryEntry candidate;
      // A name can disappear between the listing and the lstat; it is skipped, not reported as an
      // error.
      if (!StatEntry(Path(), ZnCString(n.c_str()), FilenameConfig(), candidate)) continue;
      if (Same(candidate.name.longname, name) || Same(candidate.name.shortname, name)) {
        entry = candidate;
        return 0;
      }
    }
    return ZnSMBErr::ERRDOS_ERRbadfile;
  }

  uint32_t StartSearch() override {
    // Opened only to tell a missing directory from an empty one, since Names returns an empty list
    // for both.
    DIR* d = opendir(Path().Data());
    if (d == nullptr) return ZnSMBErr::ERRDOS_ERRbadpath;
    closedir(d);
    names_ = Names(Path());
    cursor_ = 0;
    reserved_ = 0;
    // Takes the lowest free handle from 256 up, so a handle erased by CheckEndResume(false) is
    // used again by a later search.
    handle_ = kFirstHandle;
    while (Table().count(handle_) != 0) ++handle_;
    CheckEndResume(true);  // a new search is saved at once
    return 0;
  }

  // Loads a saved search into this object. An unknown handle and a foreign owner get the same
  // ERRnofiles, and nothing in the object has changed by then.
  uint32_t Resume(unsigned int handle, unsigned int position, unsigned int reserved) override {
    auto it = Table().find(handle);
    if (it == Table().end() || !(it->second.owner == SearchOwner())) return ZnSMBErr::ERRDOS_ERRnofiles;
    handle_ = handle;
    // With kLastPosition both values come from the saved reserved value: if that is 7, reserved_
    // and the cursor become 7. Otherwise the caller's are used, so position 4 with reserved 9
    // gives cursor 4 and reserved_ 9. This must run before position is overwritten below.
    reserved_ = position == kLastPosition ? it->second.reserved : reserved;
    if (position == kLastPosition) position = reserved_;
    SetPath(it->second.path);
    SetSearchName(it->second.pattern);
    SetSearchAttributes(it->second.attributes);
    SetFilterByAttributes(it->second.filter);
    SetLastName(it->second.lastName);
    names_ = it->second.names;
    // A position past the end is clamped: 50 over 10 names becomes 10, and the following Next
    // answers ERRnofiles.
    cursor_ = std::min<size_t>(position, names_.size());
    return 0;
  }

  // Walks on from the cursor until a name passes both the pattern and the attribute filter. Names
  // that fail are consumed too, and an exhausted list gives ERRnofiles on each further call.
  uint32_t Next(ZnDirectoryEntry& entry) override {
    while (cursor_ < names_.size()) {
      // Counted before any check, so vanished and filtered names add to the cost as well.
      ++reads;
      const std::string& n = names_[cursor_++];
      ZnDirectoryEntry candidate;
      if (!StatEntry(Path(), ZnCString(n.c_str()), FilenameConfig(), candidate)) continue;
      const bool matches =
          WildcardMatchW95(SearchName(), candidate.name.longname) ||
          (ShortSearchName().Length() != 0 && WildcardMatchW311(ShortSearchName(), candidate.name.shortname));
      if (!matches) continue;
      // An entry is dropped if it has a bit that is neither asked for nor in 0x21. With search
      // attributes 0, a directory (0x10) is dropped and a read-only file (0x21) stays; asking for
      // 0x10 lets the directory through.
      if (FilterByAttributes() && (candidate.attributes & ~(SearchAttributes() | 0x21)) != 0) continue;
      // cursor_ has already moved past this entry, so resuming at the position continues with the
      // following name.
      candidate.position = static_cast<uint32_t>(cursor_);
      entry = candidate;
      return 0;
    }
    return ZnSMBErr::ERRDOS_ERRnofiles;
  }

  // Erases the saved search, or overwrites it with the present state. The cursor isn't stored, so
  // a resumed search takes its place from the caller's position or the reserved value. Without a
  // started or resumed search this does nothing.
  void CheckEndResume(bool keep) override {
    if (handle_ == 0) return;
    if (!keep) {
      Table().erase(handle_);
      return;
    }
    Table()[handle_] = Saved{Path(), SearchName(),  SearchAttributes(), FilterByAttributes(),
                             names_, SearchOwner(), reserved_,          LastName()};
  }

  unsigned int ServerID() override { return handle_; }
  unsigned int Reserved() override { return reserved_; }

  // Directory entries read by every search, which is what a step costs.
  static inline size_t reads = 0;

 private:
  static bool Same(const ZnUniString& a, const ZnUniString& b) {
    // Names of different length can't match, and the check keeps CharAt within both strings.
    if (a.Length() != b.Length()) return false;
    for (uint32_t i = 0; i < a.Length(); ++i) {
      if (ZnUniString::Lower(a.CharAt(i)) != ZnUniString::Lower(b.CharAt(i))) return false;
    }
    return true;
  }
  // readdir gives no fixed order, so the names are sorted to make positions and results
  // repeatable. The order is by byte, which puts "B" before "a".
  static std::vector<std::string> Names(const ZnCString& path) {
    std::vector<std::string> out;
    DIR* d = opendir(path.Data());
    if (d == nullptr) return out;
    while (struct dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> names_;
  size_t cursor_ = 0;
  // 0 until StartSearch or Resume succeeds.
  unsigned int handle_ = 0;
  unsigned int reserved_ = 0;
};

// An open file without a descriptor: reads, writes, seeks and the like answer ERRbadfunc, while
// length and entry are looked up by path.
class TestFile : public ZnSMBFile {
 public:
  using ZnSMBFile::ZnSMBFile;

  std::string UnixPath() const {
    // DirectoryId is used as a Unix path here; FileAllocate passes the directory's path when it
    // builds the file.
    return std::string(DirectoryId().Data()) + "/" + DirectoryEntry().name.unixname.Data();
  }
  uint64_t ShadowFileLength() override {
    struct stat st;
    // stat follows links, unlike StatEntry, so a link reports the length of its target. If the
    // path is gone, the length last stored in the entry is used.
    return stat(UnixPath().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : DirectoryEntry().filesize;
  }
  void UpdateEntry() override {
    ZnDirectoryEntry fresh;
    if (StatEntry(DirectoryId(), DirectoryEntry().name.unixname, Tree().FilenameConfig(), fresh)) {
      // The position is not part of the file's status, so it is carried over before the whole
      // entry is replaced. When the file is missing the old entry stays as it was.
      fresh.fileposition = DirectoryEntry().fileposition;
      DirectoryEntry() = fresh;
    }
  }
  uint32_t Seek(uint8_t, int64_t, int64_t&) override { return ZnSMBErr::ERRDOS_ERRbadfunc; }
  uint32_t Flush() override { return 0; }
  uint32_t Read(unsigned int, uint32_t, uint32_t, void*, uint32_t, uint32_t&) override {
    return ZnSMBErr::ERRDOS_ERRbadfunc;
  }
  uint32_t NotifyChange(unsigned int, uint16_t, uint16_t, bool) override { return ZnSMBErr::ERRDOS_ERRbadfunc; }
  uint32_t Truncate(uint64_t) override { return ZnSMBErr::ERRDOS_ERRbadfunc; }
  uint32_t Write(unsigned int, uint32_t, const void*, uint32_t, uint32_t&) override {
    return ZnSMBErr::ERRDOS_ERRbadfunc;
  }
  uint32_t Close(ZnSMBRequest&) override {
    ++closes;
    return 0;
  }
  // Counts closes across all files; SetUp resets it.
  static inline int closes = 0;
};

class TestSession;

// One transaction answer the tree was asked to send.
struct Answer {
  Bytes parameters;
  Bytes data;
  uint16_t maxParameterCount = 0;
  uint16_t maxDataCount = 0;
};

// Flags on this tree steer how opens and rights checks turn out, and answers and calls record what
// the handlers did. It always takes MessageBuilder::tid, the one id TestSession resolves.
class TestTree : public ZnConnectionTree {
 public:
  TestTree(FakeSession& session, const std::string& root, TreeType type = UnixTree)
      : ZnConnectionTree(session, MessageBuilder::tid, ZnUniString("\\\\SERVER\\DATA"), ZnUniString("DATA"),
                         ZnCString(root.c_str()), type),
        rights(ZnUniString("rw")) {}

  bool writable = true;
  ZnSMBRights rights;
  // Takes effect only for an open that asked for an oplock through kOpLock.
  bool grantOplock = false;
  bool failOpen = false;
  bool waitOpen = false;     // FileOpen leaves the file incomplete
  bool holdPending = false;  // ... and keeps it as the pending open
  std::vector<Answer> answers;
  // A log in call order, such as "mkdir sub" or "truncate 0". Each operation logs before it acts,
  // so failed attempts appear too.
  std::vector<std::string> calls;
  bool capture = true;  // keep answers here instead of sending them

  bool Writable() override { return writable; }
  uint32_t EnsureRight(ZnSMBRequest& request, ZnSMBRights::rights right) override {
    if (rights.Has(right)) return 0;
    // The error is set on the request as well as returned, so the reply can carry it even if the
    // caller only stops.
    request.SetError(ZnSMBErr::ERRDOS_ERRnoaccess);
    return ZnSMBErr::ERRDOS_ERRnoaccess;
  }
  void PopulateUser(unsigned short, const ZnSMBUser&) override {}
  void RemoveUser(unsigned short) override {}

  // Decides from openFunction whether the open may go on, without touching the disk. The low two
  // bits rule an existing file (1 opens, 2 truncates, others refuse) and 0x10 allows creating a
  // missing one. So 0x12 works either way, 0x10 on an existing file gives ERRfilexists, and 0x01
  // on a missing one ERRbadfile. On success the caller receives a newly allocated file; on error
  // file isn't set.
  uint32_t FileAllocate(ZnSMBRequest&, ZnUniString path, const SMB_FILEMODE& mode, const SMB_ACCESSMASK& access,
                        const SMB_OPENFUNCTION& openFunction, ZnSMBFile*& file, bool& create) override {
    std::unique_ptr<ZnDirectory> dir(AllocDir());
    ZnDirectoryEntry entry;
    uint32_t error = PathToDirAndEntry(path, dir.get(), entry);
    if (error == 0) {
      const uint8_t existing = openFunction & 0x03;
      if (existing != 1 && existing != 2) return ZnSMBErr::ERRDOS_ERRfilexists;
      create = false;
    } else if (error == ZnSMBErr::ERRDOS_ERRbadfile) {
      ZnUniString name;
      error = PathToDirAndName(path, dir.get(), name);
      if (error != 0) return error;
      if ((openFunction & 0x10) == 0) return ZnSMBErr::ERRDOS_ERRbadfile;
      // Only the names are known for a file that doesn't exist yet; UpdateEntry in FileOpen fills
      // in the rest once it is on disk.
      entry.name.unixname = ToUnix(name);
      entry.name.longname = name;
      create = true;
    } else {
      return error;
    }
    file = new TestFile(*this, writable, path, dir->Path(), entry, mode, access, openFunction);
    return 0;
  }

  uint32_t FileOpen(ZnSMBRequest& request, ZnSMBFile* file) override {
    if (failOpen) return ZnSMBErr::ERRDOS_ERRnoaccess;
    if (waitOpen) {
      // Reports success with nothing opened, created or written to the action field, so the caller
      // has to notice the incomplete state.
      file->Incomplete();
      if (holdPending) SetPendingOpen(file);
      return 0;
    }
    auto* f = static_cast<TestFile*>(file);
    struct stat before;
    // Must be checked before open, because O_CREAT would make every file look as if it had
    // existed.
    const bool existed = lstat(f->UnixPath().c_str(), &before) == 0;
    const bool isDirectory = existed && S_ISDIR(before.st_mode);
    // Directories are left alone, since opening one with O_RDWR fails.
    if (!isDirectory) {
      // O_CREAT needs no condition, as FileAllocate has already refused a missing file without the
      // create bit. The descriptor is closed at once; the call is made only to create or truncate.
      int flags = O_RDWR | O_CREAT;
      if ((file->OpenFunction() & 0x03) == 2) flags |= O_TRUNC;
      const int fd = open(f->UnixPath().c_str(), flags, 0644);
      if (fd < 0) return ZnSMBErr::ERRDOS_ERRnoaccess;
      close(fd);
    }
    // 2 means created, 3 truncated and 1 simply opened. A granted oplock adds 0x8000 below, so a
    // new file with one reports 0x8002.
    uint16_t action = !existed ? 2 : (file->OpenFunction() & 0x03) == 2 ? 3 : 1;
    if (grantOplock && (file->AdditionalFlags() & ZnSMBFile::kOpLock) != 0) {
      request.SetReplyFlags(static_cast<uint8_t>(request.ReplyFlags() | 0x20));
      action = static_cast<uint16_t>(action | 0x8000);
    }
    *file->ReferenceActionTaken() = action;
    file->ReferenceAccessAllowed()[0] = static_cast<uint8_t>(file->Mode() & 0x03);
    file->ReferenceAccessAllowed()[1] = 0;
    // Comes after the open so that the entry shows the new or truncated file, not the state before
    // it.
    file->UpdateEntry();
    return 0;
  }

  // The caller owns the result; FileAllocate holds it in a unique_ptr.
  ZnDirectory* AllocDir() override { return new TestDirectory(this, FilenameConfig()); }

  bool ReadLink(const ZnCString& path, ZnCString& target) override {
    char text[PATH_MAX];
    const ssize_t n = readlink(path.Data(), text, sizeof text);
    if (n < 0) return false;
    // readlink writes no terminator, so the length has to be passed along.
    target = ZnCString(text, static_cast<uint32_t>(n));
    return true;
  }

  uint32_t MakeDirectory(ZnSMBRequest&, const ZnCString& directory, const ZnUniString& name) override {
    calls.push_back("mkdir " + Utf8(name));
    const std::string path = std::string(directory.Data()) + "/" + ToUnix(name).Data();
    return mkdir(path.c_str(), 0755) == 0 ? 0 : ZnSMBErr::ERRDOS_ERRnoaccess;
  }
  uint32_t Touch(ZnSMBRequest&, const ZnCString& directory, const ZnDirectoryEntry& entry, const ZnTimeVal& access,
                 const ZnTimeVal& write, const ZnTimeVal&) override {
    calls.push_back("touch " + std::to_string(access.Seconds()) + " " + std::to_string(write.Seconds()));
    struct timespec times[2];
    times[0].tv_sec = access.Seconds();
    // Zero seconds means "leave this time alone". Access 0 and write 1000 log "touch 0 1000" and
    // change only the modification time.
    times[0].tv_nsec = access.Seconds() == 0 ? UTIME_OMIT : 0;
    times[1].tv_sec = write.Seconds();
    times[1].tv_nsec = write.Seconds() == 0 ? UTIME_OMIT : 0;
    const std::string path = std::string(directory.Data()) + "/" + entry.name.unixname.Data();
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : ZnSMBErr::ERRDOS_ERRnoaccess;
  }
  uint32_t Chmod(ZnSMBRequest&, const ZnCString& directory, const ZnDirectoryEntry& entry,
                 const SMB_FILEATTRIBUTE& attributes) override {
    // The low byte is logged in decimal, so attributes 0x21 appear as "chmod 33". On disk only bit
    // 0x01 matters, choosing 0444 over 0644.
    calls.push_back("chmod " + std::to_string(attributes & 0xFF));
    const std::string path = std::string(directory.Data()) + "/" + entry.name.unixname.Data();
    return chmod(path.c_str(), (attributes & 0x01) != 0 ? 0444 : 0644) == 0 ? 0 : ZnSMBErr::ERRDOS_ERRnoaccess;
  }
  uint32_t Truncate(ZnSMBRequest&, const ZnCString& directory, const ZnDirectoryEntry& entry, uint64_t size) override {
    calls.push_back("truncate " + std::to_string(size));
    const std::string path = std::string(directory.Data()) + "/" + entry.name.unixname.Data();
    return truncate(path.c_str(), static_cast<off_t>(size)) == 0 ? 0 : ZnSMBErr::ERRDOS_ERRnoaccess;
  }
  uint32_t GetVolumeInfo(ZnSMBRequest& request, VolumeInfo& info) override {
    // Other tree types take the base class's answer; the fixed figures below serve the Unix type.
    if (Type() != UnixTree) return ZnConnectionTree::GetVolumeInfo(request, info);
    info.creationSeconds = 1000000000;
    info.creationMicroseconds = 5;
    info.serial = 0x6B21EF7A;
    // Fixed so that tests can expect exact sizes: 1000 units of 8 sectors of 512 bytes are 4096000
    // bytes, of which 400 units, 1638400 bytes, are free.
    info.totalUnits = 1000;
    info.freeUnits = 400;
    info.sectorsPerUnit = 8;
    info.bytesPerSector = 512;
    info.maximumNameLength = 255;
    info.flag1 = info.flag2 = info.flag3 = info.flag4 = 1;
    return 0;
  }
  unsigned int smbntNotifyChange(ZnSMBRequest& request, unsigned int filter, unsigned short fid,
                                 unsigned char watchTree) override {
    // The small integers are promoted to int by to_string, so watchTree is logged as digits and
    // not as a character.
    calls.push_back("notify " + std::to_string(filter) + " " + std::to_string(fid) + " " + std::to_string(watchTree));
    if (GetFile(request, fid) == nullptr) return 1;
    return 1;  // watching: the answer comes with the change
  }
  // Stores the answer, or passes it to the base class when capture is off so that a real reply is
  // built. The setup words are dropped both ways, and the warning is not part of a stored answer.
  unsigned int send_trans2_response(ZnSMBRequest& request, unsigned short, unsigned short maxParameterCount,
                                    unsigned short maxDataCount, ZnDList<unsigned short>&, ZnTrans2Buffer& parameters,
                                    ZnTrans2Buffer& data, unsigned short warning) override {
    if (!capture) {
      ZnDList<unsigned short> none(1);
      return ZnConnectionTree::send_trans2_response(request, 0, maxParameterCount, maxDataCount, none, parameters, data,
                                                    warning);
    }
    Answer a;
    // The bytes are copied, so an Answer stays valid after the handler's buffers are gone.
    a.parameters.assign(parameters.Data(), parameters.Data() + parameters.Length());
    a.data.assign(data.Data(), data.Data() + data.Length());
    a.maxParameterCount = maxParameterCount;
    a.maxDataCount = maxDataCount;
    answers.push_back(a);
    return 1;
  }
};

class TestSession : public FakeSession {
 public:
  // Not owned: the fixture's unique_ptr holds the tree, and SetUp must set this before a request
  // can find it.
  TestTree* share = nullptr;
  bool unixExtensions = false;
  ZnConnectionTree* ConnectionTree(uint16_t tid) override { return tid == MessageBuilder::tid ? share : nullptr; }
  bool UnixExtensions() const override { return unixExtensions; }
};

// The fixture: a temporary share root with the tree and session over it.
class Trans2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything can fail, so TearDown restores the right value for other tests in the
    // process.
    savedEncoding_ = ZnSysEncoding::filesystem;
    ZnSysEncoding::filesystem = kUTF8;
    char pattern[] = "/tmp/trans2testXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    tree = std::make_unique<TestTree>(session, root);
    session.share = tree.get();
    // Static state would otherwise leak from the previous test. TestDirectory::reads is not reset,
    // so compare its value before and after a step.
    TestDirectory::Table().clear();
    TestFile::closes = 0;
  }
  void TearDown() override {
    tree.reset();
    // A test may leave directories without write permission, whose contents rm can't remove, so
    // the permission is given back first.
    std::string command = "chmod -R u+w '" + root + "' && rm -rf '" + root + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ZnSysEncoding::filesystem = savedEncoding_;
  }

  void MakeFile(const std::string& name, const std::string& content = "") {
    const int fd = open((root + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed ASSERT leaves only this helper; the test body continues unless it checks for the
    // failure itself.
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  }
  void MakeDir(const std::string& name) { ASSERT_EQ(mkdir((root + "/" + name).c_str(), 0755), 0) << name; }
  bool Exists(const std::string& name) {
    struct stat st;
    return lstat((root + "/" + name).c_str(), &st) == 0;
  }
  struct stat Status(const std::string& name) {
    // Zeroed first, so a missing file gives st_mode 0 instead of stray memory.
    struct stat st = {};
    lstat((root + "/" + name).c_str(), &st);
    return st;
  }

  // A client path in the request's encoding, with its terminator.
  Bytes Path(const std::string& path, bool unicode) {
    Bytes out;
    const ZnByteBuffer b = ZnUniString(path.c_str()).AsEncoding(unicode ? 44 : 30, 0);
    out.assign(b.Data(), b.Data() + b.Length());
    out.push_back(0);
    // The unicode form needs a terminator of two bytes.
    if (unicode) out.push_back(0);
    return out;
  }

  // Runs one TRANSACTION2 request; the parameters start at an even offset.
  unsigned int Trans2(uint16_t sub, const Bytes& params, const Bytes& data = {}, bool unicode = false,
                      uint16_t maxData = 0xFFFF, uint16_t maxParams = 100) {
    // Header 32, word count 1, fifteen words 30, byte count 2 and one pad byte make 66. The pad is
    // the leading 0 in area; adding or removing a word below means changing the 30.
    const uint16_t paramOffset = 32 + 1 + 30 + 2 + 1;
    // The data follows the parameters without padding: 5 parameter bytes put it at 71.
    const uint16_t dataOffset = static_cast<uint16_t>(paramOffset + params.size());
    Bytes w = Words({uint16_t(params.size()), uint16_t(data.size()), maxParams, maxData, 0, 0, 0, 0, 0,
                     uint16_t(params.size()), paramOffset, uint16_t(data.size()), dataOffset, 1, sub});
    Bytes area = {0};
    area.insert(area.end(), params.begin(), params.end());
    area.insert(area.end(), data.begin(), data.end());
    MessageBuilder b(0x32, unicode ? 0x8001 : 0x0001);
    b.Block(w, area);
    return Run(b);
  }
  // Sends a built message through the request and returns what Process returns, or 99 if the
  // message was refused beforehand. Earlier replies and answers are dropped first, so Last and
  // ReplyError speak of this run alone.
  unsigned int Run(MessageBuilder& b) {
    // Bytes 28 and 29 are the header's UID, low byte first. Writing it here lets a test change uid
    // at any time before the run.
    b.Data()[28] = uint8_t(uid);
    b.Data()[29] = uint8_t(uid >> 8);
    session.sent.clear();
    tree->answers.clear();
    // Byte 11 is the high half of the second flags field, so 0x80 there is the 0x8000 unicode bit
    // that Trans2 sets.
    session.unicode = (b.Data()[11] & 0x80) != 0;
    if (!request.AssignNewMessage(b.Message())) return 99;
    return request.Process();
  }
  // The error of the one reply sent; 0 when no error reply went out.
  uint32_t ReplyError() const {
    if (session.sent.size() != 1 || session.sent[0].size() < 9) return 0;
    const Bytes& r = session.sent[0];
    // Puts the error class in the low byte and the code above it: class 1 with code 2 gives
    // 0x0201.
    return uint32_t{r[5]} | uint32_t{r[7]} << 8 | uint32_t{r[8]} << 16;
  }
  // Needs at least one captured answer; calling back() on an empty vector is undefined.
  const Answer& Last() const { return tree->answers.back(); }

  TestSession session;
  uint16_t uid = MessageBuilder::uid;  // the UID the requests carry
  ZnSMBRequest request{session};
  std::unique_ptr<TestTree> tree;
  std::string root;

 private:
  unsigned int savedEncoding_ = 30;
};

// The number of bytes follows from T. A bare literal is an int, so Le16 and Le32 exist to fix the
// width.
template <class T>
Bytes LeBytes(T v) {
  Bytes b;
  ZnAppend(b, v);
  return b;
}
inline Bytes Le16(uint16_t v) { return LeBytes(v); }
inline Bytes Le32(uint32_t v) { return LeBytes(v); }
// Joins the parts without padding, so any alignment bytes must be passed as a part.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline uint64_t LE(const Bytes& b, size_t at, size_t width) {
  uint64_t v = 0;
  // at() throws when the answer is too short, which fails the test instead of reading past the
  // end. Bytes 34 12 with width 2 give 0x1234; width may be at most 8.
  for (size_t i = 0; i < width; ++i) v |= uint64_t{b.at(at + i)} << (8 * i);
  return v;
}

}  // namespace trans2test
