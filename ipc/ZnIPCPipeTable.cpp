/*
 * Keeps one process-wide list of pipe names and factories, searched linearly and without regard to
 * ASCII case.
 */
#include "ipc/ZnIPCPipeTable.h"

#include <string>
#include <utility>
#include <vector>

namespace {

using Entry = std::pair<std::string, ZnIPCPipeFactory>;

std::vector<Entry>& Table() {
  // Made on first use, so registration works from static initialisers in any order, and never
  // deleted, so it stays valid during exit.
  static auto* table = new std::vector<Entry>;
  return *table;
}

bool SameCaseless(const std::string& a, const char* b, uint32_t n) {
  // Lengths are compared first, so b needs no terminating zero.
  if (a.size() != n) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

void ZnIPCPipeTable::Register(const char* name, ZnIPCPipeFactory factory) {
  const std::string key(name);
  for (Entry& entry : Table()) {
    if (SameCaseless(entry.first, key.data(), static_cast<uint32_t>(key.size()))) {
      entry.second = factory;
      return;
    }
  }
  Table().emplace_back(key, factory);
}

ZnIPCPipeFactory ZnIPCPipeTable::Find(const ZnCString& name) {
  for (const Entry& entry : Table()) {
    if (SameCaseless(entry.first, name.Data(), name.Length())) return entry.second;
  }
  return nullptr;
}

void ZnIPCPipeTable::Clear() { Table().clear(); }
