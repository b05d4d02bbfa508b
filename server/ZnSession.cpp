/*
 * Runs one client session over a NetBIOS circuit, handling one request at a time. Request takes
 * each message in and InternalRequest loads it into the single shared request, which DoRequest
 * drives until it is answered, waits or is parked. While a handler waits, blocked is set and later
 * messages queue in pending; DoPendingRequest or Resume reruns the request and then drains that
 * queue. Parked messages sit outside this flow under a key until LockWakeup brings them back. Once
 * ending is set, no queued or new message is processed.
 */
#include "server/ZnSession.h"

#include <csignal>
#include <climits>
#include <cstring>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "server/ZnAuthentication.h"
#include "server/ZnNetBIOSCircuit.h"
#include "server/ZnSessionErrors.h"
#include "server/ZnSessionLockHost.h"
#include "server/ZnShareProvider.h"
#include "shares/ZnLockManager.h"
#include "smb/ZnConnectionTree.h"
#include "wire/ZnSMBHeader.h"

namespace {

// The GetEncoding result on which ChooseCodeSet keeps the session's default code set.
constexpr unsigned int kInvalidEncoding = 47;
constexpr unsigned int kEndSessionMask = 7;
// The size of the oplock-break request a tree builds.
constexpr uint32_t kOplockBreakSize = 51;
// Any fixed text serves: no one compares the handle.
constexpr char kPolicyText[17] = "QLNDLSAPOLICY001";

// The Unix account a user acts as, and the name it logged on with.
void Describe(const ZnSMBUser& user, ZnDiskShareHost::UserFacts& facts) {
  facts.account = user.Name();
  facts.authenticated = user.IsAuthenticated();
  facts.smbName = user.AccountName();
}

}  // namespace

ZnSession::ZnSession(const ZnMachine* client, const ZnMachine* server, ZnNetBIOSCircuit& circuit)
    : circuit(circuit), client(client), server(server), request(*this), users(10, 10) {
  ZnShareProviders::Process();
  lockManager = ZnSessionLockHost::ProcessManager(circuit.Controller());
  ChooseCodeSet();
  if (GetNetlogonNames()) {
    // The handle is 20 bytes: four zero bytes, then the 16 characters of the text without its
    // terminator. It stays empty when GetNetlogonNames fails.
    policyHandle = ZnByteBuffer("\0\0\0\0", 4);
    policyHandle.Append(kPolicyText, 16);
  }
}

// The share names are logged before the trees are flushed, because the log reads them from the
// trees. The lock manager hears of the end only after trees and users are gone. A session that
// moved skips both the log and that notice, since its locks and shares live on in another engine.
ZnSession::~ZnSession() {
  CancelChildTimeout();
  if (childWatch != nullptr) StopChild(SIGTERM);
  if (!moved) {
    ZnDictionaryIterator<TreeAssoc> it(trees);
    while (it++) Log1022(client->TrimmedName(), it.Current()->Value()->ShareName());
  }
  trees.Flush(true);
  users.Flush(true);
  if (lockManager != nullptr && !moved) lockManager->EndSession(values.sessionKey, kEndSessionMask);
  parked.Flush(true);
}

bool ZnSession::GuestOnly() const {
  if (!loggedOn) return false;
  // A session whose users all logged off holds no password logon either.
  for (unsigned int uid = 0; uid < users.Size(); ++uid) {
    const ZnSMBUser* user = users[uid];
    if (user != nullptr && user->IsAuthenticated()) return false;
  }
  return true;
}

void ZnSession::ChooseCodeSet() {
  ZnDList<ZnUniString> entries(10);
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/session/encoding"), entries, 0, INT_MAX)) {
    Log0120(ZnSMBConfig::lasterror);
    return;
  }
  ZnDList<ZnUniString> subjects(10);
  subjects.Insert(server->TrimmedName());
  subjects.Insert(client->TrimmedName());
  subjects.Insert(client->Address().AsString(false));
  ZnDList<ZnUniString> result(10);
  // Server name, client name and client address are all tried against the entries. Only a single
  // result counts: with none, or with two entries that both match, codeSet keeps its default of
  // 16.
  if (!ZnSMBConfig::Match(entries, subjects, result, ':', false) || result.Length() != 1) return;
  ZnByteBuffer name = Member(0, result)->AsEncoding(kLatin1, 0);
  const unsigned int encoding = ZnUniString::GetEncoding(reinterpret_cast<const char*>(name.Data()));
  if (encoding != kInvalidEncoding) codeSet = encoding;
}

bool ZnSession::IsNetBIOSMessageNegotiateProtocol(const ZnNetBIOSMessage* message) const {
  constexpr uint8_t kNegotiate = 0x72;
  if (message == nullptr || message->Empty()) return false;
  return ZnSMBHeader::StartsWith(message->Data(), message->Size(), kNegotiate);
}

bool ZnSession::IsSMB1Message(const ZnNetBIOSMessage* message) {
  return message != nullptr && !message->Empty() && ZnSMBHeader::HasMagic(message->Data(), message->Size());
}

int ZnSession::Request(ZnNetBIOSMessage* message, ZnCallback<ZnEvent::cbdispatch>*) {
  // This test comes before the unique_ptr takes the message, because a result of 0 leaves it with
  // the caller; owning it first would free it on return.
  if (!negotiated && !IsNetBIOSMessageNegotiateProtocol(message)) return 0;
  std::unique_ptr<ZnNetBIOSMessage> owned(message);
  if (ending) return 1;
  if (blocked) {
    pending.push_back(std::move(owned));
    return 1;
  }
  // Older messages go first to keep the client's order. Draining can itself block or end the
  // session, so both conditions are tested again before the new message runs.
  DrainPending();
  if (ending) return 1;
  if (blocked) {
    pending.push_back(std::move(owned));
    return 1;
  }
  InternalRequest(std::move(owned), 0);
  return 1;
}

void ZnSession::DrainPending() {
  while (!ending && !blocked && !pending.empty()) {
    std::unique_ptr<ZnNetBIOSMessage> next = std::move(pending.front());
    pending.pop_front();
    InternalRequest(std::move(next), 0);
  }
}

int ZnSession::InternalRequest(std::unique_ptr<ZnNetBIOSMessage> message, unsigned int key) {
  ++requestNumber;
  // A held WRITE_RAW takes this message as its raw data and runs again.
  if (WriteRawHeld()) {
    request.AssignNewMessage(TakeHeldWriteRaw(std::move(message)));
  } else {
    request.AssignNewMessage(std::move(message));
    request.SetKey(key);
  }
  return DoRequest(request);
}

// Only a chained command loops; each other outcome leaves. The result is 0 just for an undecodable
// message, after the abort has been asked for.
int ZnSession::DoRequest(ZnSMBRequest& current) {
  for (;;) {
    switch (current.Process()) {
      case ZnSMBRequest::kDone:
        // Answered: a connection left idle keeps nothing of it, however
        // large it was.
        current.TakeMessage();
        return 1;
      case ZnSMBRequest::kUndecodable:
        Log3000();
        Abort();
        return 0;
      case ZnSMBRequest::kNoTree:
        // A lock request whose wait ended with its tree is refused as a lock.
        current.SetError((current.Key() & ZnLockManager::kWaitKeyBit) != 0 ? ZnSMBErr::ERRDOS_ERRlock
                                                                          : ZnSMBErr::ERRSRV_ERRinvid);
        current.SendResponse();
        return 1;
      case ZnSMBRequest::kNextAndX: continue;
      // The message stays in the request, unlike in the done and park cases, so that a later
      // DoRequest can run the same command again.
      case ZnSMBRequest::kWait: blocked = 1; return 1;
      case ZnSMBRequest::kPark: {
        // A key already in use would orphan a waiter; the lock handling
        // never reuses one, so such a message is dropped.
        auto* entry = new ParkedAssoc(current.Key(), current.TakeMessage().release());
        if (!parked.Insert(entry)) delete entry;
        return 1;
      }
      default: return 1;
    }
  }
}

int ZnSession::DoPendingRequest() {
  // Cleared before the rerun, so a handler that has to wait once more can set it again;
  // DrainPending then stops at once and the circuit is not told the session is ready.
  blocked = 0;
  const int result = DoRequest(request);
  DrainPending();
  // The circuit holds what came meanwhile back while the session waits.
  if (!ending && !blocked) circuit.SessionReady();
  return result;
}

void ZnSession::Resume() {
  blocked = 0;
  // Unlike DoPendingRequest, this does not rerun the request once the session is ending.
  if (ending) return;
  DoRequest(request);
  DrainPending();
  if (!ending && !blocked) circuit.SessionReady();
}

void ZnSession::Abort() { circuit.Controller().Shutdown(ZnNetBIOSController::immediate, &circuit); }

void ZnSession::Shutdown(ZnNetBIOSController::shutdownMethod method) {
  // A repeated call skips the child handling and only asks the circuit for removal again.
  if (!ending) {
    ending = true;
    if (childRunning != 0) {
      stopping = 1;
      CancelChildTimeout();
      StopChild(method == ZnNetBIOSController::graceful ? SIGTERM : SIGABRT);
    }
  }
  // Kept last: the circuit destroys an ended session, so no member may be used after this call.
  circuit.Remove(this);
}

void ZnSession::Exit(unsigned short) {}

uint32_t ZnSession::GetNextFreeUID(unsigned short& uid) {
  // Computed in 32 bits so that it cannot wrap: a highest UID of 65530 gives 65540, and the 0xFFFF
  // bound then stops the search at 65534. With UIDs 1 to 3 in use and a highest of 3, the limit is
  // 13 and 4 is chosen. If 2 is freed later, 2 is handed out next and the highest stays 4. The UID
  // is not reserved here; it counts as taken only once users holds an entry for it.
  const uint32_t limit = uint32_t{highestUID} + 10;
  for (uint32_t candidate = 1; candidate < limit && candidate < 0xFFFF; ++candidate) {
    if (users[candidate] != nullptr) continue;
    uid = static_cast<unsigned short>(candidate);
    if (candidate > highestUID) highestUID = static_cast<uint16_t>(candidate);
    return 0;
  }
  return ZnSessionErr::ERRSRV_ERRtoomanyuids;
}

ZnConnectionTree* ZnSession::ConnectionTree(uint16_t tid) {
  const TreeAssoc probe(tid, nullptr);
  const TreeAssoc* found = trees.Find(probe);
  return found != nullptr ? found->Value() : nullptr;
}

void ZnSession::FileTree(ZnConnectionTree* tree) {
  // Takes ownership in either case: a tree whose TID is already taken is deleted.
  if (tree != nullptr && !AddTree(tree)) delete tree;
}

bool ZnSession::ConnectingUser(ZnDiskShareHost::UserFacts& facts) const {
  const ZnSMBUser* user = RequestUser(request);
  if (user == nullptr) return false;
  Describe(*user, facts);
  return true;
}

bool ZnSession::ShareUser(uint16_t uid, ZnDiskShareHost::UserFacts& facts) const {
  const ZnSMBUser* user = users[uid];
  if (user == nullptr) return false;
  Describe(*user, facts);
  return true;
}

bool ZnSession::UserAccount(unsigned short uid, ZnUniString& account) const {
  const ZnSMBUser* user = users[uid];
  if (user == nullptr) return false;
  // This is the name the user logged on with, whereas the account field that Describe fills holds
  // the Unix account.
  account = user->AccountName();
  return true;
}

bool ZnSession::AddTree(ZnConnectionTree* tree) {
  auto* entry = new TreeAssoc(tree->Tid(), tree);
  if (trees.Insert(entry)) return true;
  // Detaches the tree first, because the entry owns its value: deleting the entry with the tree
  // still in it would free what the caller keeps, and FileTree would then delete it a second time.
  entry->Value(nullptr);
  delete entry;
  return false;
}

void ZnSession::BreakOplock(unsigned int key, unsigned int device, unsigned int inode, unsigned int descriptor) {
  if (ending || key != values.sessionKey) return;
  auto block = std::make_unique<ZnNetBIOSMessage>();
  // One buffer is offered to each tree in turn. The first tree that accepts the break fills it and
  // ends the search, which must stop there because the buffer has been moved away. If no tree
  // accepts, it is freed unsent.
  if (!block->Allocate(kOplockBreakSize)) return;
  ZnDictionaryIterator<TreeAssoc> it(trees);
  while (it++) {
    if (!it.Current()->Value()->BreakOpLock(device, inode, descriptor, block.get())) continue;
    Send(std::move(block));
    return;
  }
}

void ZnSession::AddFilter(unsigned int key, unsigned int filter, unsigned short tid, unsigned int descriptor) {
  if (ending || key != values.sessionKey) return;
  ZnConnectionTree* tree = ConnectionTree(tid);
  if (tree != nullptr) tree->AddFilter(descriptor, filter);
}

void ZnSession::LockWakeup(unsigned int key, unsigned int waitKey) {
  if (ending || key != values.sessionKey) return;
  const ParkedAssoc probe(waitKey, nullptr);
  ParkedAssoc* entry = parked.Find(probe);
  if (entry == nullptr) return;
  // Taking the value out leaves the entry empty, so the message survives the entry's deletion. The
  // entry leaves the table before the message runs, which frees the key in case the request is
  // parked again.
  std::unique_ptr<ZnNetBIOSMessage> message(entry->Value(nullptr));
  parked.Remove(entry);
  delete entry;
  // The request in hand belongs to a handler that waits; the woken message
  // takes its turn before what the client sent since.
  if (blocked) {
    pending.push_front(std::move(message));
    return;
  }
  // A waiting lock request runs again under its key; a parked open as new.
  InternalRequest(std::move(message), (waitKey & ZnLockManager::kWaitKeyBit) != 0 ? waitKey : 0);
  DrainPending();
}

uint16_t ZnSession::RequestUID(const ZnSMBRequest& current) const {
  // While a tree is rebuilt after a move, restoringUid names its user in place of the request's
  // UID. Zero counts as a set value; only a negative one means that no rebuild is under way.
  return restoringUid >= 0 ? uint16_t(restoringUid) : current.Uid();
}

ZnSMBUser* ZnSession::RequestUser(const ZnSMBRequest& current) const { return users[RequestUID(current)]; }

bool ZnSession::AuthServerChecksPasswords() const {
  return ZnAuthentication::authmethod == ZnAuthentication::kAuthServer;
}

bool ZnSession::AuthServerEncryptsPasswords() const {
  ZnByteBuffer challenge;
  ZnByteBuffer domain;
  bool encrypted = false;
  // False as well when the negotiation gives no answer; the challenge and domain are fetched only
  // because the call returns them together with the flag.
  return PassthruNegotiate(challenge, domain, encrypted) && encrypted;
}

// Ownership passes to the circuit here, so the message must not be used afterwards.
void ZnSession::Send(std::unique_ptr<ZnNetBIOSMessage> message) { circuit.Send(message.release()); }

ZnEventLoopBase& ZnSession::EventLoop() { return circuit.Controller(); }
