#include "config/ZnLogRateLimit.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "system/ZnSharedMutex.h"

class ZnLogRateLimit::Guard : public ZnSharedMutexGuard {
 public:
  using ZnSharedMutexGuard::ZnSharedMutexGuard;
};

namespace {

// Processes sharing the table read one clock but take the lock in any
// order, so a time before a second's start is a late caller inside it.
bool Ended(uint64_t start, uint64_t now) { return now >= start && now - start >= ZnLogRateLimit::kSecond; }

uint64_t Hash(const std::u16string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (char16_t c : text) {
    hash ^= static_cast<uint64_t>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

ZnLogRateLimit::Table* ZnLogRateLimit::Map(bool shared) {
  void* memory = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE,
                      (shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  auto* table = new (memory) Table{};
  const bool ready = ZnInitSharedMutex(table->lock, shared);
  if (!ready) {
    munmap(memory, sizeof(Table));
    return nullptr;
  }
  table->due = UINT64_MAX;
  return table;
}

ZnLogRateLimit::ZnLogRateLimit(uint32_t perSecond) : perSecond_(perSecond), table_(Map(false)) {
  // Without its table the limit could neither bound nor count.
  if (table_ == nullptr) std::abort();
}

// A shared lock is left as it is: other processes go on using it.
ZnLogRateLimit::~ZnLogRateLimit() {
  if (!shared_) pthread_mutex_destroy(&table_->lock);
  munmap(table_, sizeof(Table));
}

bool ZnLogRateLimit::Share() {
  if (shared_) return true;
  Table* shared = Map(true);
  if (shared == nullptr) return false;
  {
    Guard guard(table_->lock);
    shared->due = table_->due;
    std::memcpy(static_cast<void*>(shared->events), table_->events, sizeof shared->events);
    std::memcpy(static_cast<void*>(shared->repeats), table_->repeats, sizeof shared->repeats);
  }
  pthread_mutex_destroy(&table_->lock);
  munmap(table_, sizeof(Table));
  table_ = shared;
  shared_ = true;
  return true;
}

bool ZnLogRateLimit::Shared() const { return shared_; }

// One more line in second: true when it is written.
bool ZnLogRateLimit::Count(Second& second, uint64_t now) {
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
  if (end < table_->due) table_->due = end;
  return false;
}

bool ZnLogRateLimit::Admit(uint32_t number, const char* name, bool report, uint64_t now) {
  if (perSecond_ == 0) return true;
  Guard guard(table_->lock);
  // Open addressing by number; an event's place is never given up.
  for (unsigned int probe = 0; probe < kEvents; ++probe) {
    Second& second = table_->events[(number + probe) % kEvents];
    if (!second.used) {
      second = Second{number, true, report, name, now, 1, 0};
      return true;
    }
    if (second.number == number) return Count(second, now);
  }
  return true;
}

bool ZnLogRateLimit::AdmitRepeat(uint32_t number, const char* name, bool report, const std::u16string& arguments,
                                 uint64_t now) {
  if (perSecond_ == 0 || arguments.size() > kArgumentUnits) return true;
  const uint64_t hash = Hash(arguments);
  Guard guard(table_->lock);
  Repeat* vacant = nullptr;
  for (Repeat& repeat : table_->repeats) {
    Second& second = repeat.second;
    if (second.used && second.number == number && repeat.hash == hash && repeat.length == arguments.size() &&
        std::memcmp(repeat.arguments, arguments.data(), arguments.size() * sizeof(char16_t)) == 0)
      return Count(second, now);
    if (vacant == nullptr && (!second.used || (second.leftOut == 0 && Ended(second.start, now)))) vacant = &repeat;
  }
  // Every place holds a second still running: the line is written.
  if (vacant == nullptr) return true;
  vacant->second = Second{number, true, report, name, now, 1, 0};
  vacant->hash = hash;
  vacant->length = static_cast<uint32_t>(arguments.size());
  std::memcpy(vacant->arguments, arguments.data(), arguments.size() * sizeof(char16_t));
  return true;
}

void ZnLogRateLimit::Take(Second& second, uint64_t now, bool all, std::vector<LeftOut>& taken, const Repeat* repeat) {
  if (!second.used || second.leftOut == 0) return;
  if (all || Ended(second.start, now)) {
    LeftOut left{second.number, second.name, second.report, second.leftOut, repeat != nullptr, {}};
    if (repeat != nullptr) left.arguments.assign(repeat->arguments, repeat->length);
    taken.push_back(std::move(left));
    second.leftOut = 0;
    return;
  }
  const uint64_t end = second.start + kSecond;
  if (end < table_->due) table_->due = end;
}

std::vector<ZnLogRateLimit::LeftOut> ZnLogRateLimit::TakeLeftOut(uint64_t now, bool all) {
  std::vector<LeftOut> taken;
  Guard guard(table_->lock);
  if (!all && now < table_->due) return taken;
  table_->due = UINT64_MAX;
  for (Second& second : table_->events) Take(second, now, all, taken, nullptr);
  for (Repeat& repeat : table_->repeats) Take(repeat.second, now, all, taken, &repeat);
  std::stable_sort(taken.begin(), taken.end(), [](const LeftOut& a, const LeftOut& b) {
    if (a.number != b.number) return a.number < b.number;
    return a.repeat != b.repeat ? !a.repeat : a.arguments < b.arguments;
  });
  return taken;
}

void ZnLogRateLimit::Clear() {
  Guard guard(table_->lock);
  table_->due = UINT64_MAX;
  for (Second& second : table_->events) second = Second{};
  for (Repeat& repeat : table_->repeats) repeat.second = Second{};
}
