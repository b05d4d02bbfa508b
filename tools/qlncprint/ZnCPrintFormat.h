#pragma once
// The fixed-width lines of qlncprint's queue listings, which print commands
// parse back row by row.

#include <cstdint>
#include <string>

namespace ZnCPrintFormat {

// Cut to width, or padded with spaces on the right.
std::string Column(const std::string& text, size_t width);
// Bytes up to 4095, then whole "k" up to 1048575, then whole "M".
std::string SizeText(uint64_t size);
std::string JobStatusText(uint32_t status);

struct Job {
  uint16_t id = 0;
  std::string user;
  std::string name;
  uint64_t size = 0;
  std::string time;  // as the time column shows it; may be empty
  uint32_t status = 0;
};

std::string JobLine(const Job& job);
// The printer line, ending with the job count and " jobs\n".
std::string PrinterLine(const std::string& share, const std::string& remark, const std::string& status, size_t count);
// The column header and the line of 80 dashes under it.
std::string JobHeader();
inline constexpr const char* kNoJobs = "No jobs.\n";
inline constexpr const char* kNoPrinters = "No printers found\n";

}  // namespace ZnCPrintFormat
