#include "config/ZnLogRateLimit.h"

#include <sys/mman.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "system/ZnSharedMutex.h"

class ZnLogRateLimit::Guard : public ZnSharedMutexGuard {
 public:
  using ZnSharedMutexGuard::ZnSharedMutexGuard;
};

namespace {

// Processes sharing the table read one clock but take the lock in any
// order, so a time before a second's start is a late caller inside it.
bool Ended(uint64_t start, uint64_t now) { return now >= start && now - start >= ZnLogRateLimit::kSecond; }

uint64_t Hash(uint64_t seed, const std::u16string& text) {
  uint64_t hash = 1469598103934665603ull ^ seed;
  for (char16_t c : text) {
    hash ^= static_cast<uint64_t>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

// A field cut short says how long it was.
std::u16string ZnLogRateLimit::Shown(const Text& kept) {
  std::u16string text(kept.units, std::min<uint32_t>(kept.length, kFieldUnits));
  if (kept.length > kFieldUnits) {
    const std::string more = "... [" + std::to_string(kept.length) + " characters]";
    text.append(more.begin(), more.end());
  }
  return text;
}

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
  // Without the kernel's bytes the seed is the address the table got.
  if (getrandom(&table->seed, sizeof table->seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof table->seed))
    table->seed = reinterpret_cast<uintptr_t>(memory) * 0x9E3779B97F4A7C15ull;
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
    shared->seed = table_->seed;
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

void ZnLogRateLimit::Keep(Text& kept, const std::u16string& text) const {
  kept.hash = Hash(table_->seed, text);
  kept.length = static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX));
  std::memcpy(kept.units, text.data(), std::min<size_t>(text.size(), kFieldUnits) * sizeof(char16_t));
}

bool ZnLogRateLimit::Same(const Text& kept, const std::u16string& text) const {
  return kept.length == text.size() && kept.hash == Hash(table_->seed, text) &&
         std::memcmp(kept.units, text.data(), std::min<size_t>(text.size(), kFieldUnits) * sizeof(char16_t)) == 0;
}

bool ZnLogRateLimit::AdmitRepeat(uint32_t number, const char* name, bool report, const std::vector<Field>& fields,
                                 uint64_t now) {
  if (perSecond_ == 0 || fields.size() > kFields) return true;
  uint32_t actors = 0;
  for (size_t i = 0; i < fields.size(); ++i) actors |= fields[i].actor ? 1u << i : 0u;
  auto key = [&fields](size_t i) -> const std::u16string& {
    return fields[i].key.empty() ? fields[i].text : fields[i].key;
  };
  Guard guard(table_->lock);
  Repeat* found = nullptr;
  Repeat* vacant = nullptr;
  for (Repeat& repeat : table_->repeats) {
    Second& second = repeat.second;
    if (second.used && second.number == number && repeat.fields == fields.size() && repeat.actors == actors) {
      bool same = true;
      for (size_t i = 0; same && i < fields.size(); ++i) same = (actors & (1u << i)) == 0 || Same(repeat.keys[i], key(i));
      if (same) {
        found = &repeat;
        break;
      }
    }
    if (vacant == nullptr && (!second.used || (second.leftOut == 0 && Ended(second.start, now)))) vacant = &repeat;
  }
  if (found != nullptr) {
    if (Count(found->second, now)) return true;
    // What the count line will say of each field: the first counted line's
    // text, unless a later one differs.
    if (found->second.leftOut == 1) {
      found->varied = 0;
      for (size_t i = 0; i < fields.size(); ++i) Keep(found->shown[i], fields[i].text);
    } else {
      for (size_t i = 0; i < fields.size(); ++i)
        if (!Same(found->shown[i], fields[i].text)) found->varied |= 1u << i;
    }
    return false;
  }
  // Every place holds a second still running: the line is written.
  if (vacant == nullptr) return true;
  vacant->second = Second{number, true, report, name, now, 1, 0};
  vacant->fields = static_cast<uint32_t>(fields.size());
  vacant->actors = actors;
  vacant->varied = 0;
  for (size_t i = 0; i < fields.size(); ++i)
    if ((actors & (1u << i)) != 0) Keep(vacant->keys[i], key(i));
  return true;
}

void ZnLogRateLimit::Take(Second& second, uint64_t now, bool all, std::vector<LeftOut>& taken, const Repeat* repeat) {
  if (!second.used || second.leftOut == 0) return;
  if (all || Ended(second.start, now)) {
    LeftOut left{second.number, second.name, second.report, second.leftOut, repeat != nullptr, {}};
    if (repeat != nullptr) {
      // A process that died while writing the place leaves no length or
      // count past what the place holds.
      for (uint32_t i = 0; i < std::min(repeat->fields, kFields); ++i) {
        const bool varied = (repeat->varied & (1u << i)) != 0;
        if (varied && (repeat->actors & (1u << i)) == 0) {
          left.fields.emplace_back(u"*");
        } else {
          left.fields.push_back(Shown(varied ? repeat->keys[i] : repeat->shown[i]));
        }
      }
    }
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
    return a.repeat != b.repeat ? !a.repeat : a.fields < b.fields;
  });
  return taken;
}

void ZnLogRateLimit::Clear() {
  Guard guard(table_->lock);
  table_->due = UINT64_MAX;
  for (Second& second : table_->events) second = Second{};
  for (Repeat& repeat : table_->repeats) repeat.second = Second{};
}
