/*
 * Writes a program's usage, with a complaint before it when there is one, to the chosen stream,
 * flushes it and returns the exit status; only argv[1] is compared with "--help", so a later one
 * goes unnoticed.
 */
#include "foundation/ZnUsage.h"

#include <cstdio>
#include <cstring>

namespace ZnUsage {

namespace {

void Put(std::string_view text, FILE* to) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), to);
}

}  // namespace

bool AsksForHelp(int argc, char** argv) {
  return argc >= 2 && argv[1] != nullptr && std::strcmp(argv[1], "--help") == 0;
}

int Help(std::string_view usage, FILE* to) {
  Put(usage, to);
  std::fflush(to);
  return kHelpStatus;
}

int Wrong(std::string_view complaint, std::string_view usage, FILE* to) {
  Put(complaint, to);
  if (!complaint.empty() && complaint.back() != '\n') Put("\n", to);
  Put(usage, to);
  std::fflush(to);
  return kWrongStatus;
}

}  // namespace ZnUsage
