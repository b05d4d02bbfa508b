// The report port's file and the report child's sending, without a name
// server: named.port as other processes find it, and a client that stalls.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netbios/ZnNameServerReportService.h"

namespace report_service_test {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ReportPortFile, DecimalWithoutLineEndReadableByAll) {
  char dir[] = "/tmp/qlnrpXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/named.port";
  const mode_t old = umask(077);
  EXPECT_TRUE(ZnNameServerReportService::WritePortFile(ZnUniString(dir), 40123));
  // A restart replaces the old number whole.
  EXPECT_TRUE(ZnNameServerReportService::WritePortFile(ZnUniString(dir), 0));
  umask(old);
  EXPECT_EQ(ReadFile(path), "0");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Nothing but the file is left behind.
  EXPECT_EQ(std::system((std::string("test $(ls -A ") + dir + " | wc -l) -eq 1").c_str()), 0);
  EXPECT_FALSE(ZnNameServerReportService::WritePortFile(ZnUniString((std::string(dir) + "/gone").c_str()), 1));
  std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(ReportSend, ReaderGetsEverythingStalledReaderIsCutOff) {
  std::vector<unsigned char> report(1 << 20);
  for (size_t i = 0; i < report.size(); ++i) report[i] = static_cast<unsigned char>(i * 7);

  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  std::string got;
  std::thread reader([&] {
    char buffer[8192];
    for (ssize_t n; (n = read(ends[1], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  });
  EXPECT_TRUE(ZnNameServerReportService::SendAll(ends[0], report.data(), report.size(), 60));
  close(ends[0]);
  reader.join();
  close(ends[1]);
  EXPECT_TRUE(got == std::string(report.begin(), report.end()));

  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  timeval timeout{};
  timeout.tv_sec = 1;
  ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout), 0);
  EXPECT_FALSE(ZnNameServerReportService::SendAll(ends[0], report.data(), report.size(), 60));
  // A peer that has gone is no signal that ends the process.
  close(ends[1]);
  EXPECT_FALSE(ZnNameServerReportService::SendAll(ends[0], report.data(), report.size(), 60));
  close(ends[0]);
}

}  // namespace
}  // namespace report_service_test
