// The namespace operations of a disk share acting on the Unix files.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "shares/tests/disk_fixture.h"
#include "smb/ZnSMBError.h"

namespace {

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
    EXPECT_EQ(tree_->UpdateEntry(CPath(directory.empty() ? name : directory + "/" + name), entry, nullptr), 0)
        << name;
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
  // An existing target is replaced as the Unix rename does.
  EXPECT_EQ(tree_->Rename(*request_, CPath("newdir"), Entry("newdir", "Moved.Txt"), CPath(""), U("target")), 0u);
  EXPECT_EQ(Exists("target"), true);
  struct stat st;
  ASSERT_EQ(stat(Path("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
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

}  // namespace
