/*
 * Runs the socket class against real kernel sockets on the loopback address and in a temporary
 * directory. The tests check three things together: the result code, the byte count, and the error
 * text, which spells out the failed call with its arguments and errno. The fixture supplies a
 * listener on a free port, and most peers live in the same process, so non-blocking mode and
 * bounded loops keep a test from waiting on itself. Messages sent to standard error are caught by
 * a small helper that redirects descriptor 2.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "system/ZnSocket.h"
#include "system/tests/test_util.h"

namespace socket_test {

using qlntest::Text;

// Gives the tail that the error texts end with, a number in brackets and then the system's
// message.
std::string Errno(int e) { return "(" + std::to_string(e) + ") " + strerror(e); }

// Port 0 lets the system pick a free port at bind; as a destination it is not usable, which the
// datagram test relies on.
ZnInetAddr Loopback(unsigned int port = 0) {
  ZnInetAddr a;
  a.AddressLoopback();
  a.Port(port);
  return a;
}

// Standard error goes to a file while the object lives.
class StderrCapture {
 public:
  // Flushing first sends text already buffered to the real standard error, not into the capture.
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(2);
    file_ = tmpfile();
    // Descriptor 2 itself is redirected, so output that bypasses stdio is caught as well.
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() { Restore(); }
  // Ends the capture before reading: Restore flushes what is pending into the file, and only then
  // is the file rewound. Later output goes to the real standard error again.
  std::string Text() {
    Restore();
    std::string out;
    rewind(file_);
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  // Runs at most once in effect, because saved_ becomes -1. That lets both Text and the destructor
  // call it.
  void Restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  FILE* file_ = nullptr;
};

class Socket : public ::testing::Test {
 protected:
  // Without this, writing to a closed peer would kill the test program with SIGPIPE in place of
  // returning EPIPE.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  // A listening TCP socket on a port the system chose.
  void Listen(ZnSocket& listener, ZnInetAddr& where) {
    ASSERT_EQ(listener.Bind(Loopback(), ZnSocket::Stream, true, 0, false), 1) << Text(listener.Error().Reason());
    ASSERT_EQ(listener.Listen(5), 1);
    // The port is known only after the bind, so it is asked back from the socket and handed to the
    // caller for connecting.
    ASSERT_EQ(listener.LocalAddress(where), 1);
    ASSERT_NE(where.GetPort(), 0u);
  }
};

TEST_F(Socket, TcpTransferResults) {
  ZnSocket listener;
  ZnInetAddr where;
  Listen(listener, where);
  ZnSocket client;
  ASSERT_EQ(client.Connect(where), 1) << Text(client.Error().Reason());
  EXPECT_EQ(fcntl(client.FileDescriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ZnSocket server;
  // One thread can connect first and accept afterwards, because the kernel completes the
  // connection in the listener's queue.
  ASSERT_EQ(server.AcceptFrom(listener), 1);
  EXPECT_EQ(fcntl(server.FileDescriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  ZnInetAddr local, remote, peer;
  ASSERT_EQ(client.LocalAddress(local), 1);
  ASSERT_EQ(server.RemoteAddress(remote), 1);
  // The client's own address must be what the server sees as its peer.
  EXPECT_TRUE(local == remote);
  ASSERT_EQ(client.RemoteAddress(peer), 1);
  EXPECT_TRUE(peer == where);

  // Fill the connection: a short write, then would-block.
  ASSERT_EQ(client.SetBlocking(false), 1);
  ASSERT_EQ(server.SetBlocking(false), 1);
  // 8 MiB is meant to be more than the send and receive buffers hold together, so a single write
  // cannot finish.
  std::string big(8 << 20, 'q');
  long count = -1;
  ASSERT_EQ(client.Write(big.data(), static_cast<long>(big.size()), count), ZnFile::ioPartial);
  EXPECT_GT(count, 0);
  EXPECT_LT(count, static_cast<long>(big.size()));
  long sent = count;
  // A full connection is reported as ioPartial with a count of 0, not as an error, so the loop
  // ends on the count. The total in sent is compared with what arrives later.
  for (int i = 0; i < 100 && count != 0; ++i) {
    ASSERT_EQ(client.Write(big.data(), static_cast<long>(big.size()), count), ZnFile::ioPartial);
    sent += count;
  }
  EXPECT_EQ(count, 0);

  // Drain everything, then the end of file.
  std::string buffer(1 << 16, '\0');
  long received = 0;
  // Closing does not discard what is queued: the kernel still delivers it and then signals the
  // end. The server has sent nothing, so no unread data on the client's side turns the close into
  // a reset.
  ASSERT_EQ(client.Close(), 1);
  for (int i = 0; i < 100000; ++i) {
    ZnFile::IOResult r = server.Read(buffer.data(), static_cast<long>(buffer.size()), count);
    ASSERT_NE(r, ZnFile::ioError) << Text(server.Error().Reason());
    if (r == ZnFile::ioEOF) break;
    received += count;
    // A count of 0 without ioEOF means that nothing has arrived yet, so the loop pauses and tries
    // again.
    if (count == 0) usleep(1000);
  }
  EXPECT_EQ(received, sent);
  EXPECT_EQ(server.Read(buffer.data(), 10, count), ZnFile::ioEOF);
  EXPECT_EQ(count, 0);

  // Writing to a closed peer fails, and the failure names the call.
  ZnFile::IOResult r = ZnFile::ioComplete;
  // The first write after the close can still succeed, since the peer's reset comes back only in
  // answer to it. The loop repeats until the failure shows.
  for (int i = 0; i < 100 && r != ZnFile::ioError; ++i) {
    r = server.Write("late", 4, count);
    if (r != ZnFile::ioError) usleep(1000);
  }
  ASSERT_EQ(r, ZnFile::ioError);
  // Which of the two errors appears depends on whether the reset is seen by this write or was
  // consumed earlier.
  EXPECT_TRUE(server.ErrorErrno() == EPIPE || server.ErrorErrno() == ECONNRESET);
  EXPECT_EQ(Text(server.Error().Reason()),
            "write(" + std::to_string(server.FileDescriptor()) + ",<address>,4): " + Errno(server.ErrorErrno()));
}

TEST_F(Socket, ConnectAndAcceptWithoutWaiting) {
  ZnSocket listener;
  ZnInetAddr where;
  Listen(listener, where);
  ASSERT_EQ(listener.SetBlocking(false), 1);

  // Nothing waiting: the held descriptor is closed and nothing is accepted.
  ZnSocket server;
  // Any open descriptor serves here; it is made only so that AcceptFrom has one to give up.
  ASSERT_EQ(server.makesock(SOCK_DGRAM, AF_INET), 1);
  int held = server.FileDescriptor();
  EXPECT_EQ(server.AcceptFrom(listener), 0);
  EXPECT_EQ(server.ErrorErrno(), EAGAIN);
  EXPECT_LT(server.FileDescriptor(), 0);
  // fcntl fails on a closed descriptor, which proves that the old one was closed and not just
  // forgotten.
  EXPECT_EQ(fcntl(held, F_GETFD), -1);

  ZnSocket client;
  ASSERT_EQ(client.makesock(SOCK_STREAM, AF_INET), 1);
  ASSERT_EQ(client.SetBlocking(false), 1);
  // A non-blocking connect over loopback may finish at once or still be under way. Both are
  // accepted, but a result of 0 must carry EINPROGRESS.
  if (client.Connect(where) == 0) {
    EXPECT_EQ(client.ErrorErrno(), EINPROGRESS);
  }
  // Waits about a second at most for the connection to reach the queue.
  for (int i = 0; i < 1000 && server.AcceptFrom(listener) == 0; ++i) usleep(1000);
  EXPECT_GE(server.FileDescriptor(), 0);
}

TEST_F(Socket, ConnectRefused) {
  ZnInetAddr where;
  {
    // The listener lives only in this block, while its address outlives it, so the port is one
    // that was just given up.
    ZnSocket listener;
    Listen(listener, where);
  }  // now nobody listens on the port
  ZnSocket client;
  EXPECT_EQ(client.Connect(where), 0);
  EXPECT_GE(client.FileDescriptor(), 0);  // made a stream socket first
  EXPECT_EQ(client.ErrorErrno(), ECONNREFUSED);
  EXPECT_EQ(Text(client.Error().Reason()), "connect(" + std::to_string(client.FileDescriptor()) + ",127.0.0.1:" +
                                               std::to_string(where.GetPort()) + "): " + Errno(ECONNREFUSED));
}

TEST_F(Socket, DatagramResults) {
  ZnSocket a, b;
  ASSERT_EQ(a.Bind(Loopback(), ZnSocket::Datagram, false, 0, false), 1);
  ASSERT_EQ(b.Bind(Loopback(), ZnSocket::Datagram, false, 0, false), 1);
  ZnInetAddr aAddr, bAddr;
  ASSERT_EQ(a.LocalAddress(aAddr), 1);
  ASSERT_EQ(b.LocalAddress(bAddr), 1);
  ASSERT_EQ(b.SetBlocking(false), 1);

  char buffer[8];
  long count = -5;
  ZnInetAddr sender;
  // An empty queue gives ioPartial with a count of 0, whereas an empty datagram, in the table
  // below, gives ioEOF.
  EXPECT_EQ(b.ReadMessage(buffer, sizeof(buffer), count, sender), ZnFile::ioPartial);
  EXPECT_EQ(count, 0);

  struct Case {
    std::string datagram;
    ZnFile::IOResult result;
    long count;
  };
  // The result compares the bytes received with the 8-byte buffer: 8 or more fill it and are
  // complete, 3 are partial, 0 is the end.
  const Case cases[] = {
      {"12345678", ZnFile::ioComplete, 8},
      {"1234567890ab", ZnFile::ioComplete, 8},  // cut to the buffer
      {"123", ZnFile::ioPartial, 3},
      {"", ZnFile::ioEOF, 0},
  };
  for (const Case& c : cases) {
    long sentCount = -5;
    ASSERT_EQ(a.WriteMessage(c.datagram.data(), static_cast<long>(c.datagram.size()), sentCount, bAddr),
              ZnFile::ioComplete);
    EXPECT_EQ(sentCount, -5);  // written only for partial sends
    count = -5;
    EXPECT_EQ(b.ReadMessage(buffer, sizeof(buffer), count, sender), c.result) << c.datagram;
    EXPECT_EQ(count, c.count) << c.datagram;
    // The buffer has no terminating zero, so the string is built from the count; "1234567890ab" is
    // compared by its first 8 bytes.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), c.datagram.substr(0, static_cast<size_t>(count)));
    EXPECT_TRUE(sender == aAddr);
  }

  // Port 0 is no destination.
  ZnInetAddr nowhere = Loopback(0);
  EXPECT_EQ(a.WriteMessage("hello", 5, count, nowhere), ZnFile::ioError);
  EXPECT_EQ(Text(a.Error().Reason()),
            "sendto(" + std::to_string(a.FileDescriptor()) + ",<address>,5,127.0.0.1:0,16): " + Errno(a.ErrorErrno()));

  // A socket that was not opened has descriptor -1, and the kernel answers EBADF.
  ZnSocket closed;
  EXPECT_EQ(closed.ReadMessage(buffer, sizeof(buffer), count, sender), ZnFile::ioError);
  EXPECT_EQ(Text(closed.Error().Reason()), "recvfrom(-1,<address>,8,0,struct sockaddr_in*,int*(16)): " + Errno(EBADF));
}

TEST_F(Socket, BusyPortRetriesAndFails) {
  ZnSocket listener;
  ZnInetAddr where;
  Listen(listener, where);

  ZnSocket second;
  StderrCapture once;
  EXPECT_EQ(second.Bind(where, ZnSocket::Stream, true, 0, true), 0);
  // With no retries allowed, the report is just the line end, without the message about retries.
  EXPECT_EQ(once.Text(), "\n");
  EXPECT_EQ(second.ErrorErrno(), EADDRINUSE);
  EXPECT_EQ(Text(second.Error().Reason()), "bind(" + std::to_string(second.FileDescriptor()) + ",127.0.0.1:" +
                                               std::to_string(where.GetPort()) + "): " + Errno(EADDRINUSE));

  StderrCapture retried;
  time_t start = time(nullptr);
  EXPECT_EQ(second.Bind(where, ZnSocket::Stream, true, 2, true), 0);
  // time counts whole seconds, so the bound of 3 leaves slack below the 4 seconds slept.
  EXPECT_GE(time(nullptr) - start, 3);  // two sleeps of 2 seconds
  EXPECT_EQ(retried.Text(), "A socket is still in use, attempting 2 retries....\n");

  // Without the report flag nothing is written.
  StderrCapture quiet;
  EXPECT_EQ(second.Bind(where, ZnSocket::Stream, true, 0, false), 0);
  EXPECT_EQ(quiet.Text(), "");

  // Another first failure ends at once, whatever the retry count.
  StderrCapture foreign;
  // This address belongs to a block reserved for documentation, so no interface should have it and
  // bind fails with EADDRNOTAVAIL.
  ZnInetAddr elsewhere(203, 0, 113, 9);
  EXPECT_EQ(second.Bind(elsewhere, ZnSocket::Datagram, false, 5, true), 0);
  EXPECT_EQ(second.ErrorErrno(), EADDRNOTAVAIL);
  EXPECT_EQ(foreign.Text(), "");
}

TEST_F(Socket, UnixDomainBindReplacesStaleFile) {
  char pattern[] = "/tmp/znsock.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::string path = dir + "/s";
  // Copying one byte less than the array holds keeps the last byte zero from the initialiser, so
  // the path stays terminated.
  strncpy(un.sun_path, path.c_str(), sizeof(un.sun_path) - 1);
  ZnSocketAddress address(&un);
  // The 3 extra bytes are the 2-byte address family and the zero that ends the path.
  EXPECT_EQ(address.Length(), path.size() + 3);

  // An ordinary file at the path would make a plain bind fail with EADDRINUSE, so success shows
  // that it was removed first.
  FILE* stale = fopen(path.c_str(), "w");
  ASSERT_NE(stale, nullptr);
  fclose(stale);
  ZnSocket s;
  ASSERT_EQ(s.Bind(address, ZnSocket::Datagram, false, 0, false), 1) << Text(s.Error().Reason());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(s.Close(), 1);
  // That unlink succeeds shows that closing the socket left its file behind.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(s.Bind(address, ZnSocket::Datagram, false, 0, false), 1);  // no file: no error

  // A path below a plain file cannot be cleared.
  std::string bad = path + "/below";
  // The address was built from a pointer to un, and the failure text below expects the new path,
  // so this change has to reach the existing object.
  strncpy(un.sun_path, bad.c_str(), sizeof(un.sun_path) - 1);
  ASSERT_EQ(unlink(path.c_str()), 0);
  stale = fopen(path.c_str(), "w");
  ASSERT_NE(stale, nullptr);
  fclose(stale);
  EXPECT_EQ(s.Bind(address, ZnSocket::Stream, false, 0, false), 0);
  EXPECT_EQ(Text(s.Error().Reason()), "unlink(" + bad + "): " + Errno(ENOTDIR));
  std::system(("rm -rf " + dir).c_str());
}

TEST_F(Socket, OptionsAreSet) {
  ZnSocket tcp;
  ASSERT_EQ(tcp.makesock(SOCK_STREAM, AF_INET), 1);
  int value = -1;
  socklen_t length = sizeof(value);
  ASSERT_EQ(tcp.SetDelay(true), 1);
  ASSERT_EQ(getsockopt(tcp.FileDescriptor(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(tcp.SetOOBInLine(true), 1);
  ASSERT_EQ(getsockopt(tcp.FileDescriptor(), SOL_SOCKET, SO_OOBINLINE, &value, &length), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(tcp.SetLinger(true, 7), 1);
  linger l{};
  socklen_t llength = sizeof(l);
  ASSERT_EQ(getsockopt(tcp.FileDescriptor(), SOL_SOCKET, SO_LINGER, &l, &llength), 0);
  EXPECT_EQ(l.l_onoff, 1);
  EXPECT_EQ(l.l_linger, 7);
  // Linux caps the request at a system-wide maximum before doubling it, so the doubled figures
  // below need a limit of at least 65536.
  ASSERT_EQ(tcp.SetReceiveBufferSize(65536), 1);
  ASSERT_EQ(tcp.SetTransmitBufferSize(65536), 1);
  // Linux doubles what it is given.
  EXPECT_EQ(tcp.GetReceiveBufferSize(), 131072u);
  EXPECT_EQ(tcp.GetTransmitBufferSize(), 131072u);

  ZnSocket udp;
  ASSERT_EQ(udp.makesock(SOCK_DGRAM, AF_INET), 1);
  ASSERT_EQ(udp.SetBroadcast(true), 1);
  ASSERT_EQ(getsockopt(udp.FileDescriptor(), SOL_SOCKET, SO_BROADCAST, &value, &length), 0);
  EXPECT_EQ(value, 1);
  // Switching the option off again shows that the argument is passed on and not taken as true.
  ASSERT_EQ(udp.SetBroadcast(false), 1);
  ASSERT_EQ(getsockopt(udp.FileDescriptor(), SOL_SOCKET, SO_BROADCAST, &value, &length), 0);
  EXPECT_EQ(value, 0);
}

TEST_F(Socket, FailureTextsWithLinuxConstants) {
  ZnSocket s;  // no descriptor
  // Without a descriptor the size cannot be asked for, and both getters fall back to 4096.
  EXPECT_EQ(s.GetReceiveBufferSize(), 4096u);
  EXPECT_EQ(s.GetTransmitBufferSize(), 4096u);
  const std::string bad = "): " + Errno(EBADF);
  struct Case {
    int (*op)(ZnSocket&);
    std::string expected;
  };
  // The expected texts stop before the closing bracket, which comes from bad together with the
  // EBADF message. The last number of each setsockopt text is the option's size: 4 for an int, 8
  // for struct linger.
  const Case cases[] = {
      {[](ZnSocket& x) { return x.SetBroadcast(true); },
       "setsockopt(-1,SOL_SOCKET(1),SO_BROADCAST(6),(char*)(int 1),4"},
      {[](ZnSocket& x) { return x.SetOOBInLine(false); },
       "setsockopt(-1,SOL_SOCKET(1),SO_OOBINLINE(10),(char*)(int 0),4"},
      {[](ZnSocket& x) { return x.SetDelay(true); }, "setsockopt(-1,IPPROTO_TCP(6),TCP_NODELAY(1),(char*)(int 1),4"},
      {[](ZnSocket& x) { return x.SetLinger(true, 30); },
       "setsockopt(-1,SOL_SOCKET(1),SO_LINGER(13),(char*)(struct linger {1,30}),8"},
      {[](ZnSocket& x) { return x.SetReceiveBufferSize(8192); },
       "setsockopt(-1,SOL_SOCKET(1),SO_RCVBUF(8),(char*)(int 8192),4"},
      {[](ZnSocket& x) { return x.SetTransmitBufferSize(4096); },
       "setsockopt(-1,SOL_SOCKET(1),SO_SNDBUF(7),(char*)(int 4096),4"},
      {[](ZnSocket& x) { return x.Listen(5); }, "listen(-1,5"},
      {[](ZnSocket& x) { return x.AcceptFrom(-1); }, "accept(-1,0,0"},
      {[](ZnSocket& x) {
         ZnInetAddr a;
         return x.LocalAddress(a);
       },
       "getsockname(-1,<address>,16"},
      {[](ZnSocket& x) {
         ZnInetAddr a;
         return x.RemoteAddress(a);
       },
       "getpeername(-1,<address>,16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.op(s), 0) << c.expected;
    EXPECT_EQ(Text(s.Error().Reason()), c.expected + bad);
  }
  // This call needs no descriptor; it fails with EINVAL because 9999 is no socket type.
  EXPECT_EQ(s.makesock(9999, AF_INET), 0);
  EXPECT_EQ(Text(s.Error().Reason()), "socket(9999): " + Errno(EINVAL));
}

}  // namespace socket_test
