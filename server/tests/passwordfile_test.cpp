#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/ZnPasswordIterator.h"
#include "server/tests/auth_testutil.h"
#include "system/ZnEncrypt.h"

using namespace authtest;

namespace passwordfile_test {

constexpr long kRecord = 128;

ZnByteBuffer LM(const std::string& password) { return ZnEncrypt::MSHash(Buf(password), true); }

// What the administration client sends: a 16-byte block DES-enciphered in
// two halves under the first 7 bytes of key.
ZnByteBuffer Encipher(const ZnByteBuffer& key, const ZnByteBuffer& block) {
  ZnByteBuffer out = ZnEncrypt::DES_Encrypt(ZnByteBuffer(block.Data(), 8), key);
  out.Append(ZnEncrypt::DES_Encrypt(ZnByteBuffer(block.Data() + 8, 8), key));
  return out;
}

class PasswordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: files owned by root, private accounts";
    if (!HavePython()) GTEST_SKIP() << "needs python3-impacket";
    ZnAuthentication::authfile = Uni(file_);
    ZnAuthentication::entries.Flush();
    ZnAuthentication::ConfigEntry identity;
    identity.pattern = ZnUniString("*");
    ZnAuthentication::entries.Insert(identity);
  }
  // Writes the file from records packed by Python.
  void Records(const std::string& script, const std::string& tail = "") {
    std::string bytes;
    ASSERT_TRUE(Python(script, bytes));
    WriteFile(file_, bytes + tail, 0600);
  }
  long Size() const {
    struct stat st;
    return stat(file_.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  }
  // The record at an offset, as the file holds it.
  ZnSMBPasswordEntry At(long offset) const {
    std::string bytes = ReadFile(file_).substr(static_cast<size_t>(offset), kRecord);
    ZnPacket packet;
    packet.data = Buf(bytes);
    return ZnSMBPasswordEntry(packet);
  }
  std::string Name(long offset) const { return Text(ZnAuthFileNames::Text(At(offset))); }

  Scratch scratch_;
  std::string file_ = scratch_.Path("authfile");
};

TEST_F(PasswordFile, SearchByName) {
  std::string x24 = "abcdefghijklmnopqrstuvwx";
  Records(PyRecord("alice", "pw1") + PyRecord("bob", "pw2", 1) + PyRecord(x24, "pw3") + PyRecord("carol", "pw4"));
  struct Case {
    std::string name;
    int found;
    long offset;
  } cases[] = {
      {"alice", 1, 0},           {"bob", 0, -1},      // removed
      {x24, 1, 2 * kRecord},     {x24 + "y", 0, -1},  // longer than a record's name: nobody
      {"carol ", 0, -1},                              // would pack like carol
      {"Alice", 0, -1},                               // names compare exactly
      {"carol", 1, 3 * kRecord}, {"", 0, -1},
  };
  for (const Case& c : cases) {
    ZnAuthentication::PasswordIterator search(Uni(file_));
    EXPECT_EQ(search.Find(Uni(c.name)), c.found) << c.name;
    EXPECT_EQ(search.FileOffset(), c.offset) << c.name;
  }
  ZnAuthentication::PasswordIterator search(Uni(file_));
  ASSERT_TRUE(search.Find(Uni("carol")));
  EXPECT_EQ(search.RemovedUserFileOffset(), kRecord);
  EXPECT_TRUE(search.Current().pwdansi().data == FromHex(crypto_python::Hex(LM("pw4"))));
  EXPECT_EQ(scratch_.Events(), "");
}

TEST_F(PasswordFile, TrailingPartialRecord) {
  Records(PyRecord("alice", "pw1"), std::string(50, 'z'));
  ZnAuthentication::PasswordIterator search(Uni(file_));
  EXPECT_FALSE(search.Find(Uni("nobody")));
  EXPECT_EQ(scratch_.Events(), "");  // the end of the file, quietly

  // The next record goes where the torn one began, so it stays aligned.
  ASSERT_EQ(ZnAuthentication::AuthfileAmmend(Uni("dave"), LM("pw5"), false), 1);
  EXPECT_EQ(Size(), 2 * kRecord);
  EXPECT_TRUE(ZnAuthentication::AuthfileMember(Uni("dave")));
}

TEST_F(PasswordFile, CorruptKindByteStopsTheSearch) {
  Records(PyRecord("alice", "pw1") + "sys.stdout.buffer.write(bytes([1]) + bytes(127))\n" + PyRecord("carol", "pw4"));
  ZnAuthentication::PasswordIterator search(Uni(file_));
  EXPECT_FALSE(search.Find(Uni("carol")));
  EXPECT_EQ(Count(scratch_.Events(), "session/authentication/failure\t" + file_ + "\t : corrupt password record"), 1);
  EXPECT_FALSE(search.Next());  // and stays stopped
  EXPECT_TRUE(ZnAuthentication::AuthfileMember(Uni("alice")));

  // A writer will not add a record that no reader could reach.
  std::string before = ReadFile(file_);
  EXPECT_EQ(ZnAuthentication::AuthfileAmmend(Uni("dave"), LM("pw5"), false), 0);
  EXPECT_EQ(ReadFile(file_), before);
}

// A file that is not a run of whole records is reported in the error log,
// with where it first goes wrong, once for each state of the file however
// often it is read; the users before the damage are still found.
TEST_F(PasswordFile, DamageIsReportedOnceForEachStateOfTheFile) {
  const std::string corrupt = "sys.stdout.buffer.write(bytes([1]) + bytes(127))\n";
  std::string many;
  for (int i = 0; i < 300; ++i) many += PyRecord("u" + std::to_string(i), "pw");
  struct Case {
    const char* name;
    std::string records;
    std::string tail;
    long cut;  // bytes cut off the end
    std::string before;
    std::string after;  // lost to the damage; empty: none
    long offset;        // -1: no report
    const char* reason;
  };
  const std::string abc = PyRecord("alice", "pw1") + PyRecord("bob", "pw2") + PyRecord("carol", "pw3");
  const Case cases[] = {
      {"cut inside the last record", abc, "", 70, "bob", "carol", 2 * kRecord, "the file ends inside a record"},
      {"half a record appended", abc, std::string(64, 'z'), 0, "carol", "", 3 * kRecord,
       "the file ends inside a record"},
      {"corrupt record", PyRecord("alice", "pw1") + corrupt + PyRecord("carol", "pw3"), "", 0, "alice", "carol",
       kRecord, "the record there is not a password record"},
      {"cut beyond the first block read", many, "", 1, "u298", "u299", 299 * kRecord,
       "the file ends inside a record"},
      {"whole file", abc, "", 0, "carol", "", -1, ""},
  };
  for (const Case& c : cases) {
    Records(c.records, c.tail);
    if (c.cut != 0) {
      ASSERT_EQ(truncate(file_.c_str(), Size() - c.cut), 0);
    }
    const std::string line = "The SMB password file " + file_ + " is damaged at byte offset " +
                             std::to_string(c.offset) + ": " + c.reason + ".";
    const int earlier = Count(scratch_.Errors(), "is damaged at byte offset");
    for (int logon = 0; logon < 3; ++logon) {
      EXPECT_TRUE(ZnAuthentication::AuthfileMember(Uni(c.before))) << c.name;
      if (!c.after.empty()) {
        EXPECT_FALSE(ZnAuthentication::AuthfileMember(Uni(c.after))) << c.name;
      }
    }
    const std::string errors = scratch_.Errors();
    EXPECT_EQ(Count(errors, "is damaged at byte offset"), earlier + (c.offset < 0 ? 0 : 1)) << c.name;
    if (c.offset >= 0) {
      EXPECT_EQ(Count(errors, line), 1) << c.name << "\n" << errors;
    }
  }
  // The same damage again is a new state of the file: reported again.
  Records(PyRecord("alice", "pw1"), std::string(10, 'z'));
  EXPECT_TRUE(ZnAuthentication::AuthfileMember(Uni("alice")));
  Records(PyRecord("alice", "pw1"), std::string(10, 'z'));
  EXPECT_TRUE(ZnAuthentication::AuthfileMember(Uni("alice")));
  EXPECT_EQ(Count(scratch_.Errors(), "is damaged at byte offset 128: the file ends inside a record."), 2);
}

TEST_F(PasswordFile, RemovedPlacesAreReused) {
  Records(PyRecord("alice", "pw1") + PyRecord("bob", "pw2") + PyRecord("carol", "pw3"));
  EXPECT_EQ(ZnAuthentication::AuthfileRemove(Uni("Alice")), 1);
  EXPECT_EQ(ZnAuthentication::AuthfileRemove(Uni("bob")), 1);
  EXPECT_EQ(ZnAuthentication::AuthfileRemove(Uni("bob")), 0);  // no longer a member
  EXPECT_FALSE(ZnAuthentication::AuthfileMember(Uni("bob")));

  ZnDList<ZnUniString> names(4);
  ASSERT_EQ(ZnAuthentication::AuthfileList(names), 1);
  ASSERT_EQ(names.Length(), 3u);
  EXPECT_EQ(Text(*names[1]), "bob" + std::string(21, ' '));

  // The later of the two removed places takes the new user.
  ASSERT_EQ(ZnAuthentication::AuthfileAmmend(Uni("dave"), LM("pw4"), false), 1);
  EXPECT_EQ(Size(), 3 * kRecord);
  EXPECT_EQ(Name(kRecord), "dave" + std::string(20, ' '));
  EXPECT_EQ(At(kRecord).removed, 0);
  EXPECT_EQ(At(0).removed, 1);
  ASSERT_EQ(ZnAuthentication::AuthfileAmmend(Uni("erin"), LM("pw5"), false), 1);
  EXPECT_EQ(Name(0), "erin" + std::string(20, ' '));
  ASSERT_EQ(ZnAuthentication::AuthfileAmmend(Uni("fred"), LM("pw6"), false), 1);
  EXPECT_EQ(Size(), 4 * kRecord);

  // A removed record keeps none of the user's hashes.
  ASSERT_EQ(ZnAuthentication::AuthfileRemove(Uni("carol")), 1);
  EXPECT_TRUE(At(2 * kRecord).pwdansi().data == Buf("This is garbage!"));
  EXPECT_TRUE(At(2 * kRecord).pwdnt().data == ZnEncrypt::MD4_Encode(Buf("This is garbage!")));
  EXPECT_EQ(Count(scratch_.Events(), "no matching authname"), 0);
  ZnAuthentication::entries.Flush();
  EXPECT_EQ(ZnAuthentication::AuthfileRemove(Uni("dave")), 0);
  EXPECT_EQ(Count(scratch_.Events(), "no matching authname : cannot write to file"), 1);
}

TEST_F(PasswordFile, NamesTheRecordCannotHold) {
  EXPECT_EQ(ZnAuthentication::AuthfileAmmend(Uni(std::string(25, 'n')), LM("pw"), false), 0);
  EXPECT_EQ(ZnAuthentication::AuthfileAmmend(Uni("short"), Buf("0123456789"), false), 0);
  EXPECT_EQ(Count(scratch_.Events(), ": could not create password entry"), 2);
  EXPECT_EQ(Size(), -1);
  ASSERT_EQ(ZnAuthentication::AuthfileAmmend(Uni(std::string(24, 'n')), LM("pw"), false), 1);
  EXPECT_EQ(Size(), kRecord);
}

TEST_F(PasswordFile, MissingFileIsCreatedByTheFirstWrite) {
  ZnAuthentication::PasswordIterator search(Uni(file_));
  EXPECT_FALSE(search.Find(Uni("alice")));
  EXPECT_EQ(Count(scratch_.Errors(), "Failed to open a file required to authenticate the user: " + file_), 1);

  ASSERT_EQ(ZnAuthentication::AuthfileAmmend(Uni("alice"), LM("pw1"), false), 1);
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(ZnAuthentication::AuthfileMember(Uni("alice")));
}

TEST_F(PasswordFile, ChangeThroughTheAdministrationCipher) {
  Records(PyRecord("alice", "oldpw"));
  ZnByteBuffer oldlm = LM("oldpw");
  ZnByteBuffer newlm = LM("newpw");
  ZnByteBuffer challenge = Buf("8bytes!!");

  // Users changing their own password prove the old one; the record's LM
  // hash is the key.
  EXPECT_EQ(ZnAuthentication::AuthfileWrite(Uni("alice"), Encipher(oldlm, LM("wrong")), Encipher(oldlm, newlm),
                                            challenge, false),
            0);
  ASSERT_EQ(
      ZnAuthentication::AuthfileWrite(Uni("alice"), Encipher(oldlm, oldlm), Encipher(oldlm, newlm), challenge, false),
      1);
  EXPECT_TRUE(At(0).pwdansi().data == newlm);
  // The old NT hash would keep the old password working.
  EXPECT_TRUE(At(0).pwdnt().data == ZnEncrypt::MD4_Encode(newlm));
  EXPECT_EQ(Size(), kRecord);

  // Without a record only an administrator can set one, with the transfer key.
  EXPECT_EQ(
      ZnAuthentication::AuthfileWrite(Uni("bob"), Encipher(oldlm, oldlm), Encipher(oldlm, newlm), challenge, false), 0);
  ASSERT_TRUE(scratch_.Profile(""));
  EXPECT_EQ(
      ZnAuthentication::AuthfileWrite(Uni("bob"), Encipher(oldlm, oldlm), Encipher(oldlm, newlm), challenge, true), 0);
  ASSERT_TRUE(scratch_.Profile(Entry("smbserver/server/authentication/transferkey", {"Pass Phrase"})));
  ZnByteBuffer transfer = LM("Pass Phrase");
  ASSERT_EQ(ZnAuthentication::AuthfileWrite(Uni("bob"), ZnByteBuffer(), Encipher(transfer, newlm), challenge, true), 1);
  EXPECT_EQ(Size(), 2 * kRecord);
  EXPECT_TRUE(At(kRecord).pwdansi().data == newlm);

  // Rewriting the same LM hash keeps the NT hash that belongs to it.
  Records(PyRecord("carol", "samepw"));
  ZnByteBuffer nt = At(0).pwdnt().data;
  ASSERT_EQ(
      ZnAuthentication::AuthfileWrite(Uni("carol"), ZnByteBuffer(), Encipher(transfer, LM("samepw")), challenge, true),
      1);
  EXPECT_TRUE(At(0).pwdnt().data == nt);

  // A malformed block is refused; its bytes are not logged.
  EXPECT_EQ(ZnAuthentication::AuthfileWrite(Uni("carol"), ZnByteBuffer(), Buf("secretsecret"), challenge, true), 0);
  std::string events = scratch_.Events();
  EXPECT_EQ(Count(events, " : hash password must have 16 chars"), 1);
  EXPECT_EQ(Count(events, "secret"), 0);
}

TEST_F(PasswordFile, WritersTakeTheFileLock) {
  Records(PyRecord("alice", "pw1"));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another writer (the password tool) adds zed while holding the lock.
    int fd = open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLKW, &lock) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    usleep(300 * 1000);
    ZnSMBPasswordEntry record;
    if (!ZnAuthentication::AuthfileFillEntry(record, false, Uni("zed"), LM("tool"), LM("tool"))) _exit(2);
    if (write(fd, record.Where(), record.HowBig()) != kRecord) _exit(3);
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // The server's write waits, then finds zed and replaces that record.
  ASSERT_EQ(ZnAuthentication::AuthfileAmmend(Uni("zed"), LM("server"), false), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Size(), 2 * kRecord);
  EXPECT_TRUE(At(kRecord).pwdansi().data == LM("server"));
  close(ready[0]);
  close(ready[1]);
}

}  // namespace passwordfile_test
