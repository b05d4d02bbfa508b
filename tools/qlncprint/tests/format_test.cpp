/*
 * Pins the listing text character by character, since print commands parse it back. The cases sit
 * where the output changes: size units, cut and padded fields, status codes without a text and the
 * width of the job count.
 */
#include <gtest/gtest.h>

#include "tools/qlncprint/ZnCPrintFormat.h"

namespace {

using namespace ZnCPrintFormat;

TEST(CPrintSize, Boundaries) {
  const struct {
    uint64_t size;
    const char* text;
  } cases[] = {{0, "0"},
               {4095, "4095"},
               {4096, "4k"},
               {1048575, "1023k"},
               {1048576, "1M"},
               {5 * 1048576 + 7, "5M"},
               {99999ull << 20, "99999M"}};
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.size), c.text) << c.size;
}

TEST(CPrintLines, JobLineColumnsCutAndPad) {
  Job job;
  job.id = 7;
  job.user = "averyveryverylongusername";
  job.name = "report.txt";
  job.size = 4096;
  job.time = "09:05";
  job.status = 3;
  EXPECT_EQ(JobLine(job), "7     averyveryverylon report.txt                        4k    09:05    Printing\n");
  // An empty time still fills its eight columns, so the status does not move left.
  job.time.clear();
  job.status = 2;  // spooling has no text of its own
  job.size = 1048576;
  EXPECT_EQ(JobLine(job), "7     averyveryverylon report.txt                        1M             Error\n");
}

TEST(CPrintLines, StatusTexts) {
  // The index is the status code, so 2, 5 and 6 are the ones that fall to "Error".
  const char* expected[] = {"Queued", "Paused", "Error", "Printing", "Complete", "Error", "Error"};
  for (uint32_t s = 0; s < 7; ++s) EXPECT_EQ(JobStatusText(s), expected[s]) << s;
}

TEST(CPrintLines, PrinterLineCountColumn) {
  // One-digit counts get a leading space, so 9 and 10 end in the same column.
  const std::string head = "LP             " + std::string(48, ' ') + " <Active> ";
  EXPECT_EQ(PrinterLine("LP", "", "<Active>", 0), head + " 0 jobs\n");
  EXPECT_EQ(PrinterLine("LP", "", "<Active>", 9), head + " 9 jobs\n");
  EXPECT_EQ(PrinterLine("LP", "", "<Active>", 10), head + "10 jobs\n");
  EXPECT_EQ(PrinterLine("LP", "", "<Active>", 99), head + "99 jobs\n");
  // More than 99: the full count, still one line.
  EXPECT_EQ(PrinterLine("LP", "", "<Active>", 1234), head + "1234 jobs\n");
  // The eleven spaces are a separator, the empty status of eight, another separator and the pad
  // before a one-digit count.
  const std::string cut = PrinterLine("AVERYLONGPRINTERNAME", std::string(60, 'r'), "", 1);
  EXPECT_EQ(cut, "AVERYLONGPRINT " + std::string(48, 'r') + std::string(11, ' ') + "1 jobs\n");
}

TEST(CPrintLines, Header) {
  EXPECT_EQ(JobHeader(), "Job   User             Name                              Size  Time     Status  \n" +
                             std::string(80, '-') + "\n");
}

}  // namespace
