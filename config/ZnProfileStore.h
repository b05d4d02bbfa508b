#pragma once
// The newest profile text that loaded in any process of one server: a memory
// file made before the first fork and inherited by every process after it,
// so that a process whose own reload fails can take up a newer good profile
// than the one it holds instead of serving an older one.

#include <cstdint>

#include "foundation/ZnByteBuffer.h"

class ZnProfileStore {
 public:
  // No more than a profile file may hold: the reader refuses larger ones.
  static constexpr uint64_t kMaxBytes = 64 * 1024 * 1024;

  ZnProfileStore() = default;
  ZnProfileStore(const ZnProfileStore&) = delete;
  ZnProfileStore& operator=(const ZnProfileStore&) = delete;
  ~ZnProfileStore();

  // Makes the memory file; false when the system gives none (the store then
  // holds nothing and every process keeps to its own copy).
  bool Open();
  bool IsOpen() const { return fd_ >= 0; }

  // Held by one process at a time while it reads, loads and records a
  // profile, so that the records follow the order in which the file was
  // read. Record locks belong to the process, so each of the forked
  // processes that share the descriptor excludes the others.
  class Lock {
   public:
    explicit Lock(const ZnProfileStore* store);
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();

   private:
    int fd_ = -1;
  };

  // Records the bytes as the newest good profile and returns the
  // generation given to them (each record a higher one); 0 when the store
  // is not open.
  uint64_t Record(const ZnByteBuffer& bytes) const;
  // The newest record and its generation; false when there is none.
  bool Newest(ZnByteBuffer& bytes, uint64_t& generation) const;
  // A profile file that failed to load, named by what identifies the file
  // as read: true for the first process to note it, which reports it;
  // the others, which met the same file, stay quiet. False when the store
  // is not open, so that a process alone reports what it meets.
  bool FirstToFail(const uint64_t (&stamp)[4]) const;

 private:
  int fd_ = -1;
};
