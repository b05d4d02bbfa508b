#include "config/ZnLogRateLimit.h"

#include <algorithm>

namespace {

bool Ended(uint64_t start, uint64_t now) { return now < start || now - start >= ZnLogRateLimit::kSecond; }

}  // namespace

bool ZnLogRateLimit::Admit(uint32_t number, const char* name, bool report, uint64_t now) {
  if (perSecond_ == 0) return true;
  auto [it, fresh] = seconds_.try_emplace(number, Second{name, report, now, 1, 0});
  if (fresh) return true;
  Second& second = it->second;
  if (Ended(second.start, now)) {
    // A count not yet taken stays, due at once.
    second.start = now;
    second.written = 1;
    return true;
  }
  if (second.written < perSecond_) {
    ++second.written;
    return true;
  }
  ++second.leftOut;
  const uint64_t end = second.start + kSecond;
  if (end < due_) due_ = end;
  return false;
}

std::vector<ZnLogRateLimit::LeftOut> ZnLogRateLimit::TakeLeftOut(uint64_t now, bool all) {
  std::vector<LeftOut> taken;
  if (!all && now < due_) return taken;
  due_ = UINT64_MAX;
  for (auto& [number, second] : seconds_) {
    if (second.leftOut == 0) continue;
    if (all || Ended(second.start, now)) {
      taken.push_back(LeftOut{number, second.name, second.report, second.leftOut});
      second.leftOut = 0;
      continue;
    }
    const uint64_t end = second.start + kSecond;
    if (end < due_) due_ = end;
  }
  std::sort(taken.begin(), taken.end(), [](const LeftOut& a, const LeftOut& b) { return a.number < b.number; });
  return taken;
}

void ZnLogRateLimit::Clear() {
  seconds_.clear();
  due_ = UINT64_MAX;
}
