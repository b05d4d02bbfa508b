// Load on a WINS server: unicast registrations, then name queries, of
// generated names ("WL%05u"<20>), with a bounded number in flight, resends
// after a silence and an overall deadline. Prints one line with the counts
// and the rate so that a driver can compare servers measured in one run.
//
// Usage: wins_load register|query SERVER SOURCE COUNT [WINDOW] [SECONDS]
//   SOURCE is the address the requests come from and the address the names
//   are registered for.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/ZnEndian.h"

namespace wins_load {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kTtl = 300000;
constexpr auto kResendAfter = std::chrono::milliseconds(500);
constexpr int kMaxSends = 4;

// The first-level encoding of a NetBIOS name (RFC 1001 14.1), type 0x20.
void PutName(std::vector<uint8_t>& out, uint32_t index) {
  char text[16];
  std::snprintf(text, sizeof(text), "WL%05u", index);
  uint8_t raw[16];
  std::memset(raw, ' ', 15);
  std::memcpy(raw, text, std::strlen(text));
  raw[15] = 0x20;
  out.push_back(32);
  for (uint8_t c : raw) {
    out.push_back(static_cast<uint8_t>('A' + (c >> 4)));
    out.push_back(static_cast<uint8_t>('A' + (c & 15)));
  }
  out.push_back(0);
}

void Put16(std::vector<uint8_t>& out, uint16_t v) { ZnAppend<ZnByteOrder::network>(out, v); }

void Put32(std::vector<uint8_t>& out, uint32_t v) { ZnAppend<ZnByteOrder::network>(out, v); }

// A unicast registration (opcode 5, RD) of name `index` at `address`, or a
// unicast query (opcode 0, RD) for it.
std::vector<uint8_t> Request(bool registration, uint16_t id, uint32_t index, uint32_t address) {
  std::vector<uint8_t> p;
  Put16(p, id);
  Put16(p, registration ? 0x2900 : 0x0100);
  Put16(p, 1);
  Put16(p, 0);
  Put16(p, 0);
  Put16(p, registration ? 1 : 0);
  PutName(p, index);
  Put16(p, 0x20);
  Put16(p, 1);
  if (registration) {
    Put16(p, 0xC00C);  // the question's name
    Put16(p, 0x20);
    Put16(p, 1);
    Put32(p, kTtl);
    Put16(p, 6);
    Put16(p, 0x2000);  // unique, H node
    Put32(p, address);
  }
  return p;
}

struct Slot {
  uint32_t index = 0;
  int sends = 0;
  Clock::time_point sent;
  bool busy = false;
};

int Run(bool registration, uint32_t server, uint32_t source, uint32_t count, uint32_t window, int seconds) {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return std::perror("socket"), 2;
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl(source);
  if (bind(sock, reinterpret_cast<sockaddr*>(&own), sizeof(own)) != 0) return std::perror("bind"), 2;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(137);
  to.sin_addr.s_addr = htonl(server);

  // The transaction id names the slot (low bits) and the round (high bits),
  // so a late answer to an earlier name is not taken for the current one.
  std::vector<Slot> slots(window);
  std::vector<uint16_t> round(window, 0);
  uint32_t next = 0, positive = 0, negative = 0, lost = 0, waits = 0, done = 0;
  auto send = [&](uint32_t s) {
    Slot& slot = slots[s];
    const uint16_t id = static_cast<uint16_t>((round[s] << 10) | s);
    const std::vector<uint8_t> p = Request(registration, id, slot.index, source);
    sendto(sock, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    slot.sent = Clock::now();
    ++slot.sends;
  };
  auto start_next = [&](uint32_t s) {
    Slot& slot = slots[s];
    slot.busy = next < count;
    if (!slot.busy) return;
    round[s] = static_cast<uint16_t>((round[s] + 1) & 0x3F);
    slot.index = next++;
    slot.sends = 0;
    send(s);
  };

  const auto begin = Clock::now();
  const auto deadline = begin + std::chrono::seconds(seconds);
  for (uint32_t s = 0; s < window; ++s) start_next(s);
  uint8_t answer[1500];
  while (done < count && Clock::now() < deadline) {
    pollfd fd{sock, POLLIN, 0};
    if (poll(&fd, 1, 50) == 1) {
      const ssize_t n = recv(sock, answer, sizeof(answer), 0);
      if (n >= 12 && (answer[2] & 0x80) != 0) {
        const uint16_t id = static_cast<uint16_t>(answer[0] << 8 | answer[1]);
        const uint32_t s = id & 0x3FF;
        const uint8_t opcode = (answer[2] >> 3) & 15;
        if (s < window && slots[s].busy && (id >> 10) == round[s]) {
          if (opcode == 7) {
            // Told to wait: give it the time the WACK asks for.
            ++waits;
            slots[s].sent = Clock::now() + std::chrono::seconds(4);
          } else {
            ((answer[3] & 15) == 0 ? positive : negative) += 1;
            ++done;
            start_next(s);
          }
        }
      }
    }
    const auto now = Clock::now();
    for (uint32_t s = 0; s < window; ++s) {
      Slot& slot = slots[s];
      if (!slot.busy || now - slot.sent < kResendAfter) continue;
      if (slot.sends >= kMaxSends) {
        ++lost;
        ++done;
        start_next(s);
      } else {
        send(s);
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  close(sock);
  std::printf("%s count %u positive %u negative %u lost %u unfinished %u waits %u seconds %.3f rate %.1f\n",
              registration ? "register" : "query", count, positive, negative, lost, count - done, waits, elapsed,
              positive / elapsed);
  return positive == count ? 0 : 1;
}

bool Address(const char* text, uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

}  // namespace wins_load

int main(int argc, char** argv) {
  uint32_t server = 0, source = 0;
  if (argc < 5 || (std::strcmp(argv[1], "register") != 0 && std::strcmp(argv[1], "query") != 0) ||
      !wins_load::Address(argv[2], server) || !wins_load::Address(argv[3], source)) {
    std::fprintf(stderr, "usage: wins_load register|query SERVER SOURCE COUNT [WINDOW] [SECONDS]\n");
    return 2;
  }
  const long count = std::strtol(argv[4], nullptr, 10);
  const long window = argc > 5 ? std::strtol(argv[5], nullptr, 10) : 32;
  const long seconds = argc > 6 ? std::strtol(argv[6], nullptr, 10) : 300;
  if (count < 1 || count > 99999 || window < 1 || window > 1024 || seconds < 1 || seconds > 3600) {
    std::fprintf(stderr, "wins_load: COUNT 1..99999, WINDOW 1..1024, SECONDS 1..3600\n");
    return 2;
  }
  return wins_load::Run(std::strcmp(argv[1], "register") == 0, server, source, static_cast<uint32_t>(count),
                        static_cast<uint32_t>(window), static_cast<int>(seconds));
}
