/*
 * Builds the text of the queue listings as strings and leaves the output to the caller. Both line
 * builders pass every field before the last through Column, so the last one starts at the same
 * offset whatever the input.
 */
#include "tools/qlncprint/ZnCPrintFormat.h"

namespace ZnCPrintFormat {

std::string Column(const std::string& text, size_t width) {
  std::string out = text.substr(0, width);
  out.resize(width, ' ');
  return out;
}

std::string SizeText(uint64_t size) {
  // Kilobytes start only at 4096, and the division drops the remainder: 1048575 / 1024 gives
  // "1023k".
  if (size <= 4095) return std::to_string(size);
  if (size <= 1048575) return std::to_string(size / 1024) + "k";
  return std::to_string(size / 1048576) + "M";
}

std::string JobStatusText(uint32_t status) {
  switch (status) {
    case 0: return "Queued";
    case 1: return "Paused";
    case 3: return "Printing";
    case 4: return "Complete";
    default: return "Error";
  }
}

std::string JobLine(const Job& job) {
  // These widths and single spaces put the status at offset 72, so an eight-letter "Printing" ends
  // at the header's 80 columns.
  return Column(std::to_string(job.id), 5) + ' ' + Column(job.user, 16) + ' ' + Column(job.name, 33) + ' ' +
         Column(SizeText(job.size), 5) + ' ' + Column(job.time, 8) + ' ' + JobStatusText(job.status) + '\n';
}

std::string PrinterLine(const std::string& share, const std::string& remark, const std::string& status, size_t count) {
  std::string out = Column(share, 14) + ' ' + Column(remark, 48) + ' ' + Column(status, 8) + ' ';
  // The count column is two wide; a larger count simply runs on.
  if (count <= 9) out += ' ';
  return out + std::to_string(count) + " jobs\n";
}

std::string JobHeader() {
  return "Job   User             Name                              Size  Time     Status  \n" + std::string(80, '-') +
         "\n";
}

}  // namespace ZnCPrintFormat
