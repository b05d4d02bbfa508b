/*
 * Maps directory changes reported by inotify to the opens that asked for them. Registrations and
 * watches point at each other: a registration lists its watch descriptors, and a watch lists the
 * opens that share it, so both sides must change together. Register builds these links through
 * Attach, and Unregister undoes them through Detach. Drain reads the events, gathers filtered bits
 * per registration in pending, and hands each changed open over once at the end.
 */
#include "lockd/ZnLockdNotify.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// One mask serves every watch, because adding a directory that is already watched replaces its
// mask for all who share it; what each open wants is filtered later in Touch. IN_ONLYDIR makes the
// add fail on anything but a directory.
const uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_ONLYDIR;

}  // namespace

ZnLockdNotify::~ZnLockdNotify() {
  if (fd_ >= 0) close(fd_);
}

// One event can stand for several bits: IN_MODIFY gives Size and LastWrite, 0x018, while IN_CREATE
// with IN_ISDIR gives DirName alone, 0x002.
uint32_t ZnLockdNotify::FilterBits(uint32_t mask) {
  uint32_t bits = 0;
  if (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) bits |= (mask & IN_ISDIR) ? DirName : FileName;
  if (mask & IN_MODIFY) bits |= Size | LastWrite;
  if (mask & IN_CLOSE_WRITE) bits |= LastWrite;
  if (mask & IN_ATTRIB) bits |= Attributes | LastWrite | LastAccess | Security;
  return bits;
}

bool ZnLockdNotify::Open(ZnUnixError& error) {
  if (fd_ >= 0) return true;
  // Drain reads until nothing is left, so without IN_NONBLOCK its last read would hang the caller.
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ >= 0) return true;
  error.Set("inotify_init1", "IN_CLOEXEC|IN_NONBLOCK");
  return false;
}

int ZnLockdNotify::Attach(uint32_t open, Registration& reg, const std::string& path, ZnUnixError* error) {
  // The limit is tested before the path is known to be new, so at 8192 watches even joining an
  // existing one is refused. No system call has failed here, hence the errno set by hand.
  if (watches_.size() >= kMaxWatches) {
    if (error != nullptr) {
      errno = ENOSPC;
      error->Set("inotify_add_watch", ZnUniString(path.c_str()));
    }
    return -1;
  }
  int wd = inotify_add_watch(fd_, path.c_str(), kWatchMask);
  if (wd < 0) {
    if (error != nullptr) error->Set("inotify_add_watch", ZnUniString(path.c_str()));
    return -1;
  }
  // inotify returns the same descriptor for a directory it already watches, so this finds the
  // shared entry or makes an empty one. The path that came first stays.
  Watch& watch = watches_[wd];
  if (watch.path.empty()) watch.path = path;
  if (std::find(watch.opens.begin(), watch.opens.end(), open) == watch.opens.end()) watch.opens.push_back(open);
  if (std::find(reg.wds.begin(), reg.wds.end(), wd) == reg.wds.end()) reg.wds.push_back(wd);
  return wd;
}

// Breadth first, never through symbolic links, up to the tree limit.
void ZnLockdNotify::AttachTree(uint32_t open, Registration& reg, const std::string& root) {
  std::vector<std::string> queue{root};
  // The queue grows inside the loop, so it is walked by index. The root's own watch counts towards
  // the limit: 1024 leaves room for 1023 subdirectories.
  for (size_t next = 0; next < queue.size() && reg.wds.size() < kMaxTreeWatches; ++next) {
    DIR* dir = opendir(queue[next].c_str());
    if (dir == nullptr) continue;
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      std::string path = queue[next] + "/" + entry->d_name;
      bool isDir = entry->d_type == DT_DIR;
      // Some file systems do not fill in d_type. lstat is used because stat would follow a
      // symbolic link to a directory.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat st;
        isDir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (!isDir) continue;
      if (reg.wds.size() >= kMaxTreeWatches) break;
      if (Attach(open, reg, path, nullptr) >= 0) queue.push_back(path);
    }
    closedir(dir);
  }
}

bool ZnLockdNotify::Register(uint32_t open, const char* path, uint32_t filter, bool tree, ZnUnixError& error) {
  // The old registration goes first, so a failure below leaves the open with none at all.
  Unregister(open);
  if (!Open(error)) return false;
  Registration reg;
  reg.filter = filter;
  reg.tree = tree;
  std::string root(path);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Only the root must succeed; subdirectories that cannot be watched are passed over by
  // AttachTree.
  if (Attach(open, reg, root, &error) < 0) return false;
  if (tree) AttachTree(open, reg, root);
  registrations_[open] = std::move(reg);
  return true;
}

void ZnLockdNotify::Detach(uint32_t open, int wd) {
  auto it = watches_.find(wd);
  if (it == watches_.end()) return;
  std::erase(it->second.opens, open);
  if (!it->second.opens.empty()) return;
  // Removing a watch makes the kernel queue an IN_IGNORED event for it; Drain finds no entry for
  // that descriptor and skips it.
  inotify_rm_watch(fd_, wd);
  watches_.erase(it);
}

void ZnLockdNotify::Unregister(uint32_t open) {
  auto it = registrations_.find(open);
  if (it == registrations_.end()) return;
  for (int wd : it->second.wds) Detach(open, wd);
  registrations_.erase(it);
}

void ZnLockdNotify::Touch(uint32_t open, Registration& reg, uint32_t bits) {
  bits &= reg.filter;
  if (bits == 0) return;
  // A pending of zero means the open is not yet in touched_, which keeps it to one entry however
  // many events arrive.
  if (reg.pending == 0) touched_.push_back(open);
  reg.pending |= bits;
}

void ZnLockdNotify::Drain(std::vector<std::pair<uint32_t, uint32_t>>& changes) {
  if (fd_ < 0) return;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = read(fd_, buffer, sizeof(buffer));
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof(event));
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (at > n) break;
      if (event.mask & IN_Q_OVERFLOW) {
        // The kernel's queue ran over and events were lost, so each registration is told of
        // everything its filter covers.
        for (auto& [open, reg] : registrations_) Touch(open, reg, ~0u);
        continue;
      }
      auto watch = watches_.find(event.wd);
      if (watch == watches_.end()) continue;
      if (event.mask & IN_IGNORED) {
        // The directory is gone: the kernel has dropped the watch already.
        for (uint32_t open : watch->second.opens) {
          auto reg = registrations_.find(open);
          if (reg != registrations_.end()) std::erase(reg->second.wds, event.wd);
        }
        watches_.erase(watch);
        continue;
      }
      // A subdirectory that appears inside a watched tree is watched too.
      if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) && event.len != 0) {
        std::string path = watch->second.path + "/" + std::string(name, strnlen(name, event.len));
        // Attach may insert into watches_ and rehash it, which invalidates the iterator. Hence the
        // copy of the opens here and the new lookup after the loop.
        std::vector<uint32_t> opens = watch->second.opens;
        for (uint32_t open : opens) {
          auto reg = registrations_.find(open);
          if (reg == registrations_.end() || !reg->second.tree) continue;
          if (reg->second.wds.size() < kMaxTreeWatches) Attach(open, reg->second, path, nullptr);
        }
        watch = watches_.find(event.wd);
        if (watch == watches_.end()) continue;
      }
      uint32_t bits = FilterBits(event.mask);
      for (uint32_t open : watch->second.opens) {
        auto reg = registrations_.find(open);
        if (reg != registrations_.end()) Touch(open, reg->second, bits);
      }
    }
  }
  for (uint32_t open : touched_) {
    auto reg = registrations_.find(open);
    if (reg == registrations_.end() || reg->second.pending == 0) continue;
    changes.emplace_back(open, reg->second.pending);
    // Back to zero, so that the next Touch lists the open again.
    reg->second.pending = 0;
  }
  touched_.clear();
}
