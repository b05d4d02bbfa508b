// The SMB client against arbitrary answers in each of its states. A scripted
// peer answers correctly up to a chosen step, then sends the fuzzer's packets
// and closes. Whatever came, the operation must end exactly once (the
// callback is told once, or the call fails at once), and nothing may crash.
//
// Input: byte 0 picks the operation, byte 1 the step at which the answers
// turn arbitrary, byte 2 is a flag set: bit 0 patches every answer's header
// (signature, command, MID) to that of the request, so the arbitrary bytes
// reach the readers. The rest is a series of answers, each a 2-byte length
// and its bytes; the last may be cut short.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/ZnDList.h"
#include "smbclient/ZnSMBClient.h"
#include "smbclient/tests/fakeserver.h"
#include "system/ZnEventLoop.h"

namespace {

using fakeserver::Bytes;
using fakeserver::FakeServer;
using fakeserver::Message;
using fakeserver::Peer;

class Told : public ZnCallback<ZnSMBClient::Result> {
 public:
  explicit Told(ZnEventLoop& loop) : loop_(loop) {}
  void Dispatch(ZnSMBClient::Result result) override {
    if (result != ZnSMBClient::kDone && result != ZnSMBClient::kFailed) abort();
    ++count;
    loop_.ExitEventLoop(0);
  }
  int count = 0;

 private:
  ZnEventLoop& loop_;
};

class Exit : public ZnCallback<ZnEvent::cbdispatch> {
 public:
  explicit Exit(ZnEventLoop& loop) : loop_(loop) {}
  void Dispatch(ZnEvent::cbdispatch event) override {
    if (event == ZnEvent::Happened) loop_.ExitEventLoop(99);
  }

 private:
  ZnEventLoop& loop_;
};

int RunFor(ZnEventLoop& loop, uint32_t ms) {
  Exit guard(loop);
  ZnTimeVal due;
  due.now();
  due = due + ZnTimeVal(0, ms * 1000);
  loop.AddTimeoutEvent(due, &guard);
  const int value = loop.EnterEventLoop();
  loop.RemoveTimeoutEvent(due, &guard);
  return value;
}

std::vector<Bytes> Split(const uint8_t* data, size_t size) {
  std::vector<Bytes> out;
  while (size >= 2) {
    size_t n = size_t{data[0]} | size_t{data[1]} << 8;
    data += 2;
    size -= 2;
    if (n > size) n = size;
    out.emplace_back(data, data + n);
    data += n;
    size -= n;
  }
  return out;
}

void Patch(Bytes& answer, const Message& request) {
  if (answer.size() < 32) return;
  answer[0] = 0xFF;
  answer[1] = 'S';
  answer[2] = 'M';
  answer[3] = 'B';
  answer[4] = request.Command();
  answer[30] = static_cast<uint8_t>(request.Mid());
  answer[31] = static_cast<uint8_t>(request.Mid() >> 8);
}

// The arbitrary answers to the next request, then the end of the connection.
FakeServer::Step Arbitrary(std::vector<Bytes> answers, bool patch) {
  return [answers, patch](Peer& p) mutable {
    Message m;
    if (!p.ReadRequest(m)) return false;
    for (Bytes& a : answers) {
      if (patch) Patch(a, m);
      if (!p.Send(fakeserver::kMessage, a)) return false;
    }
    p.Close();
    return false;
  };
}

// Session packets of any type in place of the session answer. A retarget is
// pointed at a closed loopback port, so nothing leaves the machine.
FakeServer::Step ArbitrarySession(std::vector<Bytes> answers) {
  return [answers](Peer& p) mutable {
    uint8_t type = 0;
    Bytes body;
    if (!p.Accept() || !p.Read(type, body)) return false;
    for (Bytes& a : answers) {
      if (a.empty()) continue;
      const uint8_t kind = a[0];
      Bytes rest(a.begin() + 1, a.end());
      if (kind == fakeserver::kRetarget && rest.size() >= 6) rest = {127, 0, 0, 1, 0, 1};
      if (!p.Send(kind, rest)) return false;
    }
    p.Close();
    return false;
  };
}

std::vector<Bytes> One(const Bytes& b) { return {b}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const unsigned operation = data[0] % 12;
  const unsigned step = data[1] % 5;
  const bool patch = (data[2] & 1) != 0;
  const std::vector<Bytes> answers = Split(data + 3, size - 3);

  FakeServer server(2000);
  // Operation 1 is PassthruConnect, 2 PassthruSetup; the others run on a
  // logged-on session, OpenSession itself when the step comes before its end.
  const bool passthru = operation == 1 || operation == 2;
  if (step == 0) {
    server.Then(ArbitrarySession(answers));
  } else {
    server.Session();
    fakeserver::NegotiateReply negotiate;
    negotiate.unicode = (data[2] & 2) == 0;
    if (data[2] & 4) negotiate.dialect = 1;
    const unsigned valid = operation == 1 ? 1 : operation == 2 ? 2 : step;
    if (valid >= 2) server.On(0x72, [negotiate](const Message& m) { return One(fakeserver::Negotiate(m, negotiate)); });
    if (valid >= 3 && !passthru)
      server.On(0x73, [](const Message& m) { return One(fakeserver::SessionSetup(m, 100, false)); });
    if (valid >= 4 && !passthru)
      server.On(0x75, [](const Message& m) { return One(fakeserver::TreeConnectX(m, 1, "IPC")); });
    server.Then(Arbitrary(answers, patch));
  }
  server.Start();

  ZnEventLoop loop(nullptr);
  {
    ZnSMBClient client(&loop);
    Told told(loop);
    const ZnMachine machine = server.Machine();
    const ZnUniString user("user");
    const ZnUniString calling("CLIENT");
    ZnSMBClient::Result started = ZnSMBClient::kFailed;
    if (operation == 1) {
      started = client.PassthruConnect(machine, calling, &told);
    } else if (operation == 2) {
      if (client.PassthruConnect(machine, calling, nullptr) == ZnSMBClient::kDone) {
        ZnSMBCUserObject u;
        u.name = user;
        started = client.PassthruSetup(u, ZnByteBuffer("lm", 2), ZnByteBuffer("nt", 2), &told);
      }
    } else if (step < 4) {
      started = client.OpenSession(machine, calling, user, ZnUniString("pw"), &told);
    } else if (client.OpenSession(machine, calling, user, ZnUniString("pw"), nullptr) == ZnSMBClient::kDone) {
      ZnSMBCTreeObject tree(machine, ZnUniString("SHARE"));
      ZnSMBCFileObject file(tree, ZnUniString("\\f"), ZnSMBClientValues::AccessRead);
      file.tid = 1;  // the IPC$ tree stands in for a share
      file.fid = 3;
      file.open = 1;
      ZnByteBuffer into;
      ZnDList<ZnSMBCFileObject> files(10);
      ZnDList<ZnSMBCShareObject> shares(10);
      ZnDList<ZnSMBCServerObject> servers(10);
      ZnSMBCDirectoryObject dir(tree, ZnUniString("\\"), ZnSMBClientValues::AccessRead);
      dir.tid = 1;
      ZnSMBCTimeObject time;
      ZnByteBuffer s, p, d;
      switch (operation) {
        case 0: started = client.TreeConnect(tree, ZnUniString(), &told); break;
        case 3: started = client.ReadFile(file, 100, 0, into, &told); break;
        case 4: started = client.DownloadFile(file, &into, &told); break;
        case 5: started = client.WriteFile(file, 0, ZnByteBuffer("data", 4), &told); break;
        case 6: started = client.ListDirectory(dir, files, ZnUniString("*"), &told); break;
        case 7: started = client.GetFileInfo(file, ZnSMBClientValues::FileInfoAll, &told); break;
        case 8: started = client.ListShares(shares, &told); break;
        case 9: started = client.ListServers(ZnUniString("WG"), servers, 0xFFFFFFFF, true, &told); break;
        case 10: started = client.GetServerTime(time, &told); break;
        default: started = client.Transaction(tree, ZnUniString("\\PIPE\\X"), s, p, d, s, p, d, &told); break;
      }
    }
    if (started == ZnSMBClient::kPending) {
      // The peer closes after its answers: the operation must end.
      if (RunFor(loop, 3000) == 99) abort();
      RunFor(loop, 5);
      if (told.count != 1) abort();
    } else if (told.count != 0) {
      abort();
    }
    client.Disconnect();
  }
  server.Finish(3000);
  return 0;
}
