/*
 * Checks the text streams: number formatting, writing into a string, buffering in front of another
 * stream, and writing to a file in a chosen encoding. Text arrives through operator<< and is read
 * back from the target string, a recording stream, or the bytes in a temporary file or pipe.
 */
#include "foundation/ZnOStream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/ZnError.h"

namespace ostream_test {

// Makes a string printable for comparison; characters outside ASCII become a question mark.
std::string A(const ZnUniString& s) {
  std::string out;
  for (uint32_t i = 0; i < s.Length(); ++i) out.push_back(s.CharAt(i) < 0x80 ? static_cast<char>(s.CharAt(i)) : '?');
  return out;
}

// Records what reaches it, to see when a buffered stream hands text on.
class RecordingStream : public ZnOStream {
 public:
  void Truncate() override { text.Truncate(0); }
  void Flush() override { ++flushes; }
  void WriteString(const ZnUniString& s) override {
    text = text + s;
    ++writes;
  }
  ZnUniString text;
  int writes = 0;
  int flushes = 0;
};

TEST(OStreamNumbers, EachIntegerForm) {
  ZnUniString out;
  ZnOSStream s(&out);
  // INT_MIN is the awkward case, as its positive value does not fit an int.
  s << 0 << "|" << -42 << "|" << INT_MIN << "|" << 4294967295u << "|" << -7L << "|" << 123UL << "|" << 0ULL << "|"
    << ULLONG_MAX;
  EXPECT_EQ(A(out), "0|-42|-2147483648|4294967295|-7|123|0|18446744073709551615");
}

TEST(OStreamString, CallerStringStaysAliveAndFilled) {
  ZnUniString target("x=");
  {
    ZnOSStream s(&target);
    s << ZnUniString("1") << ", y=" << 2;
    EXPECT_EQ(A(s), "x=1, y=2");
  }
  EXPECT_EQ(A(target), "x=1, y=2");

  ZnOSStream own;
  own << "abc";
  // The copy must keep its text when the stream is truncated and written again.
  ZnUniString copy = own;
  own.Truncate();
  own << "d";
  EXPECT_EQ(A(copy), "abc");
  EXPECT_EQ(A(own), "d");
}

TEST(OStreamBuffered, PassesTextOnlyOnFlushAndDestruction) {
  // Declared outside the block because the buffered stream still writes to it from its destructor.
  RecordingStream dest;
  {
    ZnOBufferedStream b(&dest);
    EXPECT_EQ(b.Stream(), &dest);
    b << "one " << 1;
    EXPECT_EQ(dest.writes, 0);
    b.Flush();
    EXPECT_EQ(A(dest.text), "one 1");
    EXPECT_EQ(dest.flushes, 1);
    EXPECT_EQ(A(b), "");
    b << "two";
    EXPECT_EQ(A(dest.text), "one 1");
  }
  EXPECT_EQ(A(dest.text), "one 1two");
  EXPECT_EQ(dest.flushes, 2);
}

std::vector<unsigned char> FileBytes(FILE* f) {
  // Pushes out pending output before going back to the start. Reading then runs to the end of the
  // file, so the next write is appended.
  std::fflush(f);
  std::rewind(f);
  std::vector<unsigned char> bytes;
  // An int, so that a byte of 0xFF can be told from EOF.
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
  return bytes;
}

TEST(OStreamFile, WritesInTheChosenEncodingWithoutTerminator) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ZnOFStream s(f, 44, 0);
  EXPECT_EQ(s.File(), f);
  s << "AB";
  EXPECT_EQ(FileBytes(f), (std::vector<unsigned char>{0x41, 0x00, 0x42, 0x00}));
  // The new encoding affects later writes only; the four bytes already in the file stay as they
  // are.
  s.SetEncoding(46, 0);
  s << ZnUniString("\xC3\xA9") << 7;
  EXPECT_EQ(FileBytes(f), (std::vector<unsigned char>{0x41, 0x00, 0x42, 0x00, 0xC3, 0xA9, '7'}));
  std::fclose(f);
}

TEST(OStreamFile, DescriptorFormAndFailedOpen) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    ZnOFStream s(fds[1], 30, 0);
    ASSERT_NE(s.File(), nullptr);
    s << "hi";
    // Without the flush the text could still sit in a buffer, and the read below would wait on an
    // empty pipe.
    s.Flush();
    char buf[8] = {};
    ASSERT_EQ(read(fds[0], buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    std::fclose(s.File());  // the stream never closes its file
  }
  // Only the read end is left; fclose has already closed the write end.
  close(fds[0]);

  ZnOFStream bad(-1, 30, 0);
  EXPECT_EQ(bad.File(), nullptr);
  bad << "ignored";  // must not crash
  bad.Flush();
}

TEST(OStreamErrors, DerivedReasonThroughBaseReference) {
  // Set directly before the error is built, since the expected text contains this number and its
  // message.
  errno = 2;
  ZnUnixError unix_error(ZnUniString("open"), ZnUniString("/etc/x"));
  const ZnError& as_base = unix_error;
  ZnOSStream s;
  s << as_base;
  EXPECT_EQ(A(s), "open(/etc/x): (2) No such file or directory");
}

}  // namespace ostream_test
