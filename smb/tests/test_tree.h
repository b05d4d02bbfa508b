/*
 * Runs real SMB file commands against real files and gives the replies back in readable form.
 * TestSession::Run passes message bytes to the request, which calls the tree's handlers; these
 * reach the disk through the TestTree, TestDirectory and TestFile overrides, and Send stores each
 * reply. Locks live in the tree and are shared by its files, while saved searches sit in one table
 * for the whole process. A session must outlive its trees, since a tree enters itself in the
 * session's map and removes itself when destroyed.
 */
#pragma once
// A session double and a small disk tree over a temporary directory, for
// driving the tree's SMB command handlers through the request engine the way
// a session does (AndX links, the WRITE_RAW slot).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZnEndian.h"
#include "foundation/ZnSysEncoding.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnErrnoMap.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

namespace testtree {

using Bytes = std::vector<uint8_t>;

inline uint16_t Get16(const uint8_t* p) { return ZnLoad<uint16_t>(p); }
inline uint32_t Get32(const uint8_t* p) { return ZnLoad<uint32_t>(p); }
inline void Put16(Bytes& b, uint16_t v) { ZnAppend(b, v); }
inline void Put32(Bytes& b, uint32_t v) { ZnAppend(b, v); }

// Built from pointer and length, so it does not depend on a closing zero in the buffer. The tree
// also uses it to turn client names into path parts.
inline std::string Text(const ZnUniString& s) {
  const ZnByteBuffer b = s.AsEncoding(46, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

// One SMB message, block by block; the header carries the test TID, PID, UID.
class Message {
 public:
  static constexpr uint16_t kTid = 7;
  static constexpr uint16_t kPid = 0x1234;
  static constexpr uint16_t kUid = 100;

  // The uid and pid parameters let a test act as a second user or process on the same tree, for
  // lock and search ownership.
  explicit Message(uint8_t command, uint16_t flags2 = 0x0001, uint16_t uid = kUid, uint16_t pid = kPid) {
    bytes_ = {0xFF, 'S', 'M', 'B', command, 0, 0, 0, 0, 0x18, uint8_t(flags2), uint8_t(flags2 >> 8)};
    bytes_.resize(24, 0);
    Put16(bytes_, kTid);
    Put16(bytes_, pid);
    Put16(bytes_, uid);
    // The MID is fixed at 1, so replies are told apart by their order, not by this id.
    Put16(bytes_, 1);
  }
  // Appends a block: word count, words, byte count, bytes.
  Message& Block(const std::vector<uint16_t>& words, const Bytes& data = {}) {
    // Words are passed as values here, so the count is simply their number; it must fit one byte,
    // at most 255.
    bytes_.push_back(uint8_t(words.size()));
    for (uint16_t w : words) Put16(bytes_, w);
    Put16(bytes_, uint16_t(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  const Bytes& Data() const { return bytes_; }
  // Lets a Message be passed straight to Run or RunOne.
  operator const Bytes&() const { return bytes_; }

 private:
  Bytes bytes_;
};

// A buffer-format 4 name in ASCII.
inline Bytes Name(const std::string& name, uint8_t format = 4) {
  // Two bytes more than the name: the format byte in front and the closing zero, already there
  // from the fill. "AB" becomes 04 41 42 00.
  Bytes b(name.size() + 2, 0);
  b[0] = format;
  for (size_t i = 0; i < name.size(); ++i) b[i + 1] = uint8_t(name[i]);
  return b;
}

// Takes its first argument by value and extends that copy, so calls can be nested to join several
// names into one byte area.
inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A reply as the test reads it.
struct Reply {
  // The accessors below index this without bounds checks, so it must hold at least a full header,
  // and a full block for the word and byte readers.
  Bytes bytes;
  uint8_t Command() const { return bytes[4]; }
  // Puts the class in the low byte and the code above it, leaving out reserved byte 6: 01 in byte
  // 5 and 05 00 in bytes 7 and 8 give 0x0501, the form SetError takes.
  uint32_t Error() const { return uint32_t(bytes[5]) | uint32_t(bytes[7]) << 8 | uint32_t(bytes[8]) << 16; }
  uint16_t Flags2() const { return Get16(&bytes[10]); }
  // Block i: its word count at offset At(i).
  uint32_t At(uint32_t block) const {
    uint32_t at = 32;
    for (uint32_t i = 0; i < block; ++i) {
      // Follows the AndX link: after the word count come the next command, a reserved byte and, at
      // +3, the next block's offset from the start of the message. Block 0 starts at 32, so its
      // link offset is read at 35. Ask for a later block only if the chain has one.
      const uint32_t next = Get16(&bytes[at + 3]);
      at = next;
    }
    return at;
  }
  uint8_t WordCount(uint32_t block = 0) const { return bytes[At(block)]; }
  // Here i counts words, unlike ZnSMBRequest::Word, which takes a byte offset.
  uint16_t Word(uint32_t i, uint32_t block = 0) const { return Get16(&bytes[At(block) + 1 + 2 * i]); }
  // Also counted in words, so a 32-bit field may start at an odd index.
  uint32_t DWord(uint32_t i, uint32_t block = 0) const { return Get32(&bytes[At(block) + 1 + 2 * i]); }
  // With two words in block 0, the byte count sits at 32 + 1 + 4 = 37 and the byte area starts at
  // 39.
  uint16_t ByteCount(uint32_t block = 0) const { return Get16(&bytes[At(block) + 1 + 2 * WordCount(block)]); }
  const uint8_t* ByteArea(uint32_t block = 0) const { return &bytes[At(block) + 3 + 2 * WordCount(block)]; }
};

// Serves tree commands; session commands are all refused. Trees register themselves, so a test
// creates the session, then a TestTree on it, then calls Run.
class TestSession : public ZnSessionServices {
 public:
  bool unicode = false;
  uint16_t maxBuffer = 4356;
  uint32_t sessionKey = 0x0001E240;
  ZnTimeZone zone{0};
  // Two valid UIDs, so one test can check that a second user cannot use the first one's files or
  // searches.
  std::vector<uint16_t> users{Message::kUid, 200};
  // The pointers are not owned; TestTree adds its own in the constructor and erases it in the
  // destructor.
  std::map<uint16_t, ZnConnectionTree*> trees;
  std::vector<Reply> sent;
  // What the last Run ended with: the Process result that stopped it.
  unsigned int lastResult = 0;
  bool aborted = false;

  // Kept across Run calls, like a connection's single request object. As the last field it is
  // destroyed before the lists and map above.
  ZnSMBRequest request{*this};

  uint8_t SecurityMode() const override { return 1; }
  SMB_DIALECTTYPE Dialect() const override { return SMB_DialectNTLM012; }
  bool Unicode() const override { return unicode; }
  unsigned int ClientEncoding() const override { return 30; }
  bool NTStatusRequested() const override { return false; }
  void ClearNTStatusRequest() override {}
  bool AuthServerChecksPasswords() const override { return false; }
  bool AuthServerEncryptsPasswords() const override { return false; }
  uint16_t ClientMaxBuffer() const override { return maxBuffer; }
  const ZnTimeZone& TimeZone() const override { return zone; }
  bool UnixExtensions() const override { return false; }
  uint32_t SessionKey() const override { return sessionKey; }
  bool IsUser(uint16_t uid) const override {
    for (uint16_t u : users) {
      if (u == uid) return true;
    }
    return false;
  }
  ZnConnectionTree* ConnectionTree(uint16_t tid) override {
    auto it = trees.find(tid);
    return it == trees.end() ? nullptr : it->second;
  }
  void Send(std::unique_ptr<ZnNetBIOSMessage> m) override {
    sent.push_back(Reply{Bytes(m->Data(), m->Data() + m->Size())});
  }
  ZnUniString ClientName() const override { return ZnUniString("CLIENT"); }

  // Answers with an error so that a stray session command shows up as a failed reply instead of
  // seeming to work.
  unsigned int smbnegprot(ZnSMBRequest& r, const SMB_StringArray<SMB_DataBuffer<2>, 2>&) override { return Refuse(r); }
  unsigned int smbsesssetupx_nt_lm(ZnSMBRequest& r, SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT32, SMB_UINT32,
                                   const SMB_DataBuffer<6>&, const SMB_NT_UNICODE_PASSWORD&, const SMB_DataBuffer<0>&,
                                   const SMB_DataBuffer<0>&, const SMB_DataBuffer<0>&,
                                   const SMB_DataBuffer<0>&) override {
    return Refuse(r);
  }
  unsigned int smbsesssetupx(ZnSMBRequest& r, SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT32, const SMB_DataBuffer<6>&,
                             const SMB_DataBuffer<0>&, const SMB_DataBuffer<0>&, const SMB_DataBuffer<0>&,
                             const SMB_DataBuffer<0>&) override {
    return Refuse(r);
  }
  unsigned int smbuloggoffx(ZnSMBRequest& r) override { return Refuse(r); }
  unsigned int smbtcon(ZnSMBRequest& r, const SMB_DataBuffer<4>&, const SMB_DataBuffer<4>&,
                       const SMB_DataBuffer<7>&) override {
    return Refuse(r);
  }
  unsigned int smbtconx(ZnSMBRequest& r, SMB_ADDITIONAL, const SMB_DataBuffer<6>&, const SMB_DataBuffer<0>&,
                        const SMB_DataBuffer<8>&) override {
    return Refuse(r);
  }
  unsigned int smbtdis(ZnSMBRequest& r) override { return Refuse(r); }
  unsigned int smbexit(ZnSMBRequest& r) override { return Refuse(r); }
  unsigned int smbecho(ZnSMBRequest& r, SMB_UINT16) override { return Refuse(r); }

  // Hands one received message to the request engine as the session does,
  // and returns the replies it sent.
  std::vector<Reply> Run(const Bytes& bytes) {
    // The sent list keeps growing over the session's life; remembering its size lets Run return
    // the new replies alone.
    const size_t before = sent.size();
    auto message = std::make_unique<ZnNetBIOSMessage>();
    message->Assign(bytes.data(), uint32_t(bytes.size()));
    // While a raw write is held, the next message is its bare data with no SMB header. It must go
    // to the held write first, which gives back the message to process.
    if (WriteRawHeld()) message = TakeHeldWriteRaw(std::move(message));
    // The result can be ignored: after a failed assignment Process returns kUndecodable, which
    // ends the loop below.
    request.AssignNewMessage(std::move(message));
    for (;;) {
      lastResult = request.Process();
      // One link of an AndX chain is done and another follows in the same message, so the engine
      // is called again without loading anything.
      if (lastResult == ZnSMBRequest::kNextAndX) continue;
      // The engine leaves the answer for an unknown TID to its caller, so the error is built and
      // sent here before the loop ends.
      if (lastResult == ZnSMBRequest::kNoTree) {
        request.SetError(ZnSMBErr::ERRSRV_ERRinvid);
        request.SendResponse();
      }
      // Stays set for later runs; a test that goes on after a bad message must reset it.
      if (lastResult == ZnSMBRequest::kUndecodable) aborted = true;
      break;
    }
    return std::vector<Reply>(sent.begin() + long(before), sent.end());
  }
  // The one reply a request must have had.
  Reply RunOne(const Bytes& bytes) {
    std::vector<Reply> replies = Run(bytes);
    // With no reply or several, a filler is returned whose command and error match nothing
    // expected. Its 40 bytes keep the header accessors in bounds, so the test fails on a
    // comparison instead of crashing.
    return replies.size() == 1 ? replies[0] : Reply{Bytes(40, 0xEE)};
  }

 private:
  static unsigned int Refuse(ZnSMBRequest& r) {
    // Builds the error reply and returns 1, as the fakes' other handlers do once a reply is ready.
    r.SetError(ZnSMBErr::ERRSRV_ERRnosupport);
    return 1;
  }
};

class TestTree;

// Attributes of a Unix file as the test share shows them: a leading '.' is
// hidden, other-execute marks a system file, no owner write is read-only.
inline uint16_t AttributesOf(const std::string& name, const struct stat& st) {
  uint16_t a = 0;
  if (S_ISDIR(st.st_mode)) {
    // Directories skip the other two type bits, since execute permission on a directory means
    // access to its entries, not a system file.
    a |= 0x10;
  } else {
    a |= 0x20;
    if ((st.st_mode & S_IXOTH) != 0) a |= 0x04;
  }
  if ((st.st_mode & S_IWUSR) == 0) a |= 0x01;
  // The size check leaves out "." and the comparison leaves out "..". A file .profile with mode
  // 0644 gets 0x22; with mode 0444 it gets 0x23.
  if (name.size() > 1 && name[0] == '.' && name != "..") a |= 0x02;
  return a;
}

inline void FillEntry(ZnDirectoryEntry& e, const std::string& unixName, const struct stat& st,
                      const ZnNameGen::FNConfig* config) {
  // Must be set before SetNames, which derives the short and long names from it.
  e.name.unixname = ZnCString(unixName.c_str());
  ZnNameGen::SetNames(e.name.unixname, config, e.name.shortname, e.name.longname);
  e.attributes = AttributesOf(unixName, st);
  e.filesize = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
  e.modtime = uint32_t(st.st_mtime);
  e.accesstime = uint32_t(st.st_atime);
  // The stat fields used here hold no creation time, so the earliest of the three known times
  // stands in for it.
  e.createtime = uint32_t(std::min({st.st_mtime, st.st_atime, st.st_ctime}));
  // Cut to 32 bits for the protocol field; inodenum keeps the full number.
  e.fileid = uint32_t(st.st_ino);
  e.unixmode = st.st_mode;
  e.inodenum = st.st_ino;
  e.blocksize = S_ISDIR(st.st_mode) ? 0 : uint32_t(st.st_blksize);
  // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks are 4096
  // bytes.
  e.allocsize = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_blocks) * 512;
}

// The per-process saved core searches, by handle.
struct SavedSearch {
  // Marks the slot as taken from StartSearch on; path, pattern and attributes are filled in later
  // by CheckEndResume.
  bool used = false;
  std::string path;
  ZnUniString pattern;
  uint16_t attributes = 0;
  ZnDirectory::Owner owner;
};
inline std::vector<SavedSearch>& SavedSearches() {
  // Sized once and never resized, so references into it stay valid and a handle is simply an index
  // from 0 to 255. Being static, it is shared by all sessions and trees of the process.
  static std::vector<SavedSearch> saved(256);
  return saved;
}

// Lists a real directory into a sorted snapshot and walks it by index. A search starts with
// StartSearch or Resume, steps with Next, and ends in CheckEndResume, which either saves its state
// or frees the slot.
class TestDirectory : public ZnDirectory {
 public:
  explicit TestDirectory(ZnConnectionTree* tree) : ZnDirectory(tree, tree->FilenameConfig()) {}

  uint32_t Find(const ZnUniString& name, unsigned int, ZnDirectoryEntry& entry) override {
    const std::string dir(Path().Data());
    struct stat st;
    // Handled apart because Names leaves out "."; stat is used so that a directory reached through
    // a link is described, not the link.
    if (name == ZnUniString(".")) {
      if (stat(dir.c_str(), &st) != 0) return ZnSMBErr::ERRDOS_ERRbadpath;
      FillEntry(entry, ".", st, FilenameConfig());
      return 0;
    }
    for (const std::string& n : Names(dir)) {
      // An entry can vanish between listing and lstat; it is skipped rather than failing the whole
      // lookup.
      if (lstat((dir + "/" + n).c_str(), &st) != 0) continue;
      ZnDirectoryEntry e;
      FillEntry(e, n, st, FilenameConfig());
      // Either form of the name will do, without regard to case. Names are sorted, so of several
      // matches the first in that order wins.
      if (!name.MatchCaseless(e.name.longname) && !name.MatchCaseless(e.name.shortname)) continue;
      entry = e;
      return 0;
    }
    return ZnSMBErr::ERRDOS_ERRbadfile;
  }

  uint32_t StartSearch() override {
    std::vector<SavedSearch>& saved = SavedSearches();
    for (uint32_t h = 0; h < saved.size(); ++h) {
      // The lowest free slot is taken, so a freed handle is soon used again. With all 256 in use
      // the search fails with ERRnofids.
      if (saved[h].used) continue;
      saved[h].used = true;
      saved[h].owner = SearchOwner();
      handle_ = h;
      names_ = Names(Path().Data());
      next_ = 0;
      return 0;
    }
    return ZnSMBErr::ERRDOS_ERRnofids;
  }

  uint32_t Resume(unsigned int handle, unsigned int position, unsigned int) override {
    std::vector<SavedSearch>& saved = SavedSearches();
    // An unknown handle, a free slot and another owner's search all give the same answer, no more
    // files, so a client cannot continue a search that is not its own.
    if (handle >= saved.size() || !saved[handle].used || !(saved[handle].owner == SearchOwner())) {
      return ZnSMBErr::ERRDOS_ERRnofiles;
    }
    const SavedSearch& s = saved[handle];
    handle_ = handle;
    SetPath(ZnCString(s.path.c_str()));
    SetSearchAttributes(s.attributes);
    SetSearchName(s.pattern);
    // The directory is read again, so a saved position keeps its meaning only while the contents
    // stay the same.
    names_ = Names(s.path);
    next_ = position;
    return 0;
  }

  uint32_t Next(ZnDirectoryEntry& entry) override {
    const std::string dir(Path().Data());
    while (next_ < names_.size()) {
      const std::string n = names_[next_++];
      struct stat st;
      if (lstat((dir + "/" + n).c_str(), &st) != 0) continue;
      ZnDirectoryEntry e;
      FillEntry(e, n, st, FilenameConfig());
      // next_ has already moved on, so this is the index of the following name. The entry at index
      // 0 gets position 1, and Resume with 1 continues after it.
      e.position = next_;
      if (!Matches(e)) continue;
      // Read-only (0x01) and archive (0x20) never exclude an entry; other bits must be asked for.
      // A hidden file with 0x22 leaves 0x02 when the search attributes are 0, so it is skipped;
      // with search attributes 0x02 it is returned.
      if (FilterByAttributes() && (e.attributes & ~(SearchAttributes() | 0x21)) != 0) continue;
      entry = e;
      return 0;
    }
    return ZnSMBErr::ERRDOS_ERRnofiles;
  }

  void CheckEndResume(bool keep) override {
    std::vector<SavedSearch>& saved = SavedSearches();
    // True when no search was started, since handle_ then still has its out-of-table value.
    if (handle_ >= saved.size()) return;
    SavedSearch& s = saved[handle_];
    // A volume label search (0x08) is not kept even on request, as it has no listing to continue.
    if (keep && SearchAttributes() != 0x08) {
      s.path = Path().Data();
      s.pattern = SearchName();
      s.attributes = SearchAttributes();
      return;
    }
    // Overwriting with a fresh value clears used, which frees the slot for StartSearch.
    s = SavedSearch();
  }

  // The number a client sends back as the handle for Resume.
  unsigned int ServerID() override { return handle_; }

  // Drops the saved searches of one tree of a session.
  static void ReleaseSearches(const ZnSessionServices* session, uint16_t tid) {
    for (SavedSearch& s : SavedSearches()) {
      // Both session and TID must match, because different sessions may use the same TID in the
      // shared table.
      if (s.used && s.owner.session == session && s.owner.tid == tid) s = SavedSearch();
    }
  }
  // Lets a test check that finished searches have given their slots back.
  static uint32_t SavedCount() {
    uint32_t n = 0;
    for (const SavedSearch& s : SavedSearches()) n += s.used ? 1 : 0;
    return n;
  }

 private:
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened counts as empty, so a search there ends with no files
    // instead of an error of its own.
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    // readdir promises no order; sorting makes results repeatable and gives saved positions a
    // meaning.
    std::sort(names.begin(), names.end());
    return names;
  }

  bool Matches(const ZnDirectoryEntry& e) const {
    // Short-name searches use the older W311 wildcard rules, long-name searches the W95 rules.
    // Without wildcards both come down to comparing names without regard to case.
    if (ShortNamesOnly()) {
      if (!HasWildcards()) return ShortSearchName().MatchCaseless(e.name.shortname);
      return WildcardMatchW311(ShortSearchName(), e.name.shortname);
    }
    if (!HasWildcards()) return SearchName().MatchCaseless(e.name.longname);
    return WildcardMatchW95(SearchName(), e.name.longname);
  }

  unsigned int handle_ = 0xFFFFFFFF;
  std::vector<std::string> names_;
  uint32_t next_ = 0;
};

// Byte-range locks of the test share, held by file and PID.
struct RangeLock {
  // Used as an identity, not to reach the file; ~TestFile removes its locks so no entry outlives
  // its file.
  const ZnSMBFile* file;
  uint16_t pid;
  uint64_t offset;
  uint64_t length;
};

// An open file on a real descriptor. Constructing it touches nothing on disk; TestTree::FileOpen
// sets fd, and the I/O methods need that to have happened.
class TestFile : public ZnSMBFile {
 public:
  TestFile(TestTree& tree, bool writable, const ZnUniString& name, const ZnCString& dir, const ZnDirectoryEntry& e,
           SMB_FILEMODE mode, SMB_ACCESSMASK access, SMB_OPENFUNCTION openFunction, bool create);
  ~TestFile() override;

  uint32_t Seek(uint8_t mode, int64_t offset, int64_t& position) override {
    // Mode 0 counts from the start, 1 from the current position, and other values from the end.
    // The result is written only when lseek succeeds.
    const off_t at = lseek(fd, offset, mode == 0 ? SEEK_SET : mode == 1 ? SEEK_CUR : SEEK_END);
    if (at < 0) return ZnConvertErrnoToSMBError(SMB_DialectNTLM012);
    position = at;
    return 0;
  }
  uint32_t Flush() override { return fsync(fd) == 0 ? 0 : ZnConvertErrnoToSMBError(SMB_DialectNTLM012); }
  uint32_t Read(unsigned int, uint32_t maximum, uint32_t minimum, void* buffer, uint32_t, uint32_t& read) override {
    // Recorded before reading, so failed reads are logged too. The minimum is just noted: a read
    // near the end of the file returns what there is.
    readCalls.push_back({maximum, minimum});
    const ssize_t n = ::read(fd, buffer, maximum);
    if (n < 0) return ZnConvertErrnoToSMBError(SMB_DialectNTLM012);
    read = uint32_t(n);
    // Returned after the data and count are in place, so a test can produce a read that delivers
    // bytes and still reports an error.
    return failRead;
  }
  uint32_t NotifyChange(unsigned int, uint16_t, uint16_t, bool) override { return ZnSMBErr::ERRSRV_ERRnosupport; }
  uint32_t Truncate(uint64_t size) override {
    return ftruncate(fd, off_t(size)) == 0 ? 0 : ZnConvertErrnoToSMBError(SMB_DialectNTLM012);
  }
  uint32_t Write(unsigned int, uint32_t count, const void* data, uint32_t, uint32_t& written) override {
    const ssize_t n = ::write(fd, data, count);
    if (n < 0) return ZnConvertErrnoToSMBError(SMB_DialectNTLM012);
    // May be less than count, since write can stop short; the caller has to go by this number.
    written = uint32_t(n);
    return 0;
  }
  uint32_t Close(ZnSMBRequest&) override;
  uint32_t Lock(uint16_t pid, uint64_t offset, uint64_t length, SMB_LOCKING_TYPE) override;
  uint32_t Unlock(uint16_t pid, uint64_t offset, uint64_t length) override;
  uint32_t ReleaseOplock() override { return 0; }

  int fd = -1;
  // Set by FileAllocate when the name did not exist; FileOpen uses it to choose the open flags and
  // the reported action.
  bool create = false;
  uint32_t failRead = 0;
  std::vector<std::pair<uint32_t, uint32_t>> readCalls;

 private:
  TestTree& testTree_;
};

class TestTree : public ZnConnectionTree {
 public:
  explicit TestTree(TestSession& session, uint16_t tid = Message::kTid)
      : ZnConnectionTree(session, tid, ZnUniString("\\\\SERVER\\SHARE"), ZnUniString("Share"),
                         ZnCString(MakeRoot().c_str()), UnixTree),
        session_(session) {
    // The base class received the directory's name in the initialiser, before this field existed,
    // so it is read back from there.
    root = RootDirName().Data();
    session.trees[tid] = this;
  }
  ~TestTree() override {
    // Comes first, while this object's locks and counters still exist: ~TestFile reaches into
    // locks, and these fields are gone by the time the base destructor runs.
    Files().Flush(true);
    TestDirectory::ReleaseSearches(&session_, Tid());
    session_.trees.erase(Tid());
    std::string command = "rm -rf '" + root + "'";
    if (std::system(command.c_str()) != 0) {
      // Nothing to do: a leftover temporary directory harms no test.
    }
  }

  std::string root;
  bool writable = true;
  // A right is tested as 1 << right, so right number 2 is denied by setting 0x04.
  uint32_t deniedRights = 0;     // bit per right
  bool leaveIncomplete = false;  // FileOpen waits for an outside event
  bool keepPending = false;      // ... and keeps the waiting open
  bool deferClose = false;       // Close waits for an outside event
  int closes = 0;
  std::vector<RangeLock> locks;
  std::vector<std::string> touched;  // "name write-seconds"

  std::string Path(const std::string& name) const { return root + "/" + name; }
  void MakeFile(const std::string& name, const std::string& content, mode_t mode = 0644) {
    const int fd = open(Path(name).c_str(), O_CREAT | O_TRUNC | O_WRONLY, mode);
    if (fd < 0) return;
    if (!content.empty() && write(fd, content.data(), content.size()) < 0) {
      // The test's own checks find a short file.
    }
    // open reduces the mode by the process umask, so 0666 could end up as 0644; fchmod sets
    // exactly what the test asked for.
    fchmod(fd, mode);
    close(fd);
  }
  void MakeDir(const std::string& name) { mkdir(Path(name).c_str(), 0755); }
  bool Exists(const std::string& name) const {
    struct stat st;
    // lstat looks at the name itself, so a symbolic link counts as present even if its target is
    // missing.
    return lstat(Path(name).c_str(), &st) == 0;
  }
  std::string Content(const std::string& name) const {
    std::string out;
    const int fd = open(Path(name).c_str(), O_RDONLY);
    // A marker rather than an empty string, so a missing file cannot pass for an empty one.
    if (fd < 0) return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fd);
    return out;
  }
  uint64_t Size(const std::string& name) const {
    struct stat st;
    return lstat(Path(name).c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
  }

  bool Writable() override { return writable; }
  uint32_t EnsureRight(ZnSMBRequest& request, ZnSMBRights::rights right) override {
    if ((deniedRights & (1u << right)) == 0) return 0;
    // The error reply is built here as well as returned, so a handler that gets a nonzero result
    // can stop at once.
    request.SetError(ZnSMBErr::ERRDOS_ERRnoaccess);
    return ZnSMBErr::ERRDOS_ERRnoaccess;
  }
  void PopulateUser(unsigned short, const ZnSMBUser&) override {}
  void RemoveUser(unsigned short) override {}

  uint32_t GetVolumeInfo(ZnSMBRequest&, VolumeInfo& info) override {
    // Fixed figures make replies predictable: 1000 units of 8 blocks of 512 bytes are 4,096,000
    // bytes, with 250 units or 1,024,000 bytes free.
    info.totalUnitsSmall = 1000;
    info.freeUnitsSmall = 250;
    info.blocksPerUnitSmall = 8;
    info.blockSize = 512;
    return 0;
  }

  uint32_t FileAllocate(ZnSMBRequest&, ZnUniString path, const SMB_FILEMODE& mode, const SMB_ACCESSMASK& access,
                        const SMB_OPENFUNCTION& openFunction, ZnSMBFile*& file, bool& create) override {
    TestDirectory dir(this);
    ZnDirectoryEntry entry;
    uint32_t error = PathToDirAndEntry(path, &dir, entry);
    if (error == 0) {
      // The low two bits say what to do with an existing file: 1 opens it, 2 truncates it, and 0
      // or 3 fail. Bit 0x10 below allows creating a missing one, so 0x12 truncates or creates, and
      // 0x10 alone accepts new files only.
      if ((openFunction & 0x03) != 1 && (openFunction & 0x03) != 2) return ZnSMBErr::ERRDOS_ERRfilexists;
      create = false;
    } else if (error == ZnSMBErr::ERRDOS_ERRbadfile) {
      if ((openFunction & 0x10) == 0) return ZnSMBErr::ERRDOS_ERRbadfile;
      ZnUniString last;
      // Resolved a second time for the parent directory and last name, because the first lookup
      // found no entry to describe.
      error = PathToDirAndName(path, &dir, last);
      if (error != 0) return error;
      const ZnByteBuffer unix = last.AsEncoding(ZnSysEncoding::filesystem, 0);
      // With no file on disk yet, the name is all the entry can hold; FileOpen fills in the rest
      // once the file exists.
      entry.name.unixname = ZnCString(unix.Data(), unix.Length());
      create = true;
    } else {
      return error;
    }
    // Passed out as a raw pointer; creation, truncation and opening are left to FileOpen.
    file = new TestFile(*this, writable, path, dir.Path(), entry, mode, access, openFunction, create);
    return 0;
  }

  uint32_t FileOpen(ZnSMBRequest&, ZnSMBFile* smbFile) override {
    // Valid because FileAllocate of this tree creates TestFile objects and nothing else.
    TestFile* file = static_cast<TestFile*>(smbFile);
    const std::string path =
        std::string(file->DirectoryId().Data()) + "/" + file->DirectoryEntry().name.unixname.Data();
    const uint8_t access = file->Mode() & 0x07;
    // 1 is write only, 2 read and write; the remaining values open for reading.
    int flags = access == 1 ? O_WRONLY : access == 2 ? O_RDWR : O_RDONLY;
    const bool truncate = !file->create && (file->OpenFunction() & 0x03) == 2;
    // O_EXCL turns a file that appeared since FileAllocate into an error, so the action "created"
    // is never reported for someone else's file.
    if (file->create) flags |= O_CREAT | O_EXCL;
    if (truncate) flags |= O_TRUNC;
    // O_NOFOLLOW refuses a symbolic link as the last path part, which could lead out of the test
    // directory.
    file->fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file->fd < 0) return ZnConvertErrnoToSMBError(SMB_DialectNTLM012);
    struct stat st;
    fstat(file->fd, &st);
    // Refreshed after opening, so the size is 0 after truncation and a new file gets its times and
    // inode. The old name is passed as a temporary string and survives the overwriting of the
    // entry.
    FillEntry(file->DirectoryEntry(), file->DirectoryEntry().name.unixname.Data(), st, FilenameConfig());
    file->ReferenceAccessAllowed()[0] = access;
    *file->ReferenceActionTaken() = file->create ? 2 : truncate ? 3 : 1;
    // The descriptor is already open at this point; only the completion of the request is held
    // back. keepPending has an effect only together with leaveIncomplete.
    if (leaveIncomplete) file->Incomplete();
    if (leaveIncomplete && keepPending) SetPendingOpen(file);
    return 0;
  }

  ZnDirectory* AllocDir() override { return new TestDirectory(this); }

  uint32_t DeletePathname(ZnSMBRequest&, const ZnCString& dir, const ZnDirectoryEntry& entry) override {
    const std::string path = std::string(dir.Data()) + "/" + entry.name.unixname.Data();
    // Directories and files need different calls; the attribute from the lookup decides. rmdir
    // fails on a directory that is not empty, and that error goes to the client.
    const int r = (entry.attributes & 0x10) != 0 ? rmdir(path.c_str()) : unlink(path.c_str());
    return r == 0 ? 0 : ZnConvertErrnoToSMBError(SMB_DialectNTLM012);
  }
  uint32_t MakeDirectory(ZnSMBRequest&, const ZnCString& dir, const ZnUniString& name) override {
    const std::string path = std::string(dir.Data()) + "/" + Text(name);
    return mkdir(path.c_str(), 0755) == 0 ? 0 : ZnConvertErrnoToSMBError(SMB_DialectNTLM012);
  }
  uint32_t Rename(ZnSMBRequest&, const ZnCString& oldDir, const ZnDirectoryEntry& oldEntry, const ZnCString& newDir,
                  const ZnUniString& newName) override {
    const std::string from = std::string(oldDir.Data()) + "/" + oldEntry.name.unixname.Data();
    const std::string to = std::string(newDir.Data()) + "/" + Text(newName);
    // On the same file system rename replaces an existing target file without an error.
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : ZnConvertErrnoToSMBError(SMB_DialectNTLM012);
  }
  uint32_t Touch(ZnSMBRequest&, const ZnCString& dir, const ZnDirectoryEntry& entry, const ZnTimeVal& access,
                 const ZnTimeVal& write, const ZnTimeVal&) override {
    const std::string path = std::string(dir.Data()) + "/" + entry.name.unixname.Data();
    struct timespec times[2];
    times[0].tv_sec = access.Seconds();
    // A time of 0 seconds means leave it alone: UTIME_OMIT keeps the stored value, where a plain 0
    // would set the file to 1970.
    times[0].tv_nsec = access.Seconds() == 0 ? UTIME_OMIT : 0;
    times[1].tv_sec = write.Seconds();
    times[1].tv_nsec = write.Seconds() == 0 ? UTIME_OMIT : 0;
    // Logged before the call, so failed attempts appear too. A write time of 86400 on A.TXT gives
    // "A.TXT 86400", and 0 shows an omitted time.
    touched.push_back(std::string(entry.name.unixname.Data()) + " " + std::to_string(write.Seconds()));
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? 0 : ZnConvertErrnoToSMBError(SMB_DialectNTLM012);
  }
  uint32_t Chmod(ZnSMBRequest&, const ZnCString& dir, const ZnDirectoryEntry& entry,
                 const SMB_FILEATTRIBUTE& attributes) override {
    const std::string path = std::string(dir.Data()) + "/" + entry.name.unixname.Data();
    // Only the read-only bit is stored. Both modes lack other-execute, so a file that showed as a
    // system file (0x04) loses that mark.
    const mode_t mode = (attributes & 0x01) != 0 ? 0444 : 0644;
    return chmod(path.c_str(), mode) == 0 ? 0 : ZnConvertErrnoToSMBError(SMB_DialectNTLM012);
  }

 private:
  static std::string MakeRoot() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/h19treeXXXXXX";
    const char* made = mkdtemp(pattern);
    // A path that should not exist makes later file operations fail visibly instead of running in
    // some other directory.
    return made != nullptr ? made : "/nonexistent";
  }
  TestSession& session_;
};

inline TestFile::TestFile(TestTree& tree, bool writable, const ZnUniString& name, const ZnCString& dir,
                          const ZnDirectoryEntry& e, SMB_FILEMODE mode, SMB_ACCESSMASK access,
                          SMB_OPENFUNCTION openFunction, bool isCreate)
    : ZnSMBFile(tree, writable, name, dir, e, mode, access, openFunction), create(isCreate), testTree_(tree) {}

inline TestFile::~TestFile() {
  if (fd >= 0) ::close(fd);
  std::vector<RangeLock>& locks = testTree_.locks;
  // Walks backwards so that erasing an element does not shift the ones still to be checked.
  for (size_t i = locks.size(); i > 0; --i) {
    if (locks[i - 1].file == this) locks.erase(locks.begin() + long(i - 1));
  }
}

inline uint32_t TestFile::Close(ZnSMBRequest&) {
  // Counts each call, deferred ones included.
  ++testTree_.closes;
  if (testTree_.deferClose) {
    // The descriptor stays open in this case; a later Close or the destructor closes it.
    Incomplete();
    return 0;
  }
  if (fd >= 0 && ::close(fd) != 0) {
    // Forgotten even after a failed close, so the destructor does not close a number that may by
    // then belong to another file.
    fd = -1;
    return ZnConvertErrnoToSMBError(SMB_DialectNTLM012);
  }
  fd = -1;
  return 0;
}

inline bool Overlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) {
  if (alen == 0 || blen == 0) return false;
  // A sum that wraps is held at the largest value: offset 0xFFFFFFFFFFFFFFFE with length 10 would
  // wrap to 8 and miss real overlaps. Ends are exclusive, so 0 to 10 and 10 to 15 do not overlap.
  const uint64_t aend = a + alen < a ? ~uint64_t{0} : a + alen;
  const uint64_t bend = b + blen < b ? ~uint64_t{0} : b + blen;
  return a < bend && b < aend;
}

inline uint32_t TestFile::Lock(uint16_t pid, uint64_t offset, uint64_t length, SMB_LOCKING_TYPE) {
  for (const RangeLock& l : testTree_.locks) {
    // Ranges conflict unless both file object and PID are the same, so one process that opens a
    // file twice can block itself. The lock type is ignored, which makes shared locks exclusive.
    if ((l.file != this || l.pid != pid) && Overlap(l.offset, l.length, offset, length)) {
      return ZnSMBErr::ERRDOS_ERRlock;
    }
  }
  testTree_.locks.push_back({this, pid, offset, length});
  return 0;
}

inline uint32_t TestFile::Unlock(uint16_t pid, uint64_t offset, uint64_t length) {
  std::vector<RangeLock>& locks = testTree_.locks;
  for (size_t i = 0; i < locks.size(); ++i) {
    // The range must equal a held lock exactly; part of one cannot be released. If the same range
    // was locked twice, one call removes one entry.
    if (locks[i].file == this && locks[i].pid == pid && locks[i].offset == offset && locks[i].length == length) {
      locks.erase(locks.begin() + long(i));
      return 0;
    }
  }
  return ZnSMBErr::ERRDOS_ERRlock;
}

}  // namespace testtree
