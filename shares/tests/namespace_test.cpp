// The namespace operations of a disk share acting on the Unix files.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "lockd/ZnLockdServer.h"
#include "shares/ZnLockManager.h"
#include "shares/tests/disk_fixture.h"
#include "shares/tests/openfile_fixture.h"
#include "smb/ZnSMBError.h"
#include "system/ZnEventLoop.h"

namespace namespace_test {

class NamespaceTest : public DiskFixture {
 protected:
  void Open(const std::map<std::string, std::string>& keys = {}) {
    tree_.reset();
    Load(keys);
    tree_ = Connect();
    tree_->PopulateAccount(1, U("root"), true, U("root"));
    request_ = MakeRequest(session_, 1);
    tree_->StartProcessing();
    ASSERT_EQ(tree_->SetUserContext(*request_), 0u);
  }

  // The entry of a name in a directory of the share, as a lookup fills it.
  ZnDirectoryEntry Entry(const std::string& directory, const std::string& name) {
    ZnDirectoryEntry entry;
    entry.name.unixname = ZnCString(name.c_str());
    tree_->StartProcessing();
    tree_->SetUserContext(*request_);
    EXPECT_EQ(tree_->UpdateEntry(CPath(directory.empty() ? name : directory + "/" + name), entry, nullptr), 0) << name;
    return entry;
  }

  uint32_t Chmod(const std::string& name, uint16_t attributes) {
    return tree_->Chmod(*request_, CPath(""), Entry("", name), SMB_FILEATTRIBUTE(attributes));
  }

  std::unique_ptr<ZnUnixConnectionTree> tree_;
  std::unique_ptr<ZnSMBRequest> request_;
};

TEST_F(NamespaceTest, ChmodMapsAttributesOntoModeBits) {
  File("file", 0664);
  Dir("folder", 0755);
  Open({{"files/attr/hidden/forfiles", "{(1)}"}});
  const uint16_t now = Entry("", "file").attributes;
  ASSERT_EQ(now & 0x01, 0);
  EXPECT_EQ(Chmod("file", now | 0x01), 0u);
  EXPECT_EQ(Mode("file"), 0444u);
  // Clearing it brings back the write bits of the share's file mode only.
  EXPECT_EQ(Chmod("file", Entry("", "file").attributes & ~0x01), 0u);
  EXPECT_EQ(Mode("file"), 0644u);
  EXPECT_EQ(Chmod("file", Entry("", "file").attributes | 0x02), 0u);
  EXPECT_EQ(Mode("file"), 0645u);
  EXPECT_EQ(Entry("", "file").attributes & 0x02, 0x02);
  // A directory without a hidden mask keeps its mode.
  EXPECT_EQ(Chmod("folder", Entry("", "folder").attributes | 0x02), 0u);
  EXPECT_EQ(Mode("folder"), 0755u);
  // The volume bit cannot be set or cleared.
  EXPECT_EQ(Chmod("file", Entry("", "file").attributes | 0x08), ZnSMBErr::ERRDOS_ERRbadfunc);
  EXPECT_EQ(Mode("file"), 0645u);
}

TEST_F(NamespaceTest, TimesOwnerNodeAndLength) {
  File("file", 0644, "content");
  Open();
  ZnDirectoryEntry entry = Entry("", "file");
  entry.accesstime = 1000;
  entry.modtime = 2000;
  // Times of 0 keep what the entry holds.
  EXPECT_EQ(tree_->Touch(*request_, CPath(""), entry, ZnTimeVal(), ZnTimeVal(), ZnTimeVal()), 0u);
  struct stat st;
  ASSERT_EQ(stat(Path("file").c_str(), &st), 0);
  EXPECT_EQ(st.st_atime, 1000);
  EXPECT_EQ(st.st_mtime, 2000);
  ZnTimeVal later;
  later.now();
  EXPECT_EQ(tree_->Touch(*request_, CPath(""), entry, ZnTimeVal(), later, ZnTimeVal()), 0u);
  ASSERT_EQ(stat(Path("file").c_str(), &st), 0);
  EXPECT_EQ(uint32_t(st.st_mtime), later.Seconds());

  EXPECT_EQ(tree_->Chown(*request_, CPath(""), entry, 65534, 65534), 0u);
  ASSERT_EQ(stat(Path("file").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);

  // The full 64-bit length.
  const uint64_t length = (uint64_t{1} << 32) + 10;
  EXPECT_EQ(tree_->Truncate(*request_, CPath(""), entry, length), 0u);
  ASSERT_EQ(stat(Path("file").c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), length);
  ZnDirectoryEntry missing;
  missing.name.unixname = ZnCString("missing");
  EXPECT_EQ(tree_->Truncate(*request_, CPath(""), missing, 0), ZnSMBErr::ERRDOS_ERRbadfile);

  // Only the permission bits of a node are used: no device is made.
  missing.name.unixname = ZnCString("node");
  EXPECT_EQ(tree_->Mknod(*request_, CPath(""), missing, S_IFCHR | 0640, makedev(1, 3)), 0u);
  ASSERT_EQ(lstat(Path("node").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(NamespaceTest, MakeDirectoryAndRenameValidateTheNewName) {
  File("old", 0644);
  File("target", 0644, "replaced");
  Open();
  EXPECT_EQ(tree_->MakeDirectory(*request_, CPath(""), U("NEWDIR")), 0u);
  EXPECT_EQ(Mode("newdir"), 0755u);
  EXPECT_TRUE(S_ISDIR(Entry("", "newdir").unixmode));
  EXPECT_EQ(tree_->MakeDirectory(*request_, CPath(""), U("newdir")), ZnSMBErr::ERRDOS_ERRfilexists);
  EXPECT_EQ(tree_->MakeDirectory(*request_, CPath("nodir"), U("x")), ZnSMBErr::ERRDOS_ERRbadpath);

  EXPECT_EQ(tree_->Rename(*request_, CPath(""), Entry("", "old"), CPath("newdir"), U("Moved.Txt")), 0u);
  EXPECT_TRUE(Exists("newdir/Moved.Txt"));
  EXPECT_FALSE(Exists("old"));
  // An existing target is never replaced.
  EXPECT_EQ(tree_->Rename(*request_, CPath("newdir"), Entry("newdir", "Moved.Txt"), CPath(""), U("target")),
            ZnSMBErr::ERRDOS_ERRfilexists);
  EXPECT_TRUE(Exists("newdir/Moved.Txt"));
  struct stat st;
  ASSERT_EQ(stat(Path("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 8);
  // Names that would leave the directory are refused before any call.
  for (const char* name : {"..", "."}) {
    EXPECT_EQ(tree_->Rename(*request_, CPath(""), Entry("", "target"), CPath("newdir"), U(name)),
              ZnSMBErr::ERRDOS_ERRnoaccess);
    EXPECT_EQ(tree_->MakeDirectory(*request_, CPath("newdir"), U(name)), ZnSMBErr::ERRDOS_ERRnoaccess);
  }
  EXPECT_TRUE(Exists("target"));

  Open({{"files/allowednames", "{(1)}"}});
  EXPECT_EQ(tree_->MakeDirectory(*request_, CPath(""), U("averylongname")), ZnSMBErr::ERRDOS_ERRnoaccess);
  EXPECT_FALSE(Exists("averylongname"));
  EXPECT_EQ(tree_->Rename(*request_, CPath(""), Entry("", "target"), CPath(""), U("averylongname")),
            ZnSMBErr::ERRDOS_ERRnoaccess);
  EXPECT_TRUE(Exists("target"));
}

// The names the share's root holds on disk.
std::set<std::string> OnDisk(const std::string& root) {
  std::set<std::string> names;
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
  }
  closedir(dir);
  return names;
}

TEST_F(NamespaceTest, ChangeOfCaseRenamesButReplacesNoOtherFile) {
  File("r2.txt", 0644, "r2");
  Dir("dd");
  File("a", 0644, "lower");
  File("A", 0644, "upper");
  struct Step {
    const char* lower16;
    const char* from;
    const char* to;
    uint32_t result;
    std::set<std::string> after;
  };
  // In order: each step starts from the names the one before left.
  const Step steps[] = {
      {"0", "r2.txt", "R2.TXT", 0, {"R2.TXT", "dd", "a", "A"}},
      {"0", "dd", "DD", 0, {"R2.TXT", "DD", "a", "A"}},
      // "A" is another file: it stays, and so does "a".
      {"0", "a", "A", ZnSMBErr::ERRDOS_ERRfilexists, {"R2.TXT", "DD", "a", "A"}},
      {"0", "A", "a", ZnSMBErr::ERRDOS_ERRfilexists, {"R2.TXT", "DD", "a", "A"}},
      // Onto itself: a success that changes nothing.
      {"0", "A", "A", 0, {"R2.TXT", "DD", "a", "A"}},
      {"0", "R2.TXT", "r2.Txt", 0, {"r2.Txt", "DD", "a", "A"}},
      // A change of case only is kept as written, past the share's
      // lowering of names written in capitals...
      {"1", "r2.Txt", "R2.TXT", 0, {"R2.TXT", "DD", "a", "A"}},
      {"1", "DD", "Dd", 0, {"R2.TXT", "Dd", "a", "A"}},
      {"1", "Dd", "DD", 0, {"R2.TXT", "DD", "a", "A"}},
      // ...which still shapes every other new name.
      {"1", "R2.TXT", "NEW.TXT", 0, {"new.txt", "DD", "a", "A"}},
  };
  for (const Step& step : steps) {
    Open({{"files/lower16", std::string("{(") + step.lower16 + ")}"}});
    EXPECT_EQ(tree_->Rename(*request_, CPath(""), Entry("", step.from), CPath(""), U(step.to)), step.result)
        << step.from << " -> " << step.to;
    ZnUnixConnectionTree::ReleaseIdentity();
    EXPECT_EQ(OnDisk(Path("")), step.after) << step.from << " -> " << step.to;
  }
  std::ifstream lower(Path("a"));
  std::ifstream upper(Path("A"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lower), {}), "lower");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(upper), {}), "upper");
}

TEST_F(NamespaceTest, DeleteRemovesFilesDirectoriesAndLinks) {
  File("file");
  Dir("empty");
  Dir("full");
  File("full/inside");
  Dir("kept");
  Link("kept", "alias");
  Open({{"followlinks", "{(1)}"}});
  EXPECT_EQ(tree_->DeletePathname(*request_, CPath(""), Entry("", "file")), 0u);
  EXPECT_FALSE(Exists("file"));
  EXPECT_EQ(tree_->DeletePathname(*request_, CPath(""), Entry("", "empty")), 0u);
  EXPECT_FALSE(Exists("empty"));
  EXPECT_EQ(tree_->DeletePathname(*request_, CPath(""), Entry("", "full")), ZnSMBErr::ERRDOS_ERRfilexists);
  EXPECT_TRUE(Exists("full/inside"));
  // The link is seen as a directory; deleting it takes the link only.
  const ZnDirectoryEntry alias = Entry("", "alias");
  ASSERT_EQ(alias.attributes & 0x10, 0x10);
  EXPECT_EQ(tree_->DeletePathname(*request_, CPath(""), alias), 0u);
  EXPECT_FALSE(Exists("alias"));
  EXPECT_TRUE(Exists("kept"));
  ZnDirectoryEntry gone;
  gone.name.unixname = ZnCString("gone");
  EXPECT_EQ(tree_->DeletePathname(*request_, CPath(""), gone), ZnSMBErr::ERRDOS_ERRbadfile);
}

// A second session engine's view of the lock daemon: it hears no notices.
using OtherEngine = QuietHost;

const uint32_t kBadShare = ZnSMBErr::Value(ZnSMBErr::ERRDOS, 32);

// Deletes and renames through a share whose engine asks the real lock
// daemon (in a child process) whether another engine or open holds the file.
class HeldFilesTest : public OpenFileFixture {
 protected:
  void SetUp() override {
    OpenFileFixture::SetUp();
    const std::string portFile = scratch_ + "/lockd.port";
    daemon_ = fork();
    if (daemon_ == 0) {
      ZnLockdServer::Options options;
      options.portFile = portFile;
      options.errorLog = scratch_ + "/lockd-errors";
      ZnLockdServer server(options);
      _exit(server.Run());
    }
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::ifstream in(portFile);
      unsigned int port = 0;
      if (in >> port) port_ = static_cast<uint16_t>(port);
      if (port_ == 0) usleep(10000);
    }
    ASSERT_NE(port_, 0) << "the daemon did not start";
    ASSERT_TRUE(mine_.Initialise(port_, ZnLockManager::UseDaemon, 5));
    ASSERT_TRUE(other_.Initialise(port_, ZnLockManager::UseDaemon, 5));
    the_lock_manager = &mine_;
  }
  void TearDown() override {
    files_.clear();
    tree_.reset();
    the_lock_manager = nullptr;
    if (daemon_ > 0) {
      kill(daemon_, SIGKILL);
      waitpid(daemon_, nullptr, 0);
    }
    OpenFileFixture::TearDown();
  }

  // The other engine opens the file (its session 9); the descriptor.
  int OtherOpens(const std::string& relative) {
    const int fd = open(Path(relative).c_str(), O_RDONLY | O_CLOEXEC);
    unsigned int device = 0, inode = 0, granted = 0, key = 0;
    EXPECT_EQ(other_.OpenLock(9, 1, device, inode, ZnLockManager::UseDaemon, static_cast<unsigned int>(fd),
                              U(Path(relative)), 0, 0x40, U("PC2"), granted, key),
              0u);
    otherIds_[fd] = {device, inode};
    return fd;
  }
  void OtherCloses(int fd) {
    other_.FileClose(9, static_cast<unsigned int>(fd), otherIds_[fd].first, otherIds_[fd].second,
                     ZnLockManager::UseDaemon);
    close(fd);
  }

  ZnDirectoryEntry Entry(const std::string& directory, const std::string& name) {
    ZnDirectoryEntry entry;
    entry.name.unixname = ZnCString(name.c_str());
    tree_->StartProcessing();
    tree_->SetUserContext(*request_);
    EXPECT_EQ(tree_->UpdateEntry(CPath(directory.empty() ? name : directory + "/" + name), entry, nullptr), 0);
    return entry;
  }
  uint32_t Rename(const std::string& directory, const std::string& name, const std::string& to) {
    return tree_->Rename(*request_, CPath(directory), Entry(directory, name), CPath(directory), U(to));
  }
  uint32_t Delete(const std::string& directory, const std::string& name) {
    return tree_->DeletePathname(*request_, CPath(directory), Entry(directory, name));
  }

  pid_t daemon_ = 0;
  uint16_t port_ = 0;
  OtherEngine mineHost_, otherHost_;
  ZnLockManager mine_{mineHost_};
  ZnLockManager other_{otherHost_};
  std::map<int, std::pair<unsigned int, unsigned int>> otherIds_;
};

TEST_F(HeldFilesTest, OpenElsewhereIsNeitherDeletedNorRenamed) {
  File("doc", 0644, "work");
  Dir("folder");
  Dir("folder/sub");
  File("folder/sub/inner", 0644, "deep");
  File("folderx", 0644);
  Open();
  const int doc = OtherOpens("doc");
  const int inner = OtherOpens("folder/sub/inner");
  EXPECT_EQ(Delete("", "doc"), kBadShare);
  EXPECT_EQ(Rename("", "doc", "doc2"), kBadShare);
  EXPECT_EQ(Content("doc"), "work");
  // A directory with an open file anywhere below it stays where it is.
  EXPECT_EQ(Rename("", "folder", "moved"), ZnSMBErr::ERRDOS_ERRnoaccess);
  EXPECT_EQ(Rename("folder", "sub", "moved"), ZnSMBErr::ERRDOS_ERRnoaccess);
  EXPECT_TRUE(Exists("folder/sub/inner"));
  // Names that only start alike are free.
  EXPECT_EQ(Rename("", "folderx", "foldery"), 0u);

  OtherCloses(doc);
  OtherCloses(inner);
  EXPECT_EQ(Rename("", "folder", "moved"), 0u);
  EXPECT_EQ(Rename("", "doc", "doc2"), 0u);
  EXPECT_EQ(Delete("", "doc2"), 0u);
  EXPECT_FALSE(Exists("doc2"));
  EXPECT_EQ(Content("moved/sub/inner"), "deep");
}

// The share's own open holds the file against a delete by name; closing it
// with delete on close removes it, unless another open still holds it: the
// client's own other open deletes it at its close, another engine's keeps it.
TEST_F(HeldFilesTest, DeleteOnCloseIsNotHeldBackByItsOwnOpen) {
  File("mine", 0644, "x");
  File("shared", 0644, "y");
  Open();
  uint32_t error = 0;
  ZnSMBUnixFile* own = OpenFile("mine", 0x42, 0x01, error).release();
  ASSERT_NE(own, nullptr) << error;
  ZnSMBUnixFile* second = OpenFile("shared", 0x42, 0x01, error).release();
  ASSERT_NE(second, nullptr) << error;
  tree_->Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(1, own));
  tree_->Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(2, second));
  EXPECT_EQ(Delete("", "mine"), kBadShare);
  own->DeleteOnClose(true);
  EXPECT_EQ(Close(*own), 0u);
  EXPECT_FALSE(Exists("mine"));

  const int elsewhere = OtherOpens("shared");
  second->DeleteOnClose(true);
  EXPECT_EQ(Close(*second), kBadShare);
  EXPECT_EQ(Content("shared"), "y");
  OtherCloses(elsewhere);

  File("twice", 0644, "z");
  ZnSMBUnixFile* first = OpenFile("twice", 0x42, 0x01, error).release();
  ASSERT_NE(first, nullptr) << error;
  ZnSMBUnixFile* last = OpenFile("twice", 0x42, 0x01, error).release();
  ASSERT_NE(last, nullptr) << error;
  tree_->Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(3, first));
  tree_->Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(4, last));
  first->DeleteOnClose(true);
  EXPECT_EQ(Close(*first), 0u);
  EXPECT_EQ(Content("twice"), "z");
  // The close handler drops the closed FID.
  ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>* closed =
      tree_->Files().Find(ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(3, nullptr));
  ASSERT_NE(closed, nullptr);
  tree_->Files().Remove(closed);
  delete closed;
  EXPECT_EQ(Close(*last), 0u);
  EXPECT_FALSE(Exists("twice"));
}

// A tree that ends with a file marked delete on close deletes it as a CLOSE
// would: held open by another engine it stays, and the tree's own open is
// given up with the daemon all the same; free, it goes.
TEST_F(HeldFilesTest, TheEndOfATreeDeletesAsACloseWould) {
  File("held", 0644, "h");
  File("free", 0644, "f");
  for (const char* name : {"held", "free"}) {
    Open();
    uint32_t error = 0;
    ZnSMBUnixFile* own = OpenFile(name, 0x42, 0x01, error).release();
    ASSERT_NE(own, nullptr) << name << ": " << error;
    tree_->Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(1, own));
    own->MarkDeleteOnClose(*request_, true);
    const bool held = std::string(name) == "held";
    const int elsewhere = held ? OtherOpens(name) : -1;
    tree_.reset();
    EXPECT_EQ(Exists(name), held) << name;
    if (!held) continue;
    OtherCloses(elsewhere);
    Open();
    EXPECT_EQ(Delete("", name), 0u);
    EXPECT_FALSE(Exists(name));
  }
}

}  // namespace namespace_test
