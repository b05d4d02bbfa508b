// Closing files on a disk share: line-end conversion, on-close processing
// and writing a shadow file back in place.

#include <fcntl.h>
#include <sys/stat.h>

#include "shares/tests/openfile_fixture.h"

namespace fileclose_test {

class FileCloseTest : public OpenFileFixture {
 protected:
  void OpenWith(const std::string& onclose) {
    Open({{"files/process/onclose", "{(" + onclose + ")}"}, {"files/process/shadowdir", "{(" + scratch_ + ")}"}});
  }
};

std::string Convert(const std::string& text, bool toDos) {
  const ZnByteBuffer out = ZnUnixConnectionTree::LFConvert(
      ZnByteBuffer(reinterpret_cast<const unsigned char*>(text.data()), uint32_t(text.size())), toDos);
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

TEST(LineEnds, ConvertBothWays) {
  struct Case {
    const char* in;
    bool toDos;
    const char* out;
  };
  const Case cases[] = {
      {"a\r\nb\r\n", false, "a\nb\n"}, {"a\rb", false, "ab"}, {"a\nb", true, "a\r\nb"},
      {"a\r\nb", true, "a\r\nb"},      {"a\r", true, "a\r"},  {"\r\r\n", true, "\r\r\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Convert(c.in, c.toDos), c.out) << c.in;
}

TEST(LineEnds, ACarriageReturnAtABlockEndKeepsItsLineFeed) {
  std::string text(8191, 'x');
  text += "\r\nend\n";
  char source[] = "/tmp/qlnlfXXXXXX";
  char target[] = "/tmp/qlnlfXXXXXX";
  const int in = mkstemp(source);
  const int out = mkstemp(target);
  ASSERT_EQ(write(in, text.data(), text.size()), ssize_t(text.size()));
  ASSERT_EQ(ZnUnixConnectionTree::CopyInto(in, out, ZnUnixConnectionTree::ToDos), 0);
  std::string got(text.size() + 8, '\0');
  got.resize(size_t(pread(out, got.data(), got.size(), 0)));
  EXPECT_EQ(got, std::string(8191, 'x') + "\r\nend\r\n");
  close(in);
  close(out);
  unlink(source);
  unlink(target);
}

TEST_F(FileCloseTest, EndOfLineTurnsCrLfIntoLfInPlaceAfterClose) {
  File("RUN.BAT", 0644, "old\r\n");
  OpenWith("*.bat:%%ENDOFLINE%%");
  const ino_t inode = Inode("RUN.BAT");
  uint32_t error = 0;
  auto file = OpenFile("RUN.BAT", 2, 0x12, error);
  ASSERT_NE(file, nullptr) << error;
  ASSERT_TRUE(file->IsShadow());
  ASSERT_EQ(Put(*file, 0, "echo a\r\necho b\r\n"), 0u);
  EXPECT_EQ(Close(*file), 0u);
  EXPECT_EQ(Content("RUN.BAT"), "echo a\necho b\n");
  EXPECT_EQ(Inode("RUN.BAT"), inode);
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(FileCloseTest, AModifiedShadowIsWrittenBackEvenWithoutAClose) {
  File("keep.dat", 0644, "0123456789");
  OpenWith("*.dat:/no/such/command");
  const ino_t inode = Inode("keep.dat");
  uint32_t error = 0;
  {
    auto file = OpenFile("keep.dat", 2, 0x01, error);
    ASSERT_NE(file, nullptr) << error;
    ASSERT_TRUE(file->IsShadow());
    // Nothing reaches the Unix file before the shadow goes back.
    ASSERT_EQ(Put(*file, 2, "ab\r\n"), 0u);
    EXPECT_EQ(Content("keep.dat"), "0123456789");
    // The client goes away: the file is destroyed without a close.
  }
  EXPECT_EQ(Content("keep.dat"), "01ab\r\n6789");
  EXPECT_EQ(Inode("keep.dat"), inode);
  EXPECT_EQ(Leftovers(), 0);

  // A command that cannot be found: a changed shadow goes back unconverted.
  auto file = OpenFile("keep.dat", 2, 0x01, error);
  ASSERT_NE(file, nullptr) << error;
  ASSERT_EQ(file->Truncate(3), 0u);
  EXPECT_EQ(Close(*file), 0u);
  EXPECT_EQ(Content("keep.dat"), "01a");
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(FileCloseTest, AnUnchangedFileWithoutShadowIsLeftAlone) {
  File("plain.bat", 0644, "x\r\n");
  OpenWith("*.bat:%%ENDOFLINE%%");
  uint32_t error = 0;
  auto file = OpenFile("plain.bat", 0, 0x01, error);
  ASSERT_NE(file, nullptr) << error;
  // As when no shadow could be made at open.
  file->DropShadow();
  EXPECT_EQ(Close(*file), 0u);
  EXPECT_EQ(Content("plain.bat"), "x\r\n");
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(FileCloseTest, ADeleteOnCloseFileIsNotRecreatedByTheCopyBack) {
  File("gone.bat", 0644, "x\r\n");
  OpenWith("*.bat:%%ENDOFLINE%%");
  uint32_t error = 0;
  auto file = OpenFile("gone.bat", 2, 0x01, error);
  ASSERT_NE(file, nullptr) << error;
  ASSERT_EQ(Put(*file, 0, "changed\r\n"), 0u);
  file->DeleteOnClose(true);
  EXPECT_EQ(Close(*file), 0u);
  EXPECT_FALSE(Exists("gone.bat"));
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(FileCloseTest, ACommandSeesTheShadowAndModifiedFlags) {
  chmod(root_.c_str(), 0777);
  chmod(scratch_.c_str(), 0777);
  const std::string tool = scratch_ + "/record.sh";
  const std::string log = scratch_ + "/record.log";
  std::ofstream(tool) << "#!/bin/sh\necho \"$2 $3 $(cat)\" >> " + log + "\n";
  chmod(tool.c_str(), 0755);
  File("a.job", 0666, "data");
  account_ = "nobody";
  OpenWith("*.job:" + tool);
  uint32_t error = 0;
  auto file = OpenFile("a.job", 2, 0x01, error);
  ASSERT_NE(file, nullptr) << error;
  ASSERT_EQ(Put(*file, 4, "+"), 0u);
  EXPECT_EQ(Close(*file), 0u);
  // A changed file holds the close until the command has ended.
  EXPECT_EQ(heldCloses_, 1);
  EXPECT_TRUE(file->IsComplete());
  EXPECT_LT(file->FileHandle(), 0);
  EXPECT_EQ(Content("../record.log"), "1 1 data+\n");
  // The command owns the result: nothing is copied back.
  EXPECT_EQ(Content("a.job"), "data");
  EXPECT_EQ(Leftovers(), 0);

  // An unchanged file is closed at once; the command runs beside.
  auto reader = OpenFile("a.job", 0, 0x01, error);
  ASSERT_NE(reader, nullptr) << error;
  EXPECT_EQ(Close(*reader), 0u);
  EXPECT_EQ(heldCloses_, 1);
  EXPECT_LT(reader->FileHandle(), 0);
  sending_.ReapUnwaited();
  EXPECT_EQ(Content("../record.log"), "1 1 data+\n1 0 data\n");
}

// A file still open when its tree ends (a tree disconnect, a logoff and a
// dropped connection, the end of the engine) is closed as a CLOSE would
// close it: marked delete on close, it goes, also after its user logged off
// and when the client had it open twice.
TEST_F(FileCloseTest, AFileMarkedDeleteOnCloseGoesWithItsTree) {
  struct Case {
    const char* what;
    bool mark;
    bool unmark;
    bool secondOpen;
    bool logoff;
    bool stays;
  };
  const Case cases[] = {
      {"marked", true, false, false, false, false},
      {"marked, its user logged off", true, false, false, true, false},
      {"marked on one of two opens", true, false, true, false, false},
      {"marked, then unmarked", true, true, false, false, true},
      {"never marked", false, false, false, false, true},
  };
  for (const Case& c : cases) {
    File("temp.tmp", 0644, "");
    OpenWith("*.bat:%%ENDOFLINE%%");
    uint32_t error = 0;
    ZnSMBUnixFile* file = OpenFile("temp.tmp", 2, 0x01, error).release();
    ASSERT_NE(file, nullptr) << c.what << ": " << error;
    tree_->Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(1, file));
    if (c.secondOpen) {
      ZnSMBUnixFile* second = OpenFile("temp.tmp", 0, 0x01, error).release();
      ASSERT_NE(second, nullptr) << c.what << ": " << error;
      tree_->Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(2, second));
    }
    ASSERT_EQ(Put(*file, 0, "written"), 0u);
    if (c.mark) file->MarkDeleteOnClose(*request_, true);
    if (c.unmark) file->MarkDeleteOnClose(*request_, false);
    if (c.logoff) tree_->RemoveUser(1);
    tree_.reset();
    EXPECT_EQ(Exists("temp.tmp"), c.stays) << c.what;
    if (c.stays) {
      EXPECT_EQ(Content("temp.tmp"), "written") << c.what;
    }
  }
}

// The delete at the end acts as the user who asked for it, never as the
// server: one who may not remove names in the directory leaves the file.
TEST_F(FileCloseTest, TheDeleteAtTheEndIsTheAskersOwn) {
  File("locked.tmp", 0666, "x");
  account_ = "nobody";
  OpenWith("*.bat:%%ENDOFLINE%%");
  uint32_t error = 0;
  ZnSMBUnixFile* file = OpenFile("locked.tmp", 2, 0x01, error).release();
  ASSERT_NE(file, nullptr) << error;
  tree_->Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(1, file));
  file->MarkDeleteOnClose(*request_, true);
  tree_.reset();
  EXPECT_TRUE(Exists("locked.tmp"));
}

}  // namespace fileclose_test
