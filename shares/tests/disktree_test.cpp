// The disk share's settings, the SMB view of Unix file status, the names of
// new files, the first step of an open and the volume figures.

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "shares/ZnUnixFile.h"
#include "shares/tests/disk_fixture.h"
#include "smb/ZnSMBError.h"

namespace disktree_test {

// Drives a real connection tree against files in the scratch share. A test makes its files, calls
// Open to build the tree from a profile, then ActAs if the outcome depends on the user. Entry,
// Validated and Allocate then each wrap one tree call and hand back its error with the result.
class DiskTreeTest : public DiskFixture {
 protected:
  // The old tree goes before the profile is replaced. Load also drops the identity in force and
  // the accounts were populated on the old tree, so a test that needs a user must call ActAs again
  // after each Open.
  void Open(const std::map<std::string, std::string>& keys = {}) {
    tree_.reset();
    Load(keys);
    tree_ = Connect();
  }

  // Puts the account's identity and rights in force for requests of UID 1.
  void ActAs(const std::string& account) {
    // The account must be known to the tree before SetUserContext looks up the request's UID. The
    // assertion at the end leaves only this helper, so a failure is recorded but the calling test
    // carries on.
    tree_->PopulateAccount(1, U(account), true, U(account));
    request_ = MakeRequest(session_, 1);
    tree_->StartProcessing();
    ASSERT_EQ(tree_->SetUserContext(*request_), 0u);
  }

  // Starts a new request before the query, so that a file changed between two calls is looked at
  // afresh. Until a test has made a request no user context is set. The int result is cast so that
  // it compares with the ZnSMBErr codes.
  ZnDirectoryEntry Entry(const std::string& relative, uint32_t* error = nullptr) {
    ZnDirectoryEntry entry;
    tree_->StartProcessing();
    if (request_) tree_->SetUserContext(*request_);
    const int result = tree_->UpdateEntry(CPath(relative), entry, nullptr);
    if (error != nullptr) *error = static_cast<uint32_t>(result);
    return entry;
  }

  // The name is rewritten in place, so the returned string is the name as the tree would create
  // it. It is meaningful only when the error is 0.
  std::string Validated(const std::string& name, uint32_t* error = nullptr) {
    ZnUniString text = U(name);
    const uint32_t result = tree_->ValidateNewFilename(*request_, text);
    if (error != nullptr) *error = result;
    return S(text);
  }

  // Runs the first step of an open from raw SMB numbers. The caller's pointer takes ownership of
  // the new file and releases the one from the previous call; made starts null, so a refused open
  // that makes no file leaves it empty.
  uint32_t Allocate(const std::string& path, uint16_t mode, uint32_t access, uint8_t function, bool& create,
                    std::unique_ptr<ZnSMBFile>& file) {
    ZnSMBFile* made = nullptr;
    tree_->StartProcessing();
    const uint32_t result = tree_->FileAllocate(*request_, U(path), SMB_FILEMODE(mode), SMB_ACCESSMASK(access),
                                                SMB_OPENFUNCTION(function), made, create);
    file.reset(made);
    return result;
  }

  // Both members are destroyed before the fixture's session_, which the tree was built on, but
  // only after TearDown has run.
  std::unique_ptr<ZnUnixConnectionTree> tree_;
  std::unique_ptr<ZnSMBRequest> request_;
};

TEST_F(DiskTreeTest, FolderShareTakesTheFolderDefaults) {
  Open();
  const auto& v = tree_->Settings();
  EXPECT_TRUE(tree_->Writable());
  EXPECT_EQ(v.lower16, 1u);
  EXPECT_EQ(v.followlinks, 1u);
  EXPECT_EQ(S(tree_->GetVolumeFSType()), "NTFS");
  EXPECT_EQ(tree_->LockBehaviour(), 2u);
  EXPECT_EQ(v.diropt, 1u);
  EXPECT_EQ(v.autoroot, 1u);
  EXPECT_EQ(tree_->CheckTruncate(), 0u);
  EXPECT_EQ(v.dirmode, 0755u);
  EXPECT_EQ(v.filemode, 0644u);
  EXPECT_EQ(v.privileges.Length(), 1u);
  // Member takes a non-const list, hence the cast; the settings are only read here.
  EXPECT_EQ(S(*Member(0, const_cast<ZnDList<ZnUniString>&>(v.privileges))), "*:*:1:*:*:rw");
  EXPECT_EQ(ZnUnixDirectory::maxopendirs, 200u);
  EXPECT_TRUE(tree_->Paths().FollowLinks());
}

// A refused value need not end up as the default of an unset key: lower16 is 1 when the key is
// missing but 0 after a 7. The lock behaviour 6 is the one value here that is accepted, which
// shows that the keys are being read.
TEST_F(DiskTreeTest, SettingsOutOfRangeKeepTheirValue) {
  Open({{"files/lower16", "{(7)}"},
        {"files/diropt", "{(9)}"},
        {"writable", "{(2)}"},
        {"files/permissions/forfile", "{(70000)}"},
        {"lock/behavioursupported", "{(6)}"}});
  const auto& v = tree_->Settings();
  EXPECT_EQ(v.lower16, 0u);
  EXPECT_EQ(v.diropt, 1u);
  EXPECT_FALSE(tree_->Writable());
  EXPECT_EQ(v.filemode, 0644u);
  EXPECT_EQ(tree_->LockBehaviour(), 6u);
}

TEST_F(DiskTreeTest, SettingsComeFromTheNamedSectionOnceAtConstruction) {
  Load({{"files/allowednames", "{(2)}"}},
       "[smbserver/server/shares/unix/disk/Projects/type={(0)}]\n"
       "[smbserver/server/shares/unix/disk/Projects/files/allowednames={(3)}]\n");
  auto first = Connect("test");
  EXPECT_EQ(S(first->SectionName()), "smbserver/server/shares/unix/disk/test/");
  EXPECT_EQ(first->Settings().allowednames, 2u);
  // A share configured with capitals reads its own section, not that of the
  // lower-cased name.
  EXPECT_EQ(Connect("Projects")->Settings().allowednames, 3u);
  // A changed profile reaches the trees connected after the change.
  std::ofstream(scratch_ + "/current.prf", std::ios::app)
      << "[smbserver/server/shares/unix/disk/test/files/allowednames={(1)}]\n"
         "[smbserver/server/shares/unix/disk/test/writable={(0)}]\n";
  // Load is not called again: constructing the tree is enough to pick up the appended lines. The
  // profile now holds allowednames twice, 2 and then 1, and the later line wins. The first tree
  // keeps the values it was built with.
  auto later = Connect();
  EXPECT_EQ(later->Settings().allowednames, 1u);
  EXPECT_FALSE(later->Writable());
  EXPECT_EQ(first->Settings().allowednames, 2u);
  EXPECT_TRUE(first->Writable());
}

// The chown calls need root, and the expectations need 65534 to be both the user and the group id
// of nobody on the host.
TEST_F(DiskTreeTest, ReadOnlyAttributeFollowsWhoAsks) {
  File("rootfile", 0644);
  File("readonly", 0444);
  File("nobodys", 0644);
  ASSERT_EQ(chown(Path("nobodys").c_str(), 65534, 0), 0);
  File("groupwrite", 0664);
  ASSERT_EQ(chown(Path("groupwrite").c_str(), 0, 65534), 0);
  File("otherwrite", 0646);
  Open();
  struct Case {
    const char* account;
    const char* file;
    bool readOnly;
  };
  // The attribute follows the mode bits of the class the user falls in, not what the kernel would
  // permit: root could write the 0444 file, yet it is shown read-only. For nobody, 0664 counts
  // through the group and 0646 through the others.
  const Case cases[] = {
      {"root", "rootfile", false},  {"root", "readonly", true},      {"nobody", "rootfile", true},
      {"nobody", "nobodys", false}, {"nobody", "groupwrite", false}, {"nobody", "otherwrite", false},
      {"nobody", "readonly", true},
  };
  for (const Case& c : cases) {
    ActAs(c.account);
    EXPECT_EQ(Entry(c.file).attributes & 0x01, c.readOnly ? 0x01 : 0) << c.account << " " << c.file;
  }
}

TEST_F(DiskTreeTest, StatusFieldsOfFilesAndDirectories) {
  File("data", 0644, std::string(5000, 'x'));
  Dir("folder");
  Open();
  const ZnDirectoryEntry file = Entry("data");
  struct stat st;
  ASSERT_EQ(stat(Path("data").c_str(), &st), 0);
  EXPECT_EQ(file.filesize, 5000u);
  // st_blocks counts 512-byte units whatever the block size of the file system.
  EXPECT_EQ(file.allocsize, uint64_t(st.st_blocks) * 512);
  EXPECT_EQ(file.inodenum, st.st_ino);
  EXPECT_EQ(file.linkcount, 1u);
  EXPECT_EQ(file.attributes & 0x10, 0);
  uint32_t reversed = 0;
  // Mirrors the 32 bits of the device number, bit 0 to bit 31. Device 0x801 becomes 0x80100000,
  // and the shift below drops the top bit to leave 0x00200000, which is then combined with the low
  // 32 bits of the inode number.
  for (int bit = 0; bit < 32; ++bit) reversed |= ((uint32_t(st.st_dev) >> bit) & 1u) << (31 - bit);
  EXPECT_EQ(file.fileid, (reversed << 1) ^ uint32_t(st.st_ino));
  // These stat fields hold no creation time, so the earliest of the three times stands in for it.
  uint32_t earliest = uint32_t(std::min({st.st_mtime, st.st_atime, st.st_ctime}));
  EXPECT_EQ(file.createtime, earliest);

  const ZnDirectoryEntry dir = Entry("folder");
  EXPECT_EQ(dir.attributes & 0x10, 0x10);
  EXPECT_EQ(dir.filesize, 0u);
  EXPECT_EQ(dir.allocsize, 0u);
  EXPECT_EQ(dir.blocksize, 0u);

  // Unix reports ENOENT in both cases, but SMB clients expect a missing last component to be told
  // apart from a missing directory on the way to it.
  uint32_t error = 0;
  Entry("nothing", &error);
  EXPECT_EQ(error, ZnSMBErr::ERRDOS_ERRbadfile);
  Entry("nodir/nothing", &error);
  EXPECT_EQ(error, ZnSMBErr::ERRDOS_ERRbadpath);
}

TEST_F(DiskTreeTest, HiddenFromMasksOrPatterns) {
  File("exec", 0755);
  File("plain", 0754);
  File(".dotfile", 0644);
  Dir("folder", 0755);
  Dir(".dotdir", 0755);
  Open({{"files/attr/hidden/forfiles", "{(1)}"},
        {"files/attr/hidden/fordirs", "{(0)}"},
        {"files/attr/hidden/pattern", "{(.*)(folder)}"}});
  // Mask 1 is the execute bit for others: 0755 has it, 0754 does not.
  EXPECT_EQ(Entry("exec").attributes & 0x02, 0x02);
  EXPECT_EQ(Entry("plain").attributes & 0x02, 0);
  // Files go by the mask alone once it is set.
  EXPECT_EQ(Entry(".dotfile").attributes & 0x02, 0);
  // Directories go by the patterns.
  EXPECT_EQ(Entry("folder").attributes & 0x02, 0x02);
  EXPECT_EQ(Entry(".dotdir").attributes & 0x02, 0x02);

  Open({{"files/attr/hidden/pattern", "{(.*)}"},
        {"files/attr/system/forfiles", "{(64)}"},
        {"files/attr/archive/pattern", "{(*.dat)}"}});
  EXPECT_EQ(Entry(".dotfile").attributes & 0x02, 0x02);
  // 64 is octal 0100, the owner's execute bit, so exec gains the system attribute 0x04. Testing
  // with 0x06 also proves that it is no longer hidden, since the new profile sets no hidden mask.
  EXPECT_EQ(Entry("exec").attributes & 0x06, 0x04);
  // The pattern is *.dat, so this match shows that case is ignored.
  File("x.DAT", 0644);
  EXPECT_EQ(Entry("x.DAT").attributes & 0x20, 0x20);
}

TEST_F(DiskTreeTest, DanglingLinkIsReportedAsItself) {
  Link("missing", "dangling");
  Open({{"followlinks", "{(1)}"}});
  // Starts at 1 so that the 0 expected below must have come from the call.
  uint32_t error = 1;
  const ZnDirectoryEntry entry = Entry("dangling", &error);
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(S_ISLNK(entry.unixmode));
}

TEST_F(DiskTreeTest, NewNamesFollowLower16AndAllowedNames) {
  struct Case {
    const char* lower16;
    const char* allowed;
    const char* name;
    const char* result;  // null: refused
  };
  // With lower16 at 1 only a name that is all capitals and fits 8.3 is lowered: README.TXT is,
  // ReadMe.TXT and the twelve-letter base are not. At 5 a mixed name loses only the capitals of
  // its extension. With allowednames at 1 or 2 a long name is refused or the case is forced, as
  // the rows show.
  const Case cases[] = {
      {"1", "0", "README.TXT", "readme.txt"},
      {"1", "0", "ReadMe.TXT", "ReadMe.TXT"},
      {"1", "0", "VERYLONGNAME.TXT", "VERYLONGNAME.TXT"},
      {"0", "0", "README.TXT", "README.TXT"},
      {"3", "0", "Mixed.Name", "mixed.name"},
      {"4", "0", "Mixed.Name", "MIXED.NAME"},
      {"5", "0", "Report.DOC", "Report.doc"},
      {"5", "0", "README.TXT", "readme.txt"},
      {"0", "1", "verylongname.txt", nullptr},
      {"0", "1", "ReadMe.Txt", "readme.txt"},
      {"0", "2", "ReadMe.Txt", "README.TXT"},
      {"0", "3", "verylongname.txt", "verylongname.txt"},
      {"0", "0", ".", nullptr},
      // A DOS device name without an extension is listed with '_' appended,
      // so a file made under it could not be reached by it.
      {"0", "0", "CON", nullptr},
      {"1", "0", "nul", nullptr},
      {"0", "3", "Lpt1.", nullptr},
      {"0", "0", "CLOCK$", nullptr},
      {"0", "0", "CON.txt", "CON.txt"},
      {"0", "0", "CON_", "CON_"},
      {"0", "0", "COM5", "COM5"},
      {"0", "0", "PRN.", nullptr},
      {"0", "0", "aux..", nullptr},
  };
  // Settings are read when a tree is constructed, so each row needs a profile and a tree of its
  // own.
  for (const Case& c : cases) {
    Open({{"files/lower16", std::string("{(") + c.lower16 + ")}"},
          {"files/allowednames", std::string("{(") + c.allowed + ")}"}});
    request_ = MakeRequest(session_, 1);
    uint32_t error = 0;
    const std::string result = Validated(c.name, &error);
    if (c.result == nullptr) {
      EXPECT_EQ(error, ZnSMBErr::ERRDOS_ERRnoaccess) << c.name;
    } else {
      EXPECT_EQ(error, 0u) << c.name;
      EXPECT_EQ(result, c.result) << "lower16 " << c.lower16 << " allowed " << c.allowed << " " << c.name;
    }
  }
}

TEST_F(DiskTreeTest, AllocateChecksOpenFunctionAndAccess) {
  File("exists", 0644);
  File("locked", 0444);
  Dir("sub");
  Open();
  ActAs("nobody");
  std::unique_ptr<ZnSMBFile> file;
  bool create = false;
  struct Case {
    const char* path;
    uint16_t mode;
    uint32_t access;
    uint8_t function;
    uint32_t error;
    bool create;
  };
  // The low bits of the function say what to do with an existing file (0 fail, 1 open), and 0x10
  // allows creating a missing one. Mode 2 asks for reading and writing, and access 0x2 for writing
  // data. The two creating rows succeed although nobody may not write in those directories,
  // because this step makes nothing on disk.
  const Case cases[] = {
      {"exists", 0, 0, 0x10, ZnSMBErr::ERRDOS_ERRfilexists, false},
      {"missing", 0, 0, 0x01, ZnSMBErr::ERRDOS_ERRbadfile, false},
      {"locked", 2, 0, 0x01, ZnSMBErr::ERRDOS_ERRnoaccess, false},
      {"missing", 2, 0, 0x10, 0, true},
      {"exists", 0, 0, 0x01, 0, false},
      {"sub\\new", 0, 0x2, 0x11, 0, true},
      {"", 0, 0, 0x01, ZnSMBErr::ERRDOS_ERRbadfile, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Allocate(c.path, c.mode, c.access, c.function, create, file), c.error) << c.path;
    if (c.error != 0) {
      EXPECT_EQ(file, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(file, nullptr) << c.path;
    EXPECT_EQ(create, c.create) << c.path;
    auto* unixFile = static_cast<ZnSMBUnixFile*>(file.get());
    // The only successful row starting with 's' is sub\new, whose backslash must arrive as a
    // slash.
    EXPECT_EQ(S(unixFile->UnixPathname()), Path(c.path[0] == 's' ? "sub/new" : c.path));
    EXPECT_EQ(unixFile->LockOptions(), 2u);
    // No descriptor exists yet; allocation only prepares the file object.
    EXPECT_EQ(unixFile->FileHandle(), -1);
  }
  // Rights: a read-only user may open but neither write nor delete.
  Open({{"privileges", "{(*:*:1:*:*:r)}"}});
  ActAs("nobody");
  EXPECT_EQ(Allocate("exists", 0, 0, 0x01, create, file), 0u);
  EXPECT_EQ(Allocate("exists", 1, 0, 0x01, create, file), ZnSMBErr::ERRDOS_ERRnoaccess);
  // 0x00010000 is the DELETE access right, refused here even though the mode asks only for
  // reading.
  EXPECT_EQ(Allocate("exists", 0, 0x00010000, 0x01, create, file), ZnSMBErr::ERRDOS_ERRnoaccess);
  // A read-only share refuses writing whatever the rights.
  Open({{"writable", "{(0)}"}});
  ActAs("nobody");
  EXPECT_EQ(Allocate("missing", 2, 0, 0x10, create, file), ZnSMBErr::ERRDOS_ERRnoaccess);
}

TEST_F(DiskTreeTest, VolumeFigures) {
  Open();
  request_ = MakeRequest(session_, 1);
  ZnConnectionTree::VolumeInfo info;
  ASSERT_EQ(tree_->GetVolumeInfo(*request_, info), 0u);
  EXPECT_EQ(info.bytesPerSector, 512u);
  EXPECT_GE(info.maximumNameLength, 1u);
  EXPECT_EQ(info.flag1 + info.flag2 + info.flag3 + info.flag4, 4u);
  EXPECT_LE(info.totalUnitsSmall, 65535u);

  // The serial and the creation time are not the root's changing times:
  // times that entries made, renamed or removed there change leave them.
  const uint32_t serial = info.serial;
  const uint32_t created = info.creationSeconds;
  EXPECT_NE(serial, 0u);
  // Each pair is access time, then modification time. Making a file afterwards moves the
  // modification time on to the present, so the root's times differ from the first query in more
  // than one way.
  const struct timeval times[][2] = {{{1000000000, 0}, {1000000000, 0}}, {{1600000000, 0}, {1500000000, 0}}};
  for (const auto& t : times) {
    ASSERT_EQ(utimes(Path("").c_str(), t), 0);
    File("made" + std::to_string(t[0].tv_sec));
    ZnConnectionTree::VolumeInfo again;
    tree_->StartProcessing();  // a new request: nothing of the last one's status kept
    ASSERT_EQ(tree_->GetVolumeInfo(*request_, again), 0u);
    EXPECT_EQ(again.serial, serial) << t[0].tv_sec;
    EXPECT_EQ(again.creationSeconds, created) << t[0].tv_sec;
  }

  // 3 TB in 1024-byte fragments.
  const uint64_t blocks = 3000000000000ull / 1024;
  ZnUnixConnectionTree::FillVolumeSizes(blocks, blocks / 2, 1024, info);
  const uint64_t sectors = blocks * 2;
  // The 5859375000 sectors of 512 bytes do not fit 32 bits; at two sectors a unit the count is
  // 2929687500, which does.
  EXPECT_EQ(info.sectorsPerUnit, 2u);
  EXPECT_EQ(info.totalUnits, uint32_t(sectors / 2));
  EXPECT_EQ(info.freeUnits, uint32_t(sectors / 2 / 2));
  // Halved until the count fits 16 bits; the sector count then doubles the sector size.
  EXPECT_EQ(info.totalUnitsSmall, uint32_t(sectors / 2 / 65536));
  // 44703 small units of 131072 sectors each: 32768 blocks of 2048 bytes make the same 64 MiB.
  EXPECT_EQ(info.blocksPerUnitSmall, 32768u);
  EXPECT_EQ(info.blockSize, 2048u);
  // Sector counts past 16 bits move into the sector size.
  ZnUnixConnectionTree::FillVolumeSizes(1000000000000000ull / 4096, 0, 4096, info);
  // 1953125000000 sectors need 512 to a unit to fit 32 bits, since 256 would still give
  // 7629394531. The small count needs 2^25 sectors a unit, expressed as 32768 blocks of 524288
  // bytes.
  EXPECT_EQ(info.sectorsPerUnit, 512u);
  EXPECT_EQ(info.blocksPerUnitSmall, 32768u);
  EXPECT_EQ(info.blockSize, 524288u);
}

}  // namespace disktree_test
