// Independent clients (nmblookup, impacket) against a small name responder
// built only on the records, in a private network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "netbios/ZnNBTNSDatagram.h"

namespace responder_test {
namespace {

// A private network with lo up, and the name-service port bound on it.
int PrivateNameSocket() {
  // The calling thread moves into a new, empty network namespace, and a client forked later
  // inherits it. Each call makes another one, so port 137 is free for every test whatever the
  // machine itself runs.
  if (unshare(CLONE_NEWNET) != 0) return -1;
  const int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  // The loopback interface of a new namespace starts down. Its flags are read first and written
  // back with IFF_UP added, so the others keep their values.
  if (ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0) return -1;
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) return -1;
  close(ctl);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(137);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return -1;
  return fd;
}

// The name field is fixed at 15 characters, filled with spaces, with the suffix held separately:
// "FRED" gets 11 spaces. A longer name would be cut by the resize.
ZnNBTNSDatagramNode Node(const char* name, uint8_t suffix, bool group) {
  std::string padded = name;
  padded.resize(15, ' ');
  ZnNBTNSDatagramNode node;
  node.name(ZnNBTNSDatagramNode::Name(ZnCString(padded.c_str())));
  node.suffix(suffix);
  node.group(group ? 1 : 0);
  node.act(1);
  return node;
}

// Answers FRED's name queries and every node-status request.
class Responder {
 public:
  std::vector<std::string> asked;  // names of the questions read, trimmed

  // Returns true only when the reply is complete and may be sent. On false the reply can be
  // untouched or partly filled, so the caller must drop it.
  bool Answer(const unsigned char* bytes, uint32_t length, ZnNBTNSDatagram& reply) {
    const unsigned char* cursor = bytes;
    // Besides unreadable packets this turns away responses and anything without exactly one
    // question, so the element read below exists.
    if (!request_.Read(cursor, length) || request_.response() != 0 || request_.questions().Length() != 1) {
      return false;
    }
    const ZnNBTNSDatagramQuestion& q = *Member(0, request_.questions());
    ZnByteBuffer text = q.name().TrimmedName().AsEncoding(30, 0);
    // Recorded before the name is judged, so the list also holds names that get no answer.
    asked.emplace_back(reinterpret_cast<const char*>(text.Data()), text.Length());

    reply = ZnNBTNSDatagram();
    // The client matches a reply to its request by this id, so it has to be the one received.
    reply.trn_id(request_.trn_id());
    reply.response(1);
    reply.aa(1);
    reply.rd(request_.rd());
    ZnNBTNSDatagramResource r(&reply);
    r.name(q.name());
    r.rrclass(ZnNBTNSDatagramResource::kIN);
    if (q.qtype() == ZnNBTNSDatagramQuestion::kNBSTAT) {
      r.rrtype(ZnNBTNSDatagramResource::kNBSTAT);
      ZnStructList<ZnNBTNSDatagramNode> nodes;
      nodes.Insert(Node("FRED", 0x00, false));
      nodes.Insert(Node("FRED", 0x20, false));
      nodes.Insert(Node("WORKGROUP", 0x00, true));
      r.nodelist(nodes);
      r.num_names(static_cast<uint8_t>(nodes.Length()));
      // One byte for the count, 18 for each node (15 name, 1 suffix, 2 flags) and 46 of
      // statistics: three nodes give 1 + 54 + 46 = 101.
      r.rdlength(static_cast<uint16_t>(1 + 18 * nodes.Length() + 46));
      // The unit id is set in three 16-bit parts, which the clients print as 00-11-22-33-44-55.
      r.unit_id0(0x0011);
      r.unit_id1(0x2233);
      r.unit_id2(0x4455);
    } else {
      // Other names are met with silence, not with a negative answer. The suffix is not compared,
      // so FRED of any type is answered.
      if (!(q.name().TrimmedName() == ZnUniString("FRED"))) return false;
      reply.ra(1);
      r.rrtype(ZnNBTNSDatagramResource::kNB);
      r.ttl(300000);
      ZnNBTNSDatagramAddress a;
      a.address(0x7F000001);
      ZnStructList<ZnNBTNSDatagramAddress> addresses;
      addresses.Insert(a);
      r.addresses(addresses);
      // One address entry: 2 bytes of flags and 4 of address.
      r.rdlength(6);
    }
    ZnNBTNSDatagram::Resources answers;
    answers.Insert(r);
    reply.answers(answers);
    // Must follow the filling of the lists, since the header's counts are taken from them.
    reply.SetCountsFromLists();
    return true;
  }

 private:
  ZnNBTNSDatagram request_;  // every request is read into this one object
};

// Runs a client while serving the socket; its output, or "" after 20 s.
std::string Serve(int fd, Responder& responder, std::vector<const char*> argv) {
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the client. The copies made by dup2 do
  // not inherit the flag, so its standard output and error stay open.
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    argv.push_back(nullptr);
    execv(argv[0], const_cast<char* const*>(argv.data()));
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers that the child
    // copied from the test process.
    _exit(127);
  }
  // While the parent held a write end itself, the read below would not see end of file after the
  // client finished.
  close(out[1]);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool open = true;
  while (open && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {out[0], POLLIN, 0}};
    // The 200 ms limit brings the loop back to its deadline check even when neither descriptor has
    // anything.
    if (poll(fds, 2, 200) <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      unsigned char buf[1500];
      sockaddr_in from{};
      socklen_t fromlen = sizeof from;
      const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
      ZnNBTNSDatagram reply;
      if (n > 0 && responder.Answer(buf, static_cast<uint32_t>(n), reply)) {
        sendto(fd, reply.Where(), reply.HowBig(), 0, reinterpret_cast<sockaddr*>(&from), fromlen);
      }
    }
    // A hangup alone also leads to a read: it collects output still in the pipe, and the end of
    // file that follows closes the loop.
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[4096];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) open = false;
      if (n > 0) output.append(buf, static_cast<size_t>(n));
    }
  }
  close(out[0]);
  // The client may still be running, after the deadline or after closing its output, and waitpid
  // would then block. If it has already exited, its pid stays reserved until waitpid collects it,
  // so the signal reaches no other process.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return output;
}

class NBTResponder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, but TearDown still runs; fd_ is then still -1 and nothing is
    // closed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    fd_ = PrivateNameSocket();
    ASSERT_GE(fd_, 0) << "no private network namespace";
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  int fd_ = -1;
  Responder responder_;
};

TEST_F(NBTResponder, AnswersNmblookupNameQuery) {
  const std::string out = Serve(fd_, responder_, {"/usr/bin/nmblookup", "-U", "127.0.0.1", "--recursion", "FRED"});
  EXPECT_NE(out.find("127.0.0.1 FRED<00>"), std::string::npos) << out;
  ASSERT_FALSE(responder_.asked.empty());
  EXPECT_EQ(responder_.asked[0], "FRED");
}

// Only the reading side is checked: the responder must see "FRED" without the scope. What
// nmblookup makes of the reply is shown only on failure.
TEST_F(NBTResponder, ReadsAScopedQueryAsTheBareName) {
  const std::string out =
      Serve(fd_, responder_, {"/usr/bin/nmblookup", "--netbios-scope=SCOPE", "-U", "127.0.0.1", "--recursion", "FRED"});
  ASSERT_FALSE(responder_.asked.empty()) << out;
  EXPECT_EQ(responder_.asked[0], "FRED");
}

TEST_F(NBTResponder, AnswersNmblookupNodeStatus) {
  const std::string out = Serve(fd_, responder_, {"/usr/bin/nmblookup", "-A", "127.0.0.1"});
  EXPECT_NE(out.find("FRED            <20>"), std::string::npos) << out;
  EXPECT_NE(out.find("WORKGROUP       <00> - <GROUP>"), std::string::npos) << out;
  EXPECT_NE(out.find("00-11-22-33-44-55"), std::string::npos) << out;
}

// The script prints each node in a compact form, with G or U taken from the top bit of the flags,
// so the checks do not depend on the client's own layout.
TEST_F(NBTResponder, AnswersImpacketNodeStatus) {
  const char* script =
      "from impacket import nmb\n"
      "n = nmb.NetBIOS()\n"
      "for e in n.getnodestatus('*', '127.0.0.1', timeout=5):\n"
      "    print('%s<%02x>%s' % (e['NAME'].decode().strip(), e['TYPE'], 'G' if e['NAME_FLAGS'] & 0x8000 else 'U'))\n"
      "print('MAC', n.getmacaddress())\n";
  const std::string out = Serve(fd_, responder_, {"/usr/bin/python3", "-c", script});
  EXPECT_NE(out.find("FRED<20>U"), std::string::npos) << out;
  EXPECT_NE(out.find("WORKGROUP<00>G"), std::string::npos) << out;
  EXPECT_NE(out.find("00-11-22-33-44-55"), std::string::npos) << out;
}

}  // namespace
}  // namespace responder_test
