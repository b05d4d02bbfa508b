// Opening files on a disk share: access codes, open functions, writability,
// truncation and the shadow copy of on-open processing.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <iterator>

#include "shares/ZnLockManager.h"
#include "shares/tests/openfile_fixture.h"

namespace fileopen_test {

class FileOpenTest : public OpenFileFixture {};

TEST_F(FileOpenTest, OpenFunctionsAndAccessDecideTheOutcome) {
  struct Case {
    const char* name;
    bool writable;
    const char* file;
    uint16_t mode;
    uint8_t function;
    uint32_t mask;
    uint32_t error;
    uint16_t action;
  };
  const Case cases[] = {
      {"truncating read-write open of an existing file", true, "old", 2, 0x12, 0, 0, 3},
      {"plain open of an existing file", true, "old", 0, 0x01, 0, 0, 1},
      {"create of a missing file", true, "new", 2, 0x10, 0, 0, 2},
      {"open of a missing file", true, "missing", 0, 0x01, 0, ZnSMBErr::ERRDOS_ERRbadfile, 0},
      {"generic write, fail if it exists", true, "old", 0, 0x10, 0x40000000, ZnSMBErr::ERRDOS_ERRfilexists, 0},
      {"read-write on a read-only share", false, "old", 2, 0x01, 0, ZnSMBErr::ERRDOS_ERRnoaccess, 0},
      {"generic write on a read-only share", false, "old", 0, 0x01, 0x40000000, ZnSMBErr::ERRDOS_ERRnoaccess, 0},
      {"read-only on a read-only share", false, "old", 0, 0x01, 0, 0, 1},
      {"attributes only without a mask", true, "old", 4, 0x01, 0, ZnSMBErr::Value(ZnSMBErr::ERRDOS, 12), 0},
  };
  for (const Case& c : cases) {
    std::system(("rm -rf '" + root_ + "'/*").c_str());
    File("old", 0644, "content");
    Open({{"writable", c.writable ? "{(1)}" : "{(0)}"}});
    uint32_t error = 0;
    auto file = OpenFile(c.file, c.mode, c.function, error, c.mask);
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error != 0) {
      EXPECT_EQ(file, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(file, nullptr) << c.name;
    EXPECT_EQ(file->ActionTaken() & 0x7FFF, c.action) << c.name;
    EXPECT_EQ(file->ActionTaken() & 0x8000, 0) << c.name;
    EXPECT_GE(file->FileHandle(), 0) << c.name;
    if (c.action == 3) {
      EXPECT_EQ(Content("old"), "") << c.name;
    }
    if (c.action == 2) {
      EXPECT_TRUE(Exists(c.file)) << c.name;
    }
  }
}

TEST_F(FileOpenTest, EndOfLineOnOpenServesADosCopyAndLeavesTheFile) {
  File("notes.txt", 0644, "a\nb\r\nc\n");
  Open({{"files/process/onopen", "{(*.txt:%%ENDOFLINE%%)}"}, {"files/process/shadowdir", "{(" + scratch_ + ")}"}});
  uint32_t error = 0;
  auto file = OpenFile("notes.txt", 0, 0x01, error);
  ASSERT_NE(file, nullptr) << error;
  EXPECT_TRUE(file->IsShadow());
  EXPECT_EQ(file->IsPostProcessed(), 1u);
  EXPECT_EQ(Get(*file, 0, 64), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(file->EntryLength(), 9u);
  const std::string shadow = S(file->ShadowPath());
  EXPECT_EQ(shadow.rfind(scratch_ + "/qln", 0), 0u) << shadow;
  EXPECT_EQ(Close(*file), 0u);
  EXPECT_EQ(Content("notes.txt"), "a\nb\r\nc\n");
  struct stat st {};
  EXPECT_NE(stat(shadow.c_str(), &st), 0);

  // A write-only open gets no pre-processing.
  auto writer = OpenFile("notes.txt", 1, 0x01, error);
  ASSERT_NE(writer, nullptr) << error;
  EXPECT_FALSE(writer->IsShadow());
}

TEST_F(FileOpenTest, AnOnOpenCommandFillsTheShadowAndIsStoppedAfterItsTimeOut) {
  // Commands never run as root: act as nobody on a share nobody may use.
  chmod(root_.c_str(), 0777);
  chmod(scratch_.c_str(), 0777);
  const std::string tool = scratch_ + "/upper.sh";
  std::ofstream(tool) << "#!/bin/sh\ntr a-z A-Z > \"$2\"\n";
  const std::string slow = scratch_ + "/slow.sh";
  std::ofstream(slow) << "#!/bin/sh\nexec sleep 30\n";
  const std::string failing = scratch_ + "/failing.sh";
  std::ofstream(failing) << "#!/bin/sh\necho half > \"$2\"\nexit 3\n";
  for (const std::string& script : {tool, slow, failing}) chmod(script.c_str(), 0755);
  File("in.low", 0666, "shout\n");
  File("in.slow", 0666, "calm\n");
  File("in.fail", 0666, "whole\n");
  account_ = "nobody";
  Open({{"files/process/onopen", "{(*.low:" + tool + ")(*.slow:" + slow + ")(*.fail:" + failing + ")}"},
        {"files/process/shadowdir", "{(" + scratch_ + ")}"}});
  uint32_t error = 0;
  {
    // The open is held for the command and completed by its second run.
    auto file = OpenFile("in.low", 0, 0x01, error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_EQ(heldOpens_, 1);
    EXPECT_TRUE(file->IsComplete());
    EXPECT_EQ(tree_->PendingOpen(), nullptr);
    EXPECT_TRUE(file->IsShadow());
    EXPECT_EQ(Get(*file, 0, 64), "SHOUT\n");
    EXPECT_EQ(Close(*file), 0u);
  }
  {
    // A command that fails serves nothing of what it made.
    auto file = OpenFile("in.fail", 0, 0x01, error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_EQ(heldOpens_, 2);
    EXPECT_FALSE(file->IsShadow());
    EXPECT_EQ(Get(*file, 0, 64), "whole\n");
    EXPECT_EQ(Close(*file), 0u);
  }
  const auto start = std::chrono::steady_clock::now();
  auto file = OpenFile("in.slow", 0, 0x01, error);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_NE(file, nullptr) << error;
  EXPECT_LT(waited, std::chrono::seconds(8));
  EXPECT_TRUE(sending_.timedOut);
  // Stopped at its time-out: the open stays on the Unix file.
  EXPECT_FALSE(file->IsShadow());
  EXPECT_EQ(Get(*file, 0, 64), "calm\n");
  EXPECT_EQ(Content("in.low"), "shout\n");
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(FileOpenTest, ATreeEndingWhileAnOpenWaitsLeavesNothingBehind) {
  chmod(root_.c_str(), 0777);
  chmod(scratch_.c_str(), 0777);
  const std::string tool = scratch_ + "/copy.sh";
  std::ofstream(tool) << "#!/bin/sh\ncat > \"$2\"\n";
  chmod(tool.c_str(), 0755);
  File("w.cpy", 0666, "data\n");
  account_ = "nobody";
  Open({{"files/process/onopen", "{(*.cpy:" + tool + ")}"}, {"files/process/shadowdir", "{(" + scratch_ + ")}"}});
  tree_->StartProcessing();
  ZnSMBFile* file = nullptr;
  bool create = false;
  ASSERT_EQ(
      tree_->FileAllocate(*request_, U("w.cpy"), SMB_FILEMODE(0), SMB_ACCESSMASK(0), SMB_OPENFUNCTION(1), file, create),
      0u);
  ASSERT_EQ(tree_->FileOpen(*request_, file), 0u);
  ASSERT_FALSE(file->IsComplete());
  ASSERT_EQ(tree_->PendingOpen(), file);
  const int descriptor = dynamic_cast<ZnSMBUnixFile*>(file)->FileHandle();
  ASSERT_GE(descriptor, 0);
  sending_.FinishChild();
  // The session ends before the rerun: the tree owns the waiting file.
  tree_.reset();
  EXPECT_EQ(fcntl(descriptor, F_GETFD), -1);
  EXPECT_EQ(Leftovers(), 0);
  EXPECT_EQ(Content("w.cpy"), "data\n");
}

// NT opens that ask for no data (MAXIMUM_ALLOWED, attributes only) still
// create the file their open function says to create; MAXIMUM_ALLOWED gets
// writing where the share and the file allow it.
TEST_F(FileOpenTest, OpensWithoutDataBitsCreateAndMaximumAllowedGetsWhatMayBeHad) {
  constexpr uint32_t kMaximumAllowed = 0x02000000;
  constexpr uint32_t kReadAttributes = 0x00000080;
  struct Case {
    const char* name;
    bool writable;
    const char* file;
    uint8_t function;
    uint32_t mask;
    uint32_t error;
    uint16_t action;
    int accessMode;  // of the descriptor
  };
  const Case cases[] = {
      {"maximum, open-if, missing", true, "new", 0x11, kMaximumAllowed, 0, 2, O_RDWR},
      {"maximum, create, missing", true, "new", 0x10, kMaximumAllowed, 0, 2, O_RDWR},
      {"maximum, existing", true, "old", 0x11, kMaximumAllowed, 0, 1, O_RDWR},
      {"maximum, existing read-only file", true, "locked", 0x01, kMaximumAllowed, 0, 1, O_RDONLY},
      {"maximum, read-only share", false, "old", 0x01, kMaximumAllowed, 0, 1, O_RDONLY},
      {"maximum, read-only share, missing", false, "new", 0x11, kMaximumAllowed, ZnSMBErr::ERRDOS_ERRnoaccess, 0, 0},
      {"attributes only, open-if, missing", true, "new", 0x11, kReadAttributes, 0, 2, O_RDONLY},
      {"attributes only, existing", true, "old", 0x11, kReadAttributes, 0, 1, -1},
      {"read only, open-if, read-only share", false, "new", 0x11, 0, ZnSMBErr::ERRDOS_ERRnoaccess, 0, 0},
      {"read, open-if, existing directory", true, "folder", 0x11, 0x80000000, 0, 1, O_RDONLY},
      {"all access, existing directory", true, "folder", 0x01, 0x001F01FF, 0, 1, O_RDONLY},
  };
  for (const Case& c : cases) {
    std::system(("rm -rf '" + root_ + "'/*").c_str());
    File("old", 0644, "content");
    File("locked", 0444, "content");
    Dir("folder");
    Open({{"writable", c.writable ? "{(1)}" : "{(0)}"}});
    uint32_t error = 0;
    // The share modes of an NT open carry access code 4 (no data).
    auto file = OpenFile(c.file, 0x44, c.function, error, c.mask);
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error != 0) {
      EXPECT_FALSE(Exists(c.file)) << c.name;
      continue;
    }
    ASSERT_NE(file, nullptr) << c.name;
    EXPECT_EQ(file->ActionTaken() & 0x7FFF, c.action) << c.name;
    EXPECT_TRUE(Exists(c.file)) << c.name;
    if (c.accessMode < 0) {
      EXPECT_LT(file->FileHandle(), 0) << c.name;
      continue;
    }
    ASSERT_GE(file->FileHandle(), 0) << c.name;
    EXPECT_EQ(fcntl(file->FileHandle(), F_GETFL) & O_ACCMODE, c.accessMode) << c.name;
  }
}

TEST_F(FileOpenTest, AttributesGivenAtCreateAreApplied) {
  // Hidden and system as the share maps them: other-read and other-execute.
  Open({{"files/attr/hidden/forfiles", "{(4)}"},
        {"files/attr/system/forfiles", "{(1)}"},
        {"files/permissions/forfile", "{(416)}"}});
  auto create = [&](const std::string& name, uint16_t attributes, uint8_t function, uint32_t& error) {
    tree_->StartProcessing();
    ZnSMBFile* made = nullptr;
    bool created = false;
    error = tree_->FileAllocate(*request_, U(name), SMB_FILEMODE(2), SMB_ACCESSMASK(0), SMB_OPENFUNCTION(function),
                                made, created);
    std::unique_ptr<ZnSMBUnixFile> file(dynamic_cast<ZnSMBUnixFile*>(made));
    if (error != 0 || file == nullptr) return file;
    file->SetCreationAttribute(SMB_FILEATTRIBUTE(attributes));
    error = tree_->FileOpen(*request_, file.get());
    return file;
  };
  uint32_t error = 0;
  auto plain = create("plain", 0x00, 0x10, error);
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(Mode("plain") & 0777, 0640u);
  EXPECT_EQ(plain->EntryAttribute() & 0x07, 0);

  auto marked = create("marked", 0x07, 0x10, error);
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(Mode("marked") & 0777, 0445u);
  EXPECT_EQ(marked->EntryAttribute() & 0x07, 0x07);
  // The creator still writes through its open.
  EXPECT_EQ(write(marked->FileHandle(), "x", 1), 1);

  // An existing file keeps its attributes.
  File("kept", 0644, "");
  auto kept = create("kept", 0x01, 0x11, error);
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(Mode("kept") & 0777, 0644u);
}

// An open refused after its create takes back the file it made, whatever
// refused it; a file that was there before stays as it was.
TEST_F(FileOpenTest, AnOpenRefusedAfterItsCreateTakesBackOnlyTheFileItMade) {
  constexpr uint32_t kBadShare = ZnSMBErr::Value(ZnSMBErr::ERRDOS, 32);
  constexpr uint32_t kGone = 99;  // no daemon answers any more
  struct Case {
    const char* name;
    const char* file;
    uint8_t function;
    uint32_t answer;
    uint32_t error;
    bool remains;
  };
  const Case cases[] = {
      {"create, sharing conflict", "new", 0x10, 1, kBadShare, false},
      {"open-if of a missing file, sharing conflict", "new", 0x11, 1, kBadShare, false},
      {"overwrite-if of a missing file, sharing conflict", "new", 0x12, 1, kBadShare, false},
      {"open-if of an existing file, sharing conflict", "old", 0x11, 1, kBadShare, true},
      {"overwrite-if of an existing file, sharing conflict", "old", 0x12, 1, kBadShare, true},
      {"create, granted", "new", 0x10, 0, 0, true},
      {"create, daemon gone", "new", 0x10, kGone, ZnSMBErr::ERRSRV_ERRerror, false},
      {"overwrite-if of an existing file, daemon gone", "old", 0x12, kGone, ZnSMBErr::ERRSRV_ERRerror, true},
  };
  QuietHost host;
  for (const Case& c : cases) {
    std::system(("rm -rf '" + root_ + "'/*").c_str());
    File("old", 0644, "content");
    Open();  // the built-in lock behaviour asks the daemon
    pid_t child = 0;
    std::vector<std::pair<uint32_t, uint32_t>> script;
    if (c.answer != kGone) script.emplace_back(ZnLockPacket::Open, c.answer);
    const uint16_t port = ScriptedDaemon(script, child);
    ASSERT_GT(child, 0);
    int status = 0;
    ZnLockManager manager(host);
    ASSERT_TRUE(manager.Initialise(port, ZnLockManager::UseDaemon, 1)) << c.name;
    if (c.answer == kGone) waitpid(child, &status, 0);
    struct Installed {
      explicit Installed(ZnLockManager* m) { the_lock_manager = m; }
      ~Installed() { the_lock_manager = nullptr; }
    } installed(&manager);
    uint32_t error = 0;
    auto file = OpenFile(c.file, 2, c.function, error);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(Exists(c.file), c.remains) << c.name;
    if (std::string(c.file) == "old") {
      EXPECT_EQ(Content("old"), "content") << c.name;
    }
    if (c.answer != kGone) waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;
  }
}

// Out of descriptors a lookup cannot tell whether a name exists: opens and
// searches answer too many open files, never a missing file.
TEST_F(FileOpenTest, RunningOutOfDescriptorsIsTooManyOpenFiles) {
  File("old", 0644, "content");
  Dir("sub");
  File("sub/inner", 0644, "x");
  Open();
  const struct {
    const char* name;
    uint8_t function;
  } cases[] = {
      {"old", 0x01},        // open of an existing file
      {"sub/inner", 0x01},  // the same below a directory
      {"old", 0x11},        // open-if of an existing file
      {"new", 0x10},        // create of a missing name
  };
  // A search's first entry: its status, or the error where it stopped.
  const auto search = [this] {
    std::unique_ptr<ZnDirectory> dir(tree_->AllocDir());
    uint32_t error = tree_->PathToDirWithSearch(U("*"), dir.get());
    if (error == 0) error = dir->StartSearch();
    if (error != 0) return error + 1;
    ZnDirectoryEntry entry;
    error = dir->Next(entry);
    dir->CheckEndResume(false);
    return error;
  };
  // Each once with descriptors to spare: the undefined-behaviour checker
  // needs a pipe to check an object's type the first time it meets it.
  for (const auto& c : cases) {
    uint32_t error = 0;
    OpenFile(c.name, 0, c.function, error);
  }
  ASSERT_EQ(search(), 0u);
  std::system(("rm -f '" + root_ + "/new'").c_str());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const struct rlimit low = {128, 128};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(100);
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    if (errno != EMFILE || held.empty()) _exit(101);
    int failed = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
      uint32_t error = 0;
      auto file = OpenFile(cases[i].name, 0, cases[i].function, error);
      if (file != nullptr || error != ZnSMBErr::ERRDOS_ERRnofids) failed |= 1 << i;
    }
    // One descriptor left: the search opens its directory with it and has
    // none to read an entry's status with.
    close(held.back());
    if (search() != ZnSMBErr::ERRDOS_ERRnofids) failed |= 1 << 7;
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a bit for each case that failed";
}

}  // namespace fileopen_test
