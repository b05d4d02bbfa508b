/*
 * Tests saving a record to a file and loading it again. A file is a length word, a sequence word
 * and the data, and a load must yield one complete record or fail. Each test works in its own
 * temporary directory. Failing writes and concurrent rewrites run in a forked child, while the
 * parent checks what is on disk; the racing records can be verified from their own contents.
 */
#include "foundation/ZnFileDump.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/ZnPacket.h"

namespace filedump_test {

using Bytes = std::vector<unsigned char>;

// Turns each byte into one 16-bit character without decoding. Looping over unsigned char matters:
// a signed 0xE9 would widen to 0xFFE9.
ZnUniString U(const std::string& s) {
  ZnUniString u;
  for (unsigned char c : s) u.Append(static_cast<uint16_t>(c));
  return u;
}

class FileDump : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qln-dump-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Removes plain files only, so a test that creates a directory must delete it itself or the
    // rmdir below fails.
    for (const std::string& name : Entries()) unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    return names;
  }
  // A file that cannot be opened gives the same empty result as an empty file.
  static Bytes FileBytes(const std::string& path) {
    Bytes out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    // Must be int, so that EOF stays distinct from the byte 0xFF.
    int c;
    while ((c = fgetc(f)) != EOF) out.push_back(static_cast<unsigned char>(c));
    fclose(f);
    return out;
  }
  static void WriteFile(const std::string& path, const Bytes& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(fclose(f), 0);
  }
  // Both words are in the byte order of the host, length first.
  static Bytes Header(uint32_t length, uint32_t seq) {
    Bytes b(8);
    std::memcpy(b.data(), &length, 4);
    std::memcpy(b.data() + 4, &seq, 4);
    return b;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FileDump, LayoutAndSequence) {
  ZnFileDump dump(U(Path("state")));
  // The counter is static and other tests advance it too, so its current value is read instead of
  // assumed. The file carries the value from before the increment.
  uint32_t first = ZnFileDump::sequence;
  ASSERT_TRUE(dump.Dump("hello", 5));
  EXPECT_EQ(ZnFileDump::sequence, first + 1);
  Bytes expected = Header(5, first);
  expected.insert(expected.end(), {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(FileBytes(Path("state")), expected);

  // Null with length 0 is a valid record; the file then holds just the eight header bytes, and the
  // previous five data bytes must be gone.
  ASSERT_TRUE(dump.Dump(nullptr, 0));
  EXPECT_EQ(FileBytes(Path("state")), Header(0, first + 1));

  ZnPacket packet;
  packet.valid = 0;
  packet.data = ZnByteBuffer("old", 3);
  ASSERT_TRUE(dump.Undump(packet));
  EXPECT_EQ(packet.data.Length(), 0u);
  EXPECT_EQ(packet.valid, 0u);  // not the dump's business

  std::vector<unsigned char> big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
  ASSERT_TRUE(dump.Dump(big.data(), static_cast<uint32_t>(big.size())));
  ASSERT_TRUE(dump.Undump(packet));
  EXPECT_TRUE(packet.data == ZnByteBuffer(big.data(), static_cast<uint32_t>(big.size())));
  EXPECT_EQ(Entries(), std::vector<std::string>{"state"});  // no temporary left behind
}

TEST_F(FileDump, DamagedFilesFail) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Announces four data bytes but supplies three.
  Bytes longer = Header(4, 9);
  longer.insert(longer.end(), {1, 2, 3});
  Bytes huge = Header(0xFFFFFFF0u, 1);
  huge.insert(huge.end(), 10, 0);
  Case cases[] = {
      {"empty", {}},
      {"six bytes", {1, 0, 0, 0, 0, 0}},
      {"one byte missing", longer},
      {"length far beyond the file", huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(Path("bad"), c.bytes);
    ZnPacket packet;
    EXPECT_FALSE(ZnFileDump(U(Path("bad"))).Undump(packet));
    EXPECT_LT(packet.data.Capacity(), 4096u);  // never sized from the lying word
  }
  ZnPacket packet;
  EXPECT_FALSE(ZnFileDump(U(Path("missing"))).Undump(packet));
  EXPECT_FALSE(ZnFileDump(U(Path("no/such/dir"))).Dump("x", 1));
  // A directory can be opened for reading on Linux, but it must not pass as a dump.
  ASSERT_EQ(mkdir(Path("adir").c_str(), 0755), 0);
  EXPECT_FALSE(ZnFileDump(U(Path("adir"))).Undump(packet));
  rmdir(Path("adir").c_str());
}

TEST_F(FileDump, ModeOfTheReplacedFile) {
  // Under this mask a newly created file would get at most 0600, so finding 0644 shows that the
  // mode does not come from the process's umask.
  mode_t old = umask(077);
  ZnFileDump fresh(U(Path("fresh")));
  ASSERT_TRUE(fresh.Dump("a", 1));
  EXPECT_EQ(Mode(Path("fresh")), 0644u);
  umask(old);

  struct Case {
    // An existing file keeps its mode except for write permission for others: 0666 loses 0002 and
    // becomes 0664, while 0640 stays as it is.
    mode_t before, after;
  } cases[] = {{0600, 0600}, {0640, 0640}, {0666, 0664}, {0777, 0775}};
  for (const Case& c : cases) {
    WriteFile(Path("kept"), {1});
    // The mode is set explicitly because the one fopen gives depends on the umask.
    ASSERT_EQ(chmod(Path("kept").c_str(), c.before), 0);
    ASSERT_TRUE(ZnFileDump(U(Path("kept"))).Dump("b", 1));
    EXPECT_EQ(Mode(Path("kept")), c.after) << std::oct << c.before;
  }
}

// A write that fails (here: the file-size limit) is reported, leaves the old
// file as it was and removes the temporary file.
TEST_F(FileDump, FailedWriteKeepsTheOldFile) {
  ZnFileDump dump(U(Path("state")));
  ASSERT_TRUE(dump.Dump("old", 3));
  Bytes before = FileBytes(Path("state"));
  // The size limit applies to a whole process, so it is set in a child and cannot disturb the
  // other tests.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills the process at the limit; once it is ignored, the write returns
    // an error that Dump can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<char> big(100000, 'x');
    // The exit code is inverted, 0 meaning that Dump failed as it should. Using _exit keeps the
    // child from running the parent's exit handlers and flushing its inherited output buffers.
    _exit(dump.Dump(big.data(), static_cast<uint32_t>(big.size())) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed dump reported success";
  EXPECT_EQ(FileBytes(Path("state")), before);
  EXPECT_EQ(Entries(), std::vector<std::string>{"state"});
}

// Record i: its number, then i & 0xFF repeated, length depending on i.
uint32_t LengthOf(uint32_t i) { return 4 + (i * 7919) % 3000; }
// Record(1) is 4 + 7919 % 3000 = 1923 bytes: the number, then 1919 bytes of 0x01. The length is
// never below 4, so the number fits.
Bytes Record(uint32_t i) {
  Bytes b(LengthOf(i), static_cast<unsigned char>(i & 0xFF));
  std::memcpy(b.data(), &i, 4);
  return b;
}
// Derives the expected length and fill byte from the number in the data. Two records agree in both
// only if their numbers differ by a multiple of 96000, more than either race writes.
bool Whole(const ZnByteBuffer& data) {
  if (data.Length() < 4) return false;
  uint32_t i;
  std::memcpy(&i, data.Data(), 4);
  if (data.Length() != LengthOf(i)) return false;
  for (uint32_t k = 4; k < data.Length(); ++k) {
    if (data.Data()[k] != (i & 0xFF)) return false;
  }
  return true;
}

// One process rewrites the file in a bounded loop while this one reads it: a
// read that succeeds always holds one whole record.
void RaceReaders(const std::string& path, bool inPlace, uint32_t rewrites) {
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ZnFileDump dump(U(path));
    for (uint32_t i = 1; i <= rewrites; ++i) {
      Bytes r = Record(i);
      if (!inPlace) {
        if (!dump.Dump(r.data(), static_cast<uint32_t>(r.size()))) _exit(1);
        continue;
      }
      // A writer that truncates and rewrites the file where it stands.
      FILE* f = fopen(path.c_str(), "w");
      if (f == nullptr) _exit(1);
      // The record number serves as the sequence word, so it changes with every rewrite.
      uint32_t header[2] = {static_cast<uint32_t>(r.size()), i};
      fwrite(header, sizeof header, 1, f);
      fwrite(r.data(), 1, r.size(), f);
      fclose(f);
    }
    _exit(0);
  }
  ZnFileDump dump(U(path));
  int accepted = 0, refused = 0, status = 0;
  // The writer's loop is bounded; read until it has finished.
  while (waitpid(writer, &status, WNOHANG) != writer) {
    ZnPacket packet;
    if (!dump.Undump(packet)) {
      ++refused;
      continue;
    }
    ++accepted;
    if (!Whole(packet.data)) {
      // FAIL returns at once, so the writer has to be stopped and reaped first or it would go on
      // changing the file.
      kill(writer, SIGKILL);
      waitpid(writer, &status, 0);
      FAIL() << "accepted a mixed file, length " << packet.data.Length();
    }
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // In-place rewriting may cause any number of refusals, so counts are checked only for replaced
  // files.
  if (!inPlace) {
    EXPECT_EQ(refused, 0);  // renamed files are never seen half-written
    EXPECT_GT(accepted, 0);
  }
  ZnPacket last;
  // With the writer gone the last record must be readable; for 2000 rewrites its length is 4 +
  // 1000 = 1004.
  ASSERT_TRUE(dump.Undump(last));
  EXPECT_TRUE(Whole(last.data) && last.data.Length() == LengthOf(rewrites));
}

TEST_F(FileDump, ReadersNeverAcceptATornFile) {
  Bytes first = Record(0);
  // The file must exist before the race starts, or a read ahead of the first rewrite would count
  // as refused.
  ASSERT_TRUE(ZnFileDump(U(Path("race"))).Dump(first.data(), static_cast<uint32_t>(first.size())));
  RaceReaders(Path("race"), false, 2000);
}

// A file rewritten where it stands can be seen empty, short or made of two records. Such reads may
// fail, but one that succeeds must hold a whole record.
TEST_F(FileDump, SequenceWordDetectsAnInPlaceRewrite) {
  Bytes first = Record(0);
  ASSERT_TRUE(ZnFileDump(U(Path("race"))).Dump(first.data(), static_cast<uint32_t>(first.size())));
  RaceReaders(Path("race"), true, 50000);
}

}  // namespace filedump_test
