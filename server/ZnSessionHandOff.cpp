// A session's state as it travels to an engine forked ahead, and the session
// rebuilt from it there: the negotiated values, the users by UID and the
// trees by TID. A session moves only while nothing of it runs or waits, and
// before it opened any file, so nothing else belongs to it yet.

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "server/ZnEngineHandOff.h"
#include "server/ZnSession.h"
#include "server/ZnShareProvider.h"
#include "server/ZnTreeConnect.h"
#include "shares/ZnLockManager.h"
#include "smb/ZnConnectionTree.h"

namespace {

// Changes whenever the layout below does; both ends are the same program.
constexpr uint32_t kSessionMagic = 0x514C4E31;

// RestoreMachine reads these fields back by position, so order and widths must agree in both. All
// of them are written whatever the known flags say, which keeps the length of the layout
// independent of them.
void SaveMachine(ZnEngineHandOff::Writer& out, const ZnMachine& machine) {
  out.U32(machine.Known());
  out.String(machine.TrimmedName());
  out.U8(machine.Type());
  out.U32(machine.Address().AsUint32());
  out.U32(machine.Address().GetPort());
}

// Reads every field before applying any, so the reader stands at the next item even when the name
// or address is unknown. The machine is made with new and passes to the caller.
ZnMachine* RestoreMachine(ZnEngineHandOff::Reader& in) {
  auto* machine = new ZnMachine;
  const uint32_t known = in.U32();
  const ZnUniString name = in.String();
  const auto type = ZnMachine::nameType(in.U8());
  in_addr raw{};
  raw.s_addr = htonl(in.U32());
  ZnInetAddr address(&raw);
  address.Port(in.U32());
  // Only a part whose flag was set is applied; otherwise an unknown name or address would count as
  // known here.
  if ((known & ZnMachine::kNameKnown) != 0) machine->Name(name, type);
  if ((known & ZnMachine::kAddressKnown) != 0) machine->Name(address);
  return machine;
}

const char* ServiceOf(ZnConnectionTree::TreeType type) {
  switch (type) {
    case ZnConnectionTree::UnixTree: return "A:";
    case ZnConnectionTree::PrintTree: return "LPT1:";
    case ZnConnectionTree::IPCTree: return "IPC";
  }
  // The type is cast from a number in the stream and may match no case; this is the SMB service
  // name that accepts a device of any type.
  return "?????";
}

}  // namespace

// Each condition stands for work that Save does not write: waiting or parked requests, a child
// with its watch and time-out, a passthrough logon under way. Their callbacks and pointers would
// mean nothing in another process, so one of them is enough to keep the session here.
bool ZnSession::CanMove() const {
  return !ending && blocked == 0 && pending.empty() && parked.Length() == 0 && childWatch == nullptr &&
         childTimeout == nullptr && childRunning == 0 && passthruPending == 0;
}

// The stream carries no field names, so Restore must read the same fields in the same order and
// widths. A field added here needs its counterpart there and a new kSessionMagic.
void ZnSession::Save(ZnEngineHandOff::Writer& out) const {
  out.U32(kSessionMagic);
  SaveMachine(out, *client);
  SaveMachine(out, *server);
  out.U8(values.securityMode);
  out.U16(values.maxTransmit);
  out.U16(values.maxMultiplex);
  out.U16(values.maxVirtualCircuits);
  out.U32(values.maxBuffer);
  out.U16(values.clientBufferSize);
  out.U32(values.maxRawSize);
  out.U8(values.rawMode);
  out.U32(values.sessionKey);
  out.String(values.domain);
  out.Buffer(values.challenge);
  out.String(values.nativeLanMan);
  out.String(values.nativeOS);
  for (uint32_t flag : {values.unicode, values.ntSMBs, values.failToGuest, values.msrpc, values.unixExtensions,
                        values.unixExtensionsAtSetup, values.ipInClientName})
    out.U32(flag);
  out.U32(uint32_t(timeZone.Minutes()));
  out.U32(uint32_t(dialect));
  for (uint32_t field : {established, negotiated, ntStatus, unixExtensions, codeSet, unicode, unicodePasswords})
    out.U32(field);
  out.U64(requestNumber);
  out.U8(loggedOn ? 1 : 0);
  out.U16(highestUID);
  out.U16(lastCreatedUID);
  // The count has to precede the records, and the table has gaps, so the UIDs in use are gathered
  // first: users at 1 and 3 give a count of 2 and then two records, each led by its UID.
  std::vector<uint16_t> uids;
  for (unsigned int uid = 0; uid < users.Size(); ++uid)
    if (users[uid] != nullptr) uids.push_back(uint16_t(uid));
  out.U32(uint32_t(uids.size()));
  for (uint16_t uid : uids) {
    const ZnSMBUser& user = *users[uid];
    out.U16(uid);
    out.String(user.Name());
    out.U8(user.IsAuthenticated() ? 1 : 0);
    out.String(user.AccountName());
  }
  // In TID order, so that each takes its own TID back whatever came first.
  std::vector<std::pair<uint16_t, const ZnConnectionTree*>> connected;
  // The cast only satisfies the iterator, which wants a table that is not const; the loop just
  // copies keys and pointers.
  ZnDictionaryIterator<TreeAssoc> it(const_cast<TreeTable&>(trees));
  while (it++) connected.emplace_back(it.Current()->Key(), it.Current()->Value());
  std::sort(connected.begin(), connected.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out.U32(uint32_t(connected.size()));
  for (const auto& [tid, tree] : connected) {
    out.U16(tid);
    out.String(tree->FullShareName());
    out.U32(tree->Type());
  }
}

// Returns null on a wrong magic, a failed read, a dialect out of range, a UID that comes twice or
// too many trees; the unique_ptr then frees the half-built session. On success the caller owns the
// result.
ZnSession* ZnSession::Restore(ZnEngineHandOff::Reader& in, ZnNetBIOSCircuit& circuit) {
  if (in.U32() != kSessionMagic || !in.Ok()) return nullptr;
  const ZnMachine* client = RestoreMachine(in);
  const ZnMachine* server = RestoreMachine(in);
  auto session = std::make_unique<ZnSession>(client, server, circuit);
  Values& v = session->values;
  v.securityMode = in.U8();
  v.maxTransmit = in.U16();
  v.maxMultiplex = in.U16();
  v.maxVirtualCircuits = in.U16();
  v.maxBuffer = in.U32();
  v.clientBufferSize = in.U16();
  v.maxRawSize = in.U32();
  v.rawMode = in.U8();
  v.sessionKey = in.U32();
  v.domain = in.String();
  v.challenge = in.Buffer();
  v.nativeLanMan = in.String();
  v.nativeOS = in.String();
  for (uint32_t* flag : {&v.unicode, &v.ntSMBs, &v.failToGuest, &v.msrpc, &v.unixExtensions,
                         &v.unixExtensionsAtSetup, &v.ipInClientName})
    *flag = in.U32();
  // The minutes travel as an unsigned number and the cast to int32_t brings the sign back: -60 is
  // sent as 0xFFFFFFC4 and is -60 again here.
  session->timeZone.UserOverRide(int32_t(in.U32()));
  session->dialect = SMB_DIALECTTYPE(in.U32());
  for (uint32_t* field : {&session->established, &session->negotiated, &session->ntStatus, &session->unixExtensions,
                          &session->codeSet, &session->unicode, &session->unicodePasswords})
    *field = in.U32();
  session->requestNumber = in.U64();
  session->loggedOn = in.U8() != 0;
  session->highestUID = in.U16();
  session->lastCreatedUID = in.U16();
  // The cast to the dialect type accepts any number, so the range is checked before users and
  // trees are built on these values.
  if (!in.Ok() || uint32_t(session->dialect) > uint32_t(SMB_DialectNone)) return nullptr;

  const uint32_t userCount = in.U32();
  for (uint32_t i = 0; i < userCount && in.Ok(); ++i) {
    const uint16_t uid = in.U16();
    const ZnUniString unixName = in.String();
    const bool authenticated = in.U8() != 0;
    const ZnUniString account = in.String();
    // A second record for a UID would displace the user already set there, so it ends the restore.
    if (!in.Ok() || session->users[uid] != nullptr) return nullptr;
    auto* user = new ZnSMBUser(unixName, authenticated, account);
    // Group membership is not in the stream; it is filled in again in this process.
    if (user->IsValid()) user->PopulateGroups();
    session->users.Set(uid, user);
  }

  const uint32_t treeCount = in.U32();
  // TIDs have 16 bits, so a larger count cannot come from a real session.
  if (!in.Ok() || treeCount > 0xFFFF) return nullptr;
  // Each tree is connected again as it was: under its TID, for one of the
  // session's users, and without its on-connect script, which ran once.
  const uint16_t connecting =
      session->users[session->lastCreatedUID] != nullptr ? session->lastCreatedUID : [&session]() {
        // The last created UID may be gone by now. The lowest one in use then stands in: with 7
        // gone and users 2 and 5 left, the trees are connected for 2.
        for (unsigned int uid = 0; uid < session->users.Size(); ++uid)
          if (session->users[uid] != nullptr) return uint16_t(uid);
        return uint16_t(0);
      }();
  for (uint32_t i = 0; i < treeCount && in.Ok(); ++i) {
    const uint16_t tid = in.U16();
    const ZnUniString share = in.String();
    const auto type = ZnConnectionTree::TreeType(in.U32());
    if (!in.Ok()) return nullptr;
    ZnUniString service(ServiceOf(type));
    unsigned short made = 0xFFFF;
    // Both values apply to this one Connect and go back to -1 after it, so that a later connect by
    // the client is not taken for a restored one.
    session->SetRestoringTid(tid);
    session->restoringUid = connecting;
    ZnTreeConnect::Connect(*session, ZnShareProviders::Process(), share, ZnByteBuffer(), service, made);
    session->SetRestoringTid(-1);
    session->restoringUid = -1;
  }
  // The loop also ends when a read fails, so reaching this point does not yet mean that the stream
  // was whole.
  if (!in.Ok()) return nullptr;
  return session.release();
}

void ZnSession::MovedAway() {
  moved = true;
  // Its passthrough connection, if any, is not carried over: a further
  // logon on the connection finds no authentication server's challenge.
  passthru.reset();
}
