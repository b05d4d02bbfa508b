// The print-queue records and the queue dump file that the print helper
// writes and the server reads back.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/ZnCString.h"
#include "foundation/ZnCheckSum.h"
#include "foundation/ZnFileDump.h"
#include "foundation/ZnPacket.h"
#include "wire/ZnPrintQueueRecords.h"

namespace printqueue_test {

// Checks print jobs along their whole path: a listing line goes into ZnPrintQueueBuilder, comes
// out as a packed payload or a dump file, and is read back through ZnPrintQueue. The record tests
// come first and pin the byte layout that the later ones rest on. The builder tests hand Payload()
// straight to a queue and touch no disk, while the PrintQueueDump fixture goes through a file in a
// temporary directory.
std::vector<unsigned char> Bytes(const ZnByteBuffer& b) { return {b.Data(), b.Data() + b.Length()}; }

ZnPrintQueueItemInfo Job(uint16_t id, uint32_t size, const char* user, const char* status, const char* comment) {
  ZnPrintQueueItemInfo job;
  auto& f = job.Edit();
  f.job_id = id;
  f.size = size;
  f.time_submitted = 1;
  f.user_name = ZnPrintText(ZnCString(user));
  f.status_string = ZnPrintText(ZnCString(status));
  f.comment = ZnPrintText(ZnCString(comment));
  return job;
}

std::string Str(const ZnPrintText& t) { return std::string(t.Value().Data(), t.Value().Length()); }

TEST(PrintQueueRecord, PacksLittleEndianWithTerminatedStrings) {
  // Three four-byte numbers and three lone terminators: 12 + 3 = 15.
  EXPECT_EQ(Job(0, 0, "", "", "").HowBig(), 15u);
  ZnPrintQueueItemInfo job = Job(258, 513, "ann", "Queued", "lp-7");
  const std::vector<unsigned char> want = {0x02, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x00,
                                           0x00, 0x00, 'a',  'n',  'n',  0,    'Q',  'u',  'e',  'u',
                                           'e',  'd',  0,    'l',  'p',  '-',  '7',  0};
  EXPECT_EQ(Bytes(job.Image()), want);

  ZnPrinterGlobalInfo printer;
  printer.Edit().status = 0x0102;
  EXPECT_EQ(Bytes(printer.Image()), (std::vector<unsigned char>{0x02, 0x01, 0, 0, 0, 0}));
}

TEST(PrintQueueRecord, EditRepacksAndReadRoundTrips) {
  ZnPrintQueueItemInfo job = Job(7, 1, "u", "s", "c");
  // 12 fixed bytes and three two-byte strings give 18. Sizing the record before the edit matters:
  // a size kept from here would fail the check for 23 below.
  const uint32_t before = job.HowBig();
  job.Edit().comment = ZnPrintText(ZnCString("longer"));
  EXPECT_EQ(job.HowBig(), before + 5);

  const ZnByteBuffer image = job.Image();
  const unsigned char* cursor = image.Data();
  uint32_t remaining = image.Length();
  ZnPrintQueueItemInfo back(cursor, remaining);
  ASSERT_TRUE(back.IsValid());
  EXPECT_EQ(remaining, 0u);
  EXPECT_TRUE(back == job);
  EXPECT_EQ(Str(back->comment), "longer");
}

// Every cut of a record is refused without consuming anything.
TEST(PrintQueueRecord, TruncatedRecordConsumesNothing) {
  const ZnByteBuffer image = Job(1, 2, "user", "Queued", "id").Image();
  // The image is 12 + 5 + 7 + 3 = 27 bytes, so cuts run from 0 to 26. The last one drops just the
  // final terminator, which is still enough to refuse the record.
  for (uint32_t cut = 0; cut < image.Length(); ++cut) {
    const unsigned char* cursor = image.Data();
    uint32_t remaining = cut;
    ZnPrintQueueItemInfo job;
    EXPECT_FALSE(job.Read(cursor, remaining)) << cut;
    EXPECT_FALSE(job.IsValid());
    EXPECT_EQ(cursor, image.Data());
    EXPECT_EQ(remaining, cut);
  }
}

// A line needs at least eight fields split by blanks or tabs: identifier, file, owner, size and
// four for the date; further words are ignored. The identifier ends up in comment. Rejected rows
// must leave the builder empty, and their size column is not compared.
TEST(PrintQueueBuilder, JobLinesTable) {
  struct Case {
    std::string line;
    bool added;
    uint32_t size;
  };
  const std::string longWord(256, 'x');
  const std::string maxWord(255, 'x');
  // The two oversized numbers differ: 99999999999 still fits in 64 bits, the 24-digit one does
  // not, and both must end at UINT32_MAX.
  const std::vector<Case> cases = {
      {"12 file.txt ann 513 Dec 14 15 42", true, 513},
      {"  12\tfile.txt  ann 513 Dec 14 15 42 extra words  ", true, 513},
      {"12 file.txt ann 513 Dec 14 15", false, 0},     // seven fields
      {"12 file.txt ann big Dec 14 15 42", false, 0},  // size not a number
      {"12 file.txt ann 5x Dec 14 15 42", false, 0},
      {"12 file.txt ann 513 Dec x 15 42", false, 0},                   // day not a number
      {"12 file.txt ann 99999999999 Dec 14 15 42", true, UINT32_MAX},  // saturates
      {"12 file.txt ann 999999999999999999999999 Dec 14 15 42", true, UINT32_MAX},
      {"12 " + longWord + " ann 1 Dec 14 15 42", false, 0},
      {"12 " + maxWord + " ann 1 Dec 14 15 42", true, 1},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    ZnPrintQueueBuilder builder;
    EXPECT_EQ(builder.AddJobLine(c.line, 99), c.added) << c.line;
    EXPECT_EQ(builder.Count(), c.added ? 1u : 0u);
    ZnPrintQueue queue(builder.Payload());
    ZnPrintQueueItemInfo job;
    EXPECT_EQ(queue.Next(job), c.added) << c.line;
    if (c.added) {
      EXPECT_EQ(job->size, c.size) << c.line;
      EXPECT_EQ(job->time_submitted, 99u);
      EXPECT_EQ(Str(job->user_name), "ann");
      EXPECT_EQ(Str(job->status_string), "Queued");
      EXPECT_EQ(Str(job->comment), "12");
      // The id is the low 16 bits of the identifier's checksum; a new builder per row means no
      // earlier job can have taken it.
      EXPECT_EQ(job->job_id, ZnCheckSum::Sum(ZnUniString("12")) & 0xFFFF);
    }
  }
}

TEST(PrintQueueBuilder, OwnerIsStoredInLatin1) {
  ZnPrintQueueBuilder builder;
  // The o-umlaut arrives as the UTF-8 pair C3 B6 and must be stored as the single byte F6.
  ASSERT_TRUE(builder.AddJobLine("test-1 f J\xC3\xB6rg 1 Dec 1 2 3", 0));
  ZnPrintQueue queue(builder.Payload());
  ZnPrintQueueItemInfo job;
  ASSERT_TRUE(queue.Next(job));
  EXPECT_EQ(Str(job->user_name), "J\xF6rg");
}

// The same identifier twice would share an id; the second takes the next free one.
TEST(PrintQueueBuilder, JobIdsStayUniqueWithinADump) {
  ZnPrintQueueBuilder builder;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(builder.AddJobLine("same f u 1 Dec 1 1 1", 0));
  ASSERT_TRUE(builder.AddJobLine("other f u 1 Dec 1 1 1", 0));
  ZnPrintQueue queue(builder.Payload());
  ZnPrintQueueItemInfo job;
  std::vector<uint16_t> ids;
  while (queue.Next(job)) ids.push_back(job->job_id);
  ASSERT_EQ(ids.size(), 4u);
  const uint16_t first = static_cast<uint16_t>(ZnCheckSum::Sum(ZnUniString("same")));
  EXPECT_EQ(ids[0], first);
  EXPECT_EQ(ids[1], static_cast<uint16_t>(first + 1));
  EXPECT_EQ(ids[2], static_cast<uint16_t>(first + 2));
  // The loop above has already run Next to the end, so Find must not depend on where that walk
  // stands.
  EXPECT_TRUE(queue.Find(ids[1], job));
  EXPECT_EQ(job->job_id, ids[1]);
}

class PrintQueueDump : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/printqueue.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/lp";
  }
  void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }
  // Sends the payload through ZnFileDump, so the damage lies in the queue content and not in the
  // file's framing. A failed ASSERT leaves this helper, not the calling test.
  void WriteRaw(const std::vector<unsigned char>& payload) {
    ASSERT_TRUE(ZnFileDump(ZnUniString(path_.c_str())).Dump(payload.data(), static_cast<uint32_t>(payload.size())));
  }
  std::string dir_, path_;
};

TEST_F(PrintQueueDump, WrittenDumpIsReadBackInListingOrder) {
  ZnPrintQueueBuilder builder;
  ASSERT_TRUE(builder.AddJobLine("a-1 f ann 10 Dec 1 1 1", 5));
  // A refused line between two good ones must neither count nor shift the order.
  ASSERT_FALSE(builder.AddJobLine("broken", 5));
  ASSERT_TRUE(builder.AddJobLine("a-2 f bob 20 Dec 1 1 1", 5));
  ASSERT_TRUE(builder.Write(ZnUniString(path_.c_str())));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u);

  ZnPrintQueue queue;
  ASSERT_TRUE(queue.Load(ZnUniString(path_.c_str())));
  EXPECT_EQ(queue.Count(), 2u);
  ZnPrintQueueItemInfo job;
  ASSERT_TRUE(queue.Next(job));
  EXPECT_EQ(Str(job->comment), "a-1");
  ASSERT_TRUE(queue.Next(job));
  EXPECT_EQ(Str(job->user_name), "bob");
  EXPECT_FALSE(queue.Next(job));
}

TEST_F(PrintQueueDump, EmptyQueueIsTheCountAlone) {
  ZnPrintQueueBuilder builder;
  ASSERT_TRUE(builder.Write(ZnUniString(path_.c_str())));
  ZnPacket packet;
  ASSERT_TRUE(ZnFileDump(ZnUniString(path_.c_str())).Undump(packet));
  // Undump gives back the payload without the file header, so these four bytes are the job count.
  EXPECT_EQ(packet.data.Length(), 4u);
  ZnPrintQueue queue;
  ASSERT_TRUE(queue.Load(ZnUniString(path_.c_str())));
  EXPECT_EQ(queue.Count(), 0u);
}

// Damaged dumps: what is whole before the damage stays, nothing is read past.
TEST_F(PrintQueueDump, DamagedDumpsGiveNoMoreThanIsWhole) {
  const std::vector<unsigned char> rec = Bytes(Job(1, 1, "u", "Queued", "c").Image());
  // count is stored as given, whatever the number of records, and cut bytes are taken off the end.
  // With 23-byte records, payload(2, 2, 1) has 4 + 46 - 1 = 49 bytes, leaving 22 for the second.
  auto payload = [&](uint32_t count, int records, size_t cut) {
    std::vector<unsigned char> p(4);
    std::memcpy(p.data(), &count, 4);
    for (int i = 0; i < records; ++i) p.insert(p.end(), rec.begin(), rec.end());
    p.resize(p.size() - cut);
    return p;
  };
  struct Case {
    std::vector<unsigned char> payload;
    uint32_t jobs;
  } cases[] = {
      {{}, 0},  // shorter than the count
      {{1, 0}, 0},
      {payload(2, 2, 1), 1},           // second record cut short
      {payload(0xFFFFFFFF, 1, 0), 1},  // count lies high
      {payload(1, 3, 0), 1},           // count lies low
  };
  for (const Case& c : cases) {
    WriteRaw(c.payload);
    ZnPrintQueue queue;
    // Load accepts these payloads; the damage shows in Count(), which is the smaller of the stored
    // count and the number of whole records.
    ASSERT_TRUE(queue.Load(ZnUniString(path_.c_str())));
    EXPECT_EQ(queue.Count(), c.jobs);
  }

  // A header whose length runs past the file, and a dump too large to be a queue.
  const uint32_t header[2] = {1000, 0};
  FILE* f = fopen(path_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fwrite(header, sizeof header, 1, f);
  fclose(f);
  ZnPrintQueue queue;
  EXPECT_FALSE(queue.Load(ZnUniString(path_.c_str())));
  EXPECT_EQ(queue.Count(), 0u);
  // Extending the file fills it with zeros, so the 1000 bytes the header claims are now there and
  // it is the size limit that must refuse it.
  ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(ZnPrintQueue::kMaxDump) + 100), 0);
  EXPECT_FALSE(queue.Load(ZnUniString(path_.c_str())));
  EXPECT_FALSE(queue.Load(ZnUniString((dir_ + "/missing").c_str())));
}

}  // namespace printqueue_test
