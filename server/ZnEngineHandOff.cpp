/*
 * Hands a client connection and its serialised state from one process to another. The receiving
 * side calls Offer, which posts one end of a new socket pair on the ready channel and keeps the
 * other; the sender collects that end with TakeOffer and answers on it with Send, and Receive
 * picks the answer up. Writer and Reader turn the state into bytes and back, each run of bytes
 * preceded by its 64-bit length.
 */
#include "server/ZnEngineHandOff.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/ZnEncodingNumbers.h"
#include "system/ZnFile.h"

namespace ZnEngineHandOff {

void Writer::Bytes(const void* data, size_t length) {
  U64(length);
  const auto* from = static_cast<const uint8_t*>(data);
  if (length != 0) bytes.insert(bytes.end(), from, from + length);
}

void Writer::String(const ZnUniString& text) { Buffer(text.AsEncoding(kUTF16LE, 0)); }

// Checks the length prefix against what is left before taking the run, so a damaged prefix cannot
// reach past the input. A failure clears ok, which makes later runs fail too.
bool Reader::Run(const unsigned char*& data, size_t& length) {
  const uint64_t prefix = U64();
  data = nullptr;
  length = 0;
  if (!ok || prefix > in.Remaining() || !in.Take(size_t(prefix), data)) {
    ok = false;
    data = nullptr;
    return false;
  }
  length = size_t(prefix);
  return true;
}

bool Reader::Bytes(std::vector<uint8_t>& out) {
  const unsigned char* data;
  size_t length;
  if (!Run(data, length)) {
    out.clear();
    return false;
  }
  out.assign(data, data + length);
  return true;
}

ZnByteBuffer Reader::Buffer() {
  const unsigned char* data;
  size_t length;
  // A failed read and an empty run both give an empty buffer; only ok tells them apart.
  if (!Run(data, length) || length == 0) return ZnByteBuffer();
  return ZnByteBuffer(data, uint32_t(length));
}

ZnUniString Reader::String() {
  const ZnByteBuffer raw = Buffer();
  if (raw.Length() == 0) return ZnUniString();
  return ZnUniString::CreateFrom(raw, kUTF16LE, 0);
}

int Offer(int readyChannel) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return -1;
  ZnFile channel(readyChannel);
  const ZnFile::IOResult posted = channel.SendFD(pair[1]);
  // Saved because close may change errno. The posted descriptor stays open for its receiver, so
  // the local copy can go.
  const int saved = errno;
  close(pair[1]);
  if (posted != ZnFile::ioComplete) {
    close(pair[0]);
    errno = posted == ZnFile::ioPartial ? EAGAIN : saved;
    return -1;
  }
  return pair[0];
}

int TakeOffer(int readyChannel) {
  ZnFile channel(readyChannel);
  ZnFile::RecvFDInfo info;
  if (channel.RecvFD(info) != ZnFile::ioComplete) return -1;
  return info.fd;
}

bool Send(int offer, int connection, const std::vector<uint8_t>& state) {
  const int memory = memfd_create("qlnd-handoff", MFD_CLOEXEC);
  if (memory < 0) return false;
  size_t done = 0;
  while (done < state.size()) {
    const ssize_t n = write(memory, state.data() + done, state.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(memory);
      return false;
    }
    done += size_t(n);
  }
  // One message with both descriptors: the engine has all or nothing.
  char byte = 'H';
  iovec iov{&byte, 1};
  const int fds[2] = {connection, memory};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  ssize_t sent;
  do {
    sent = sendmsg(offer, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  close(memory);
  return sent == 1;
}

namespace {

bool ReadState(int memory, std::vector<uint8_t>& state) {
  struct stat st {};
  if (fstat(memory, &st) != 0 || st.st_size < 0 || uint64_t(st.st_size) > kMaxState) return false;
  state.resize(size_t(st.st_size));
  size_t done = 0;
  while (done < state.size()) {
    // pread is needed because the passed descriptor shares its file offset with the sender's,
    // which writing left at the end; a plain read would find nothing.
    const ssize_t n = pread(memory, state.data() + done, state.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

Received Receive(int own, int& connection, std::vector<uint8_t>& state) {
  connection = -1;
  state.clear();
  char byte = 0;
  iovec iov{&byte, 1};
  // Room for two descriptors; if more are sent, the kernel sets MSG_CTRUNC and the message is
  // refused below.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(own, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Only an empty queue means try again. A closed peer gives n == 0 and ends as kWithdrawn.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kNotYet;
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // CMSG_LEN(0) is the header alone: with two 4-byte descriptors 8 bytes remain, so count is 2.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  const bool whole = n == 1 && byte == 'H' && (msg.msg_flags & MSG_CTRUNC) == 0 && fds.size() == 2;
  if (whole && ReadState(fds[1], state)) {
    // The state is now in memory, so only the connection stays open and passes to the caller. On
    // failure each descriptor received is closed below.
    close(fds[1]);
    connection = fds[0];
    return kTaken;
  }
  for (int fd : fds) close(fd);
  state.clear();
  return kWithdrawn;
}

}  // namespace ZnEngineHandOff
