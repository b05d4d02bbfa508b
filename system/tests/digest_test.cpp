/*
 * Checks MD4, MD5 and SHA-1 over buffers, streams and file regions. Buffer digests are compared
 * with published vectors and with Python; they then serve as the reference for the region
 * functions, which get the same bytes through a descriptor. Stream digests are compared with the
 * host's command-line tools. The failure tests tell apart three results: twenty zero bytes, the
 * digest of the part that could be read, and the digest of an empty message.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "system/ZnDigest.h"
#include "system/tests/crypto_python.h"

using crypto_python::Hex;

namespace digest_test {

// The length is passed explicitly, so zero bytes inside random content count as data.
ZnByteBuffer Text(const std::string& s) { return ZnByteBuffer(s.data(), static_cast<uint32_t>(s.size())); }

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Vector {
  std::string message;
  const char* md4;
  const char* md5;
};

// The test suites of RFC 1320 and RFC 1321 (the same messages).
const Vector kRfcSuite[] = {
    {"", "31d6cfe0d16ae931b73c59d7e0c089c0", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "bde52cb31de33e46245e05fbdbd6fb24", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "a448017aaf21d8525fc10ae87aa6729d", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "d9130a8164549fe818874806e1c7014b", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {Repeat("1234567890", 8), "e33b4ddc9c38f2199c3e7b164fcc0536", "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MessageDigest, RfcTestSuites) {
  for (const Vector& v : kRfcSuite) {
    SCOPED_TRACE(v.message);
    EXPECT_EQ(Hex(ZnMessageDigest::MDEncode(Text(v.message), 4)), v.md4);
    EXPECT_EQ(Hex(ZnMessageDigest::MDEncode(Text(v.message), 5)), v.md5);
    // Every number but 4 selects MD5.
    EXPECT_EQ(Hex(ZnMessageDigest::MDEncode(Text(v.message), 7)), v.md5);
  }
}

TEST(Sha1, Fips180Vectors) {
  EXPECT_EQ(Hex(ZnSHA::SHAEncrypt(Text("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // These 56 bytes no longer fit one block with their padding: 56 + 1 + 8 = 65, more than 64, so a
  // second block is needed.
  EXPECT_EQ(Hex(ZnSHA::SHAEncrypt(Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // Longer than 8192 bytes: the whole buffer counts.
  EXPECT_EQ(Hex(ZnSHA::SHAEncrypt(Text(std::string(1000000, 'a')))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(Hex(ZnSHA::SHAEncrypt(ZnByteBuffer())), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// Every length around the padding boundaries and several blocks, against
// Python's hashlib (SHA-1, MD5) and pycryptodome (MD4).
TEST(DigestCrossCheck, AllLengthsUpTo300) {
  if (!crypto_python::HasModules("Cryptodome hashlib")) GTEST_SKIP() << "python3-pycryptodome missing";
  const char* script = R"PY(
import sys, hashlib
from Cryptodome.Hash import MD4
for line in sys.stdin:
    data = bytes.fromhex(line.strip())
    print(hashlib.sha1(data).hexdigest(), MD4.new(data).hexdigest(), hashlib.md5(data).hexdigest())
)PY";
  std::mt19937 rng(99);
  std::string input;
  std::vector<std::string> expected;
  // Length 0 sends an empty line, which the script still answers with the digests of no data; line
  // i of the output therefore belongs to length i. The range crosses the step from 55 to 56 bytes,
  // where the padding starts to need another block.
  for (uint32_t n = 0; n <= 300; ++n) {
    ZnByteBuffer data = crypto_python::RandomBytes(rng, n);
    input += Hex(data) + "\n";
    expected.push_back(Hex(ZnSHA::SHAEncrypt(data)) + " " + Hex(ZnMessageDigest::MDEncode(data, 4)) + " " +
                       Hex(ZnMessageDigest::MDEncode(data, 5)));
  }
  std::string output;
  ASSERT_TRUE(crypto_python::Run(script, input, output));
  std::vector<std::string> lines = crypto_python::Lines(output);
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "length " << i;
}

// Owns an open descriptor and the file's name, and gives up both in the destructor. After the
// write the descriptor's own offset stands at the end of the content.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/qln-digest-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    if (!content.empty()) {
      EXPECT_EQ(write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }
  }
  ~TempFile() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// The tools print the digest, a space and the file name, so the text up to the first space is the
// digest. A failed command gives an empty text, which matches no digest and makes the comparison
// fail.
std::string ToolDigest(const std::string& tool, const std::string& path) {
  std::string out;
  if (!crypto_python::RunCommand(tool + " " + path, out)) return "";
  return out.substr(0, out.find(' '));
}

std::string RandomText(uint32_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(FileDigests, MatchSha1sumAndMd5sum) {
  // Empty, one byte short of 8192, exactly 8192, and 20000 = 2 * 8192 + 3616.
  for (uint32_t size : {0u, 8191u, 8192u, 20000u}) {
    SCOPED_TRACE(size);
    std::string content = RandomText(size, size);
    TempFile file(content);
    FILE* stream = fopen(file.path().c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(Hex(ZnSHA::SHAEncryptfile(stream)), ToolDigest("sha1sum", file.path()));
    fclose(stream);
    EXPECT_EQ(Hex(ZnMessageDigest::MDEncode(Text(content), 5)), ToolDigest("md5sum", file.path()));
  }
}

TEST(RegionDigests, MappedAndReadAgree) {
  // Five stretches of 8192 bytes; the region starts at the second and covers three, so data on
  // both sides of it must stay out of the digest.
  std::string content = RandomText(5 * 8192, 5);
  TempFile file(content);
  ZnByteBuffer middle = ZnSHA::SHAEncrypt(Text(content.substr(8192, 3 * 8192)));
  EXPECT_EQ(ZnSHA::SHAEncryptmmap(8192, 3 * 8192, file.fd()), middle);
  EXPECT_EQ(ZnSHA::SHAEncryptmread(8192, 3 * 8192, file.fd()), middle);
  // A region running past the end: read stops at the end of the file.
  EXPECT_EQ(ZnSHA::SHAEncryptmread(4 * 8192, 2 * 8192, file.fd()), ZnSHA::SHAEncrypt(Text(content.substr(4 * 8192))));
  // Offset at the end: the digest of the empty message, not zeros.
  EXPECT_EQ(Hex(ZnSHA::SHAEncryptmread(5 * 8192, 8192, file.fd())), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// Does nothing; its address serves to recognise the handler afterwards.
extern "C" void MarkerHandler(int) {}

TEST(RegionDigests, FaultsAndFailuresGiveZerosOrThePassesDone) {
  // Forty hex digits stand for the 20 bytes of a SHA-1 digest.
  const std::string zeros(40, '0');
  struct sigaction mine;
  std::memset(&mine, 0, sizeof mine);
  mine.sa_handler = MarkerHandler;
  struct sigaction old_bus;
  struct sigaction old_segv;
  ASSERT_EQ(sigaction(SIGBUS, &mine, &old_bus), 0);
  ASSERT_EQ(sigaction(SIGSEGV, &mine, &old_segv), 0);

  {
    // An empty file: the first page of the mapping faults.
    TempFile empty("");
    // Mapping beyond the end of a file succeeds; the signal comes when a page wholly past the end
    // is touched.
    EXPECT_EQ(Hex(ZnSHA::SHAEncryptmmap(0, 8192, empty.fd())), zeros);
    // One good pass, then a fault: the digest of the good pass.
    std::string content = RandomText(8192, 1);
    TempFile one(content);
    EXPECT_EQ(ZnSHA::SHAEncryptmmap(0, 3 * 8192, one.fd()), ZnSHA::SHAEncrypt(Text(content)));
    // A mapping that cannot be made (offset not page aligned).
    EXPECT_EQ(Hex(ZnSHA::SHAEncryptmmap(100, 8192, one.fd())), zeros);
  }

  // A null new action just reads the current one. Both markers must be back in place after the
  // faults above, so the digest code may not leave handlers of its own behind.
  struct sigaction now;
  ASSERT_EQ(sigaction(SIGBUS, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, MarkerHandler);
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, MarkerHandler);
  sigaction(SIGBUS, &old_bus, nullptr);
  sigaction(SIGSEGV, &old_segv, nullptr);

  // A pipe has no positions, so reading at an offset fails. That gives zeros, unlike a region
  // starting at the end of a file, which gives the digest of the empty message.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(Hex(ZnSHA::SHAEncryptmread(0, 8192, pipe_fds[0])), zeros);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

}  // namespace digest_test
