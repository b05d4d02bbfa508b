#pragma once
// A synchronous client and the scripted server it talks to, with the
// replies that bring it to a connected share: NEGOTIATE, SESSION_SETUP_ANDX
// and TREE_CONNECT_ANDX as a server sends them.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "smbclient/ZnSMBClient.h"
#include "smbclient/tests/canned_reply.h"
#include "smbclient/tests/fakeserver.h"
#include "system/ZnEventLoop.h"
#include "system/ZnInetAddr.h"
#include "system/ZnMachine.h"

namespace scripted_session {

using canned_reply::Bytes;
using canned_reply::Put16;
using canned_reply::Put32;
using canned_reply::Reply;

constexpr uint16_t kUid = 100;
constexpr uint16_t kIpcTid = 1;
constexpr uint16_t kShareTid = 7;
constexpr uint32_t kCapUnicode = 0x0004;

inline Bytes Challenge() { return {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}; }

inline Bytes Utf16(const std::string& s) {
  Bytes b;
  for (const char c : s) Put16(b, static_cast<uint8_t>(c));
  return b;
}

// The NT LM 0.12 reply: user-level security, encrypted passwords, the
// challenge, and the domain as given.
struct Negotiate {
  uint16_t index = 2;
  uint8_t secmode = 0x03;
  uint32_t maxbuf = 16644;
  uint32_t maxraw = 65536;
  uint32_t caps = kCapUnicode;
  int16_t zone = 0;
  bool unicode = true;
  Bytes domain = {'D', 0, 'O', 0, 'M', 0, 0, 0};

  Reply Make() const {
    Reply r;
    r.unicode = unicode;
    Put16(r.words, index);
    r.words.push_back(secmode);
    Put16(r.words, 50);
    Put16(r.words, 1);
    Put32(r.words, maxbuf);
    Put32(r.words, maxraw);
    Put32(r.words, 0x12345678);
    Put32(r.words, caps);
    Put32(r.words, 0);
    Put32(r.words, 0);
    Put16(r.words, static_cast<uint16_t>(zone));
    r.words.push_back(8);
    r.data = Challenge();
    r.data.insert(r.data.end(), domain.begin(), domain.end());
    return r;
  }
};

inline Reply SessionSetup(bool guest = false) {
  Reply r;
  r.uid = kUid;
  r.words = {0xFF, 0, 0, 0};
  Put16(r.words, guest ? 1 : 0);
  r.data = {'U', 'n', 'i', 'x', 0, 'P', 'e', 'e', 'r', 0, 'D', 'O', 'M', 0};
  return r;
}

inline Reply TreeConnectX(uint16_t tid, const std::string& service) {
  Reply r;
  r.tid = tid;
  r.words = {0xFF, 0, 0, 0, 0, 0};
  r.data.assign(service.begin(), service.end());
  r.data.push_back(0);
  r.data.push_back(0);
  return r;
}

// An SMB error reply of no words and no bytes.
inline Reply Error(uint8_t errclass, uint16_t errcode) {
  Reply r;
  r.errclass = errclass;
  r.errcode = errcode;
  return r;
}

inline ZnMachine Server(uint16_t port) {
  ZnMachine m(ZnUniString("FAKE"), ZnMachine::kServer);
  ZnInetAddr a;
  a.AddressLoopback();
  a.Port(port);
  m.Name(a);
  return m;
}

// A client, synchronous, and the server it talks to. Script the server,
// Start, then call the client; End closes the client and waits for the
// server, which keeps every request that came, scripted or not.
struct Pair {
  // Given a request, the messages to send back (possibly none).
  using Step = std::function<std::vector<Bytes>(const Bytes&)>;

  ZnEventLoop loop{nullptr};
  fakeserver::FakeServer server;
  ZnSMBClient client{&loop};
  std::vector<Bytes> requests;
  bool ended = false;

  Pair() { server.Session(); }
  ~Pair() { End(); }
  void Add(Step step) {
    server.Then([step](fakeserver::Peer& peer) {
      fakeserver::Message m;
      if (!peer.ReadRequest(m)) return false;
      for (const Bytes& reply : step(m.bytes))
        if (!peer.Send(fakeserver::kMessage, reply)) return false;
      return true;
    });
  }
  // One reply per request, built from the request.
  void Add(const Reply& reply) {
    Add([reply](const Bytes& req) { return std::vector<Bytes>{reply.For(req)}; });
  }
  void Start() {
    // Whatever comes after the script is kept until the client closes.
    server.Then([](fakeserver::Peer& peer) {
      fakeserver::Message m;
      while (peer.ReadRequest(m)) {
      }
      return true;
    });
    server.Start();
  }
  void End() {
    if (ended) return;
    ended = true;
    client.Disconnect();
    server.Finish();
    for (const fakeserver::Message& m : server.Requests()) requests.push_back(m.bytes);
  }
  const std::vector<Bytes>& Requests() const { return requests; }
  // The peer's part of OpenSession: negotiate, log on, IPC$.
  void ScriptLogon(const Negotiate& n = Negotiate()) {
    Add(n.Make());
    Add(SessionSetup());
    Add(TreeConnectX(kIpcTid, "IPC"));
  }
  int Logon(const char* user = "alice", const char* password = "Password") {
    return client.OpenSession(Server(server.Port()), ZnUniString("TESTER"), ZnUniString(user), ZnUniString(password),
                              nullptr);
  }
  // Logs on and connects the disk share SHARE (tid kShareTid).
  ZnSMBCTreeObject Share(const Negotiate& n = Negotiate()) {
    ScriptLogon(n);
    Add(TreeConnectX(kShareTid, "A:"));
    return ZnSMBCTreeObject(Server(server.Port()), ZnUniString("SHARE"));
  }
  // Logon and TreeConnect of the tree Share() scripted: true when both
  // succeed.
  bool Connect(ZnSMBCTreeObject& tree) {
    return Logon() == ZnSMBClient::kDone && client.TreeConnect(tree, ZnUniString(), nullptr) == ZnSMBClient::kDone;
  }
  const Bytes& Request(size_t i) const { return requests.at(i); }
};

}  // namespace scripted_session
