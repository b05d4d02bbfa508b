#pragma once
// The directories that change-notify registrations watch (inotify), and the
// NT completion-filter bits that each change stands for.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/ZnError.h"

class ZnLockdNotify {
 public:
  // Limits of the watches: all of them, and those one tree registration adds.
  static constexpr uint32_t kMaxWatches = 8192;
  static constexpr uint32_t kMaxTreeWatches = 1024;

  // NT completion-filter bits.
  enum : uint32_t {
    FileName = 0x001,
    DirName = 0x002,
    Attributes = 0x004,
    Size = 0x008,
    LastWrite = 0x010,
    LastAccess = 0x020,
    Security = 0x100,
  };

  ZnLockdNotify() = default;
  ~ZnLockdNotify();
  ZnLockdNotify(const ZnLockdNotify&) = delete;
  ZnLockdNotify& operator=(const ZnLockdNotify&) = delete;

  // Watches the directory for the registration of an open (replacing one it
  // had); with tree, its subdirectories as well, up to the limits.
  bool Register(uint32_t open, const char* path, uint32_t filter, bool tree, ZnUnixError& error);
  void Unregister(uint32_t open);
  bool IsRegistered(uint32_t open) const { return registrations_.count(open) != 0; }
  // -1 until the first registration.
  int Descriptor() const { return fd_; }
  uint32_t Watches() const { return static_cast<uint32_t>(watches_.size()); }

  // Reads every pending event; appends (open, bits) once for each
  // registration that saw a change its filter asks for.
  void Drain(std::vector<std::pair<uint32_t, uint32_t>>& changes);

  // The filter bits of one inotify event mask.
  static uint32_t FilterBits(uint32_t mask);

 private:
  struct Watch {
    std::string path;
    std::vector<uint32_t> opens;
  };
  struct Registration {
    uint32_t filter = 0;
    bool tree = false;
    uint32_t pending = 0;
    std::vector<int> wds;
  };

  bool Open(ZnUnixError& error);
  // Adds (or joins) the watch of path for the open; the watch descriptor, or -1.
  int Attach(uint32_t open, Registration& reg, const std::string& path, ZnUnixError* error);
  void AttachTree(uint32_t open, Registration& reg, const std::string& root);
  void Detach(uint32_t open, int wd);
  void Touch(uint32_t open, Registration& reg, uint32_t bits);

  int fd_ = -1;
  std::unordered_map<int, Watch> watches_;
  std::unordered_map<uint32_t, Registration> registrations_;
  std::vector<uint32_t> touched_;
};
