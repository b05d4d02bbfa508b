#include "config/ZnProfileStore.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The file begins with this header; the profile's bytes follow it.
struct Header {
  uint64_t generation = 0;
  uint64_t length = 0;
  // Clear while a record is being written: a write that failed half-way
  // leaves no record rather than a torn one.
  uint64_t complete = 0;
  // The last profile file that failed to load, reported once.
  uint64_t failed[4] = {};
};

// The whole of size bytes at offset at, through pread or pwrite.
template <typename Bytes, typename Transfer>
bool TransferAll(int fd, Bytes* data, size_t size, off_t at, Transfer transfer) {
  while (size > 0) {
    const ssize_t done = transfer(fd, data, size, at);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= size_t(done);
    at += done;
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size, off_t at) {
  return TransferAll(fd, static_cast<const unsigned char*>(data), size, at, pwrite);
}

bool ReadAll(int fd, void* data, size_t size, off_t at) {
  return TransferAll(fd, static_cast<unsigned char*>(data), size, at, pread);
}

bool ReadHeader(int fd, Header& header) {
  header = Header();
  // A file still empty holds no record yet.
  const ssize_t got = pread(fd, &header, sizeof header, 0);
  if (got == 0) return true;
  if (got == ssize_t(sizeof header)) return true;
  return ReadAll(fd, &header, sizeof header, 0);
}

bool SetLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  while (fcntl(fd, F_SETLKW, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

ZnProfileStore::~ZnProfileStore() {
  if (fd_ >= 0) close(fd_);
}

bool ZnProfileStore::Open() {
  if (fd_ >= 0) return true;
  fd_ = memfd_create("qlnd-profile", MFD_CLOEXEC);
  return fd_ >= 0;
}

ZnProfileStore::Lock::Lock(const ZnProfileStore* store) {
  if (store == nullptr || store->fd_ < 0) return;
  // Without the lock the store still works for a process that is alone.
  if (SetLock(store->fd_, F_WRLCK)) fd_ = store->fd_;
}

ZnProfileStore::Lock::~Lock() {
  if (fd_ >= 0) SetLock(fd_, F_UNLCK);
}

uint64_t ZnProfileStore::Record(const ZnByteBuffer& bytes) const {
  if (fd_ < 0) return 0;
  Header header;
  if (!ReadHeader(fd_, header)) return 0;
  header.generation += 1;
  header.length = bytes.Length();
  header.complete = 0;
  if (!WriteAll(fd_, &header, sizeof header, 0)) return 0;
  // From here on the generation is taken even when the bytes cannot be
  // kept: this process's copy is newer than anything recorded before.
  if (ftruncate(fd_, off_t(sizeof header + header.length)) != 0) return header.generation;
  if (header.length > 0 && !WriteAll(fd_, bytes.Data(), header.length, sizeof header)) return header.generation;
  header.complete = 1;
  WriteAll(fd_, &header, sizeof header, 0);
  return header.generation;
}

bool ZnProfileStore::FirstToFail(const uint64_t (&stamp)[4]) const {
  if (fd_ < 0) return true;
  Header header;
  if (!ReadHeader(fd_, header)) return true;
  if (std::equal(std::begin(stamp), std::end(stamp), std::begin(header.failed))) return false;
  std::copy(std::begin(stamp), std::end(stamp), std::begin(header.failed));
  WriteAll(fd_, &header, sizeof header, 0);
  return true;
}

bool ZnProfileStore::Newest(ZnByteBuffer& bytes, uint64_t& generation) const {
  if (fd_ < 0) return false;
  Header header;
  if (!ReadHeader(fd_, header) || header.generation == 0 || header.complete != 1) return false;
  if (header.length > ZnProfileStore::kMaxBytes) return false;
  ZnByteBuffer read;
  if (header.length > 0) {
    read.SetLength(uint32_t(header.length));
    if (!ReadAll(fd_, read.WritableData(), header.length, sizeof header)) return false;
  }
  bytes = read;
  generation = header.generation;
  return true;
}
