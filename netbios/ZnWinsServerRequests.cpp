/*
 * Decides how name queries, registrations and releases are answered. Incoming filters a packet and
 * sends it by opcode to a handler, which looks the name up in the shared table, fills an Answer
 * and sends it through env_. A claim that contests a registered holder is not settled at once:
 * OwnerCheck tells the claimant to wait, has the holder asked and notes the entry's serial under
 * the query's transaction id, and OwnerCheckResult finishes the matter later. Handlers return 0
 * for a packet they leave without an answer and 1 for one they have dealt with.
 */
#include "netbios/ZnWinsServerRequests.h"

#include <algorithm>

#include "config/generated/logevents.h"
#include "netbios/ZnNBTNSDatagram.h"
#include "netbios/ZnWinsServerLimits.h"

namespace {

using Resource = ZnNBTNSDatagramResource;

// Goes by the broadcast bit in the packet's header, not by how the packet arrived.
bool Unicast(const ZnNBTNSDatagram& request) { return request.b() == 0; }

// One question and one additional record, both read whole.
bool HasParts(const ZnNBTNSDatagram& request) {
  // Both the header's counts and the parsed lists are tested, since a count alone does not prove
  // that a record was read. Question and Record below take element 0 unchecked and rely on such a
  // test.
  return request.qdcount() == 1 && request.arcount() == 1 && request.questions().Length() >= 1 &&
         request.additionals().Length() >= 1 && Member(0, request.questions())->NameRead();
}

const ZnNBTNSDatagramQuestion& Question(const ZnNBTNSDatagram& request) { return *Member(0, request.questions()); }
const Resource& Record(const ZnNBTNSDatagram& request) { return *Member(0, request.additionals()); }

// Whole, with an NB record of the given form.
bool NBRequest(const ZnNBTNSDatagram& request, Resource::Form form) {
  return HasParts(request) && Record(request).rrtype() == Resource::kNB && Record(request).RDataForm() == form;
}

// In NetBIOS use, 0x1D belongs to a subnet's master browser and 0x1E to its browser elections, so
// many subnets use the same name at once. Unicast claims to them are granted without being stored.
bool NeverStored(const ZnName& name) { return name.Type() == 0x1D || name.Type() == 0x1E; }

ZnUniString Text(const ZnInetAddr& address) { return address.AsString(false); }

// The answer's header and its one record, still without RDATA.
struct Answer {
  ZnNBTNSDatagram packet;
  Resource record;
  ZnNBTNSDatagram::Resources list;

  // Reads the request's question, so the request must have one. The packet starts as a success
  // with TTL 0; handlers then change only what differs.
  Answer(const ZnNBTNSDatagram& request, uint8_t opcode, bool rd, bool ra) {
    packet.trn_id(request.trn_id());
    packet.response(1);
    packet.opcode(opcode);
    packet.aa(1);
    packet.tc(0);
    packet.rd(rd ? 1 : 0);
    packet.ra(ra ? 1 : 0);
    packet.b(0);
    packet.rcode(0);
    record.name(Question(request).name());
    record.rrclass(Resource::kIN);
    record.rrtype(Resource::kNB);
    record.ttl(0);
  }
  // One NB entry (registration, refresh, release and their results).
  void Single(bool group, uint32_t ont, const ZnInetAddr& address) {
    // Two bytes of flags and four of address.
    record.rdlength(6);
    record.group(group ? 1 : 0);
    record.ont(static_cast<uint8_t>(ont & 7));
    record.address(address.AsUint32());
  }
  // Granted: the claim's own flags and address with the TTL granted.
  void Granted(bool group, uint32_t ont, const ZnInetAddr& address, uint32_t ttl) {
    packet.rcode(ZnWINSRequests::kOK);
    Single(group, ont, address);
    record.ttl(ttl);
  }
  // Refused for the entry that holds the name: its node type and address,
  // the claimed one where it has none.
  void HeldBy(bool group, const ZnWINSEntry& holder, const ZnInetAddr& claimed) {
    packet.rcode(ZnWINSRequests::kActiveError);
    Single(group, holder.nodetype, holder.Addr() != nullptr ? *holder.Addr() : claimed);
  }
  // The name could not be stored.
  void NotStored(bool group, uint32_t ont, const ZnInetAddr& address) {
    packet.rcode(ZnWINSRequests::kServerError);
    Single(group, ont, address);
  }
  // Call this last, once the record and the result code are set: it builds the answer list and
  // takes the header counts from it.
  ZnNBTNSDatagram& Finish() {
    list.Flush();
    list.Insert(record);
    packet.answers(list);
    packet.SetCountsFromLists();
    return packet;
  }
};

// Registrations of every kind are answered with opcode 5 when they came as
// 15: peers read only the ordinary registration answer.
uint8_t RegistrationOpcode(const ZnNBTNSDatagram& request) {
  if (request.opcode() == ZnNBTNSDatagram::kMultiHomedRegistration) return ZnNBTNSDatagram::kRegistration;
  return request.opcode();
}

ZnName NameOf(const ZnNBTNSDatagram& request, bool group) { return ZnName(Question(request).name(), group); }

// A request about a group name this server holds itself that is answered
// here: unicast group claims and releases, which the name register leaves
// unanswered, and unicast queries, which it leaves to the group's list here.
// Broadcasts and unique claims stay the register's.
bool GroupMemberRequest(const ZnNBTNSDatagram& request, const ZnWINSRequests::Env::Own& own) {
  if (!own.group || !Unicast(request)) return false;
  switch (request.opcode()) {
    // A query goes on only if OwnName found that the register leaves it to this server.
    case ZnNBTNSDatagram::kQuery: return own.answered;
    case ZnNBTNSDatagram::kRelease: return true;
    case ZnNBTNSDatagram::kRegistration:
    case ZnNBTNSDatagram::kRefresh:
    case ZnNBTNSDatagram::kRefreshAlt:
    case ZnNBTNSDatagram::kMultiHomedRegistration:
      // The length is tested here because this runs before the handlers have checked the request's
      // parts.
      return request.additionals().Length() >= 1 && Record(request).group() != 0;
    default: return false;
  }
}

bool Listed(const ZnDList<ZnInetAddr>& listed, const ZnInetAddr& address) {
  for (uint32_t i = 0; i < listed.Length(); ++i) {
    if (Member(i, listed)->IsAddressEqual(address)) return true;
  }
  return false;
}

}  // namespace

// Limits a lifetime in seconds to the refresh interval. With refreshMinutes at 10 the limit is
// 600: asking for 0 or 900 gives 600, asking for 300 gives 300.
uint32_t ZnWINSRequests::TTL(uint32_t asked) const {
  const uint32_t most = settings.refreshMinutes * 60;
  return asked == 0 || asked > most ? most : asked;
}

// Stores a copy in place of the first equal entry and gives false when it cannot be stored. True
// does not prove that something changed, since a static entry is left as it is and the claim still
// counts as granted.
bool ZnWINSRequests::AddName(const ZnWINSEntry& entry, const ZnTimeVal& expiry) {
  const ZnInetAddr* main = entry.Addr();
  // A name without a usable main address could not be given out in answers.
  if (main == nullptr || main->AsUint32() == 0) return false;
  ZnWINSEntry copy(entry);
  copy.created = expiry;
  for (auto at : table_.Find(copy)) {
    if (!(at->entry == copy)) continue;
    // A configured name is answered for but never replaced by traffic.
    if (at->entry.IsStatic()) return true;
    // The old entry goes before the size is tested, so a renewal still fits into a full table:
    // with 100000 names held it drops to 99999 and passes.
    table_.Remove(at);
    break;
  }
  if (table_.Size() >= settings.maxEntries) {
    // Logged at the first refusal only, so a flood of new names does not fill the log.
    if (!entryCapReached) Log9011(ZnUniString("names"), ZnUniString::CreateFromUnsigned(settings.maxEntries));
    entryCapReached = true;
    return false;
  }
  table_.Append(copy);
  // The expiry timer may be armed for a later time than this entry's.
  if (!copy.IsStatic()) env_.ExpiryDue(expiry);
  return true;
}

uint32_t ZnWINSRequests::Incoming(const ZnNBTNSDatagram& request, const ZnInetAddr& sender,
                                  const ZnNetworkInterface& iface) {
  // Responses are not requests and malformed packets are not worth an answer, so both are left
  // alone.
  if (request.response() != 0 || !request.IsValid()) return 0;
  Env::Own own;
  if (request.questions().Length() >= 1) own = env_.OwnName(NameOf(request, false), iface);
  // Names this host holds itself are the name register's business, except for the group requests
  // that GroupMemberRequest picks out.
  if (own.held && !GroupMemberRequest(request, own)) return 0;
  switch (request.opcode()) {
    case ZnNBTNSDatagram::kQuery: return Query(request, sender, iface, own.held ? &own : nullptr);
    case ZnNBTNSDatagram::kRegistration:
    case ZnNBTNSDatagram::kRefresh:
    case ZnNBTNSDatagram::kRefreshAlt: return Registration(request, sender);
    case ZnNBTNSDatagram::kRelease: return Release(request, sender);
    case ZnNBTNSDatagram::kMultiHomedRegistration: return MultiHomed(request, sender);
    default: return 0;
  }
}

// Broadcast queries follow the configured behaviour: 0 ignores them, 2 answers whenever the name
// is found, and other values keep silent if the holder is on the asker's subnet. `self` is set
// only when this host is a member of the group asked for.
uint32_t ZnWINSRequests::Query(const ZnNBTNSDatagram& request, const ZnInetAddr& sender,
                               const ZnNetworkInterface& iface, const Env::Own* self) {
  const bool broadcast = !Unicast(request);
  if (broadcast && settings.broadcastQueryBehaviour == 0) return 0;
  if (request.qdcount() != 1 || request.questions().Length() < 1 || !Question(request).NameRead()) return 1;
  const ZnNBTNSDatagramQuestion& question = Question(request);
  if (question.qtype() != ZnNBTNSDatagramQuestion::kNB || question.qclass() != ZnNBTNSDatagramQuestion::kIN) return 0;

  Answer answer(request, ZnNBTNSDatagram::kQuery, true, false);
  ZnStructList<ZnNBTNSDatagramAddress> found;
  const ZnWINSEntry* first = nullptr;
  // This host comes first in the list and is counted even if the table has no entry for the group.
  if (self != nullptr) {
    ZnNBTNSDatagramAddress a;
    a.group(1);
    a.ont(static_cast<uint8_t>(self->ont & 7));
    a.address(self->address.AsUint32());
    found.Insert(a);
  }
  for (auto at : table_.Find(NameOf(request, false))) {
    if (found.Length() >= ZnWinsLimits::kMaxListed) break;
    const ZnWINSEntry& e = at->entry;
    // A unique name learnt only by broadcast is passed over, and an entry without an address has
    // nothing to list.
    if ((!e.group && e.broadcast) || e.Addr() == nullptr) continue;
    // This server is listed once, as itself.
    if (self != nullptr && e.Addr()->AsUint32() == self->address.AsUint32()) continue;
    ZnNBTNSDatagramAddress a;
    a.group(e.group ? 1 : 0);
    a.ont(static_cast<uint8_t>(e.nodetype & 7));
    a.address(e.Addr()->AsUint32());
    found.Insert(a);
    if (first == nullptr) first = &e;
    // A unique name, or a broadcast query, needs just the first usable entry; a unicast query for
    // a group collects the members.
    if (broadcast || !e.group) break;
  }
  if (found.Length() == 0) {
    // Another host may still answer a broadcast, so not knowing the name is reported to unicast
    // askers only.
    if (broadcast) return 0;
    answer.packet.rcode(kNameError);
    answer.record.rrtype(Resource::kNULL);
    answer.record.rdlength(0);
  } else {
    if (broadcast && first != nullptr && settings.broadcastQueryBehaviour != 2) {
      for (uint32_t i = 0; i < first->addresses.Length(); ++i) {
        // A holder on that subnet hears the broadcast and can answer for itself; one matching
        // address is enough.
        if (env_.OnSubnet(iface, *Member(i, first->addresses))) return 0;
      }
    }
    answer.record.addresses(found);
    // Each address takes six bytes. The cap of 10000 gives 60000, which still fits into 16 bits.
    answer.record.rdlength(static_cast<uint16_t>(6 * found.Length()));
  }
  env_.Send(answer.Finish(), sender);
  return 1;
}

// Judges a claim to one address against the first entry of the name. A claim can be granted,
// refused, or passed to OwnerCheck, which sends its own replies; those paths return without
// reaching the send at the end.
uint32_t ZnWINSRequests::Registration(const ZnNBTNSDatagram& request, const ZnInetAddr& sender) {
  if (!NBRequest(request, Resource::Form::nbSingle)) return 1;
  const Resource& record = Record(request);
  const ZnName name = NameOf(request, record.group() != 0);
  const ZnInetAddr a(record.address());
  const uint32_t ont = record.ont();
  const bool broadcast = !Unicast(request);
  const bool rd = request.rd() != 0;
  const uint32_t t = TTL(record.ttl());
  const ZnTimeVal expiry = env_.Now() + ZnTimeVal(t, 0);

  Answer answer(request, RegistrationOpcode(request), true, true);
  // Positive: the request's own flags and address with the TTL granted.
  auto positive = [&] { answer.Granted(name.group, ont, a, t); };
  auto refusal = [&](const ZnWINSEntry& e) { answer.HeldBy(name.group, e, a); };
  auto store = [&](const ZnWINSEntry& e) {
    if (AddName(e, expiry)) {
      positive();
    } else {
      answer.NotStored(name.group, ont, a);
    }
  };
  const ZnWINSEntry fresh(name, a, sender, ont, broadcast);

  if (NeverStored(name)) {
    if (broadcast) return 0;
    positive();
    env_.Send(answer.Finish(), sender);
    return 1;
  }
  const std::vector<ZnWINSEntryTable::Iterator> found = table_.Find(name);
  if (found.empty()) {
    // Under RFC 1002 a broadcast claim with RD set only asks, while one with RD clear takes the
    // name. Only the second kind is recorded.
    if (broadcast && rd) {
      positive();
    } else {
      Log9003(name.PrettiestName(), Text(a));
      store(fresh);
    }
  } else {
    const ZnWINSEntryTable::Iterator at = found.front();
    const ZnWINSEntry& e = at->entry;
    const bool eSourced = e.source.AsUint32() != 0;
    // A broadcast claim over a name learnt by broadcast: RD asks only.
    auto broadcastOver = [&] {
      if (rd) {
        positive();
        return;
      }
      if (e.IsStatic()) {
        positive();
        return;
      }
      // This destroys the entry that `e` refers to, so nothing after it may use `e` or `at`.
      table_.Remove(at);
      ZnWINSEntry replacement(fresh);
      replacement.broadcast = true;
      store(replacement);
    };
    if (!name.group) {
      // A unique claim cannot take over a group name, whoever sends it.
      if (e.group) {
        Log9002(name.PrettiestName(), Text(a));
        refusal(e);
      } else if (e.HasAddress(a)) {
        Log9003(name.PrettiestName(), Text(a));
        // The holder's own broadcast does not demote a name it registered
        // here directly to one that queries pass over.
        ZnWINSEntry renewed(fresh);
        // The flag survives only if both the old entry and this claim are broadcast; a unicast
        // renewal clears it.
        renewed.broadcast = broadcast && e.broadcast;
        // A multi-homed holder renewing one address keeps its others.
        renewed.addresses = e.addresses;
        // The addresses were copied above because AddName removes the old entry before it adds
        // this one.
        store(renewed);
      } else if (!broadcast) {
        // Another host claims the name. A holder with a known source can be asked whether it still
        // uses it; without a source, as for a static name, the claim is refused outright.
        if (eSourced) {
          OwnerCheck(at, request, sender);
          return 1;
        }
        refusal(e);
      } else if (e.broadcast) {
        broadcastOver();
      } else {
        // A broadcast cannot displace a name that was registered here directly.
        refusal(e);
      }
    } else {
      if (e.group) {
        Log9003(name.PrettiestName(), Text(a));
        // Members of a group have entries of their own. AddName replaces only an equal one, so if
        // host A is stored and host B registers, B is added beside it.
        store(fresh);
      } else if (!eSourced) {
        refusal(e);
      } else if (!broadcast) {
        // A group claim over a unique name is a conflict too, so the unique holder is asked first.
        OwnerCheck(at, request, sender);
        return 1;
      } else if (e.broadcast) {
        broadcastOver();
      } else {
        Log9002(name.PrettiestName(), Text(a));
        refusal(e);
      }
    }
  }
  // A granted broadcast claim gets no packet, since silence already means consent on a subnet; a
  // refusal is sent.
  if (answer.packet.rcode() == kOK && broadcast) return 0;
  env_.Send(answer.Finish(), sender);
  return 1;
}

uint32_t ZnWINSRequests::MultiHomed(const ZnNBTNSDatagram& request, const ZnInetAddr& sender) {
  // This kind of claim is accepted by unicast only; a broadcast one is dropped without an answer.
  if (!Unicast(request) || !NBRequest(request, Resource::Form::multiHomed)) return 1;
  const Resource& record = Record(request);
  // Everything below may rely on a first address being there.
  if (record.mh_addresses().Length() == 0) return 1;
  ZnDList<ZnInetAddr> list(4);
  for (uint32_t i = 0; i < record.mh_addresses().Length(); ++i) {
    ZnInetAddr each = *Member(i, record.mh_addresses());
    // The list is meant to hold hosts, so ports are cleared before the addresses are compared and
    // stored.
    each.Port(0);
    list.Insert(each);
  }
  const ZnName name = NameOf(request, record.group() != 0);
  const ZnInetAddr firstOfL = *Member(0, list);
  const uint32_t ont = record.ont();
  const uint32_t t = TTL(record.ttl());
  const ZnTimeVal expiry = env_.Now() + ZnTimeVal(t, 0);

  Answer answer(request, RegistrationOpcode(request), true, true);
  auto positive = [&] { answer.Granted(name.group, ont, firstOfL, t); };
  auto refusal = [&](const ZnWINSEntry& e) { answer.HeldBy(name.group, e, firstOfL); };
  auto store = [&](const ZnDList<ZnInetAddr>& addresses) {
    if (AddName(ZnWINSEntry(name, addresses, sender, ont, false), expiry)) {
      positive();
    } else {
      answer.NotStored(name.group, ont, firstOfL);
    }
  };

  if (NeverStored(name)) {
    positive();
  } else {
    const std::vector<ZnWINSEntryTable::Iterator> found = table_.Find(name);
    if (found.empty()) {
      Log9003(name.PrettiestName(), Text(firstOfL));
      store(list);
    } else {
      const ZnWINSEntryTable::Iterator at = found.front();
      const ZnWINSEntry& e = at->entry;
      const bool eSourced = e.source.AsUint32() != 0;
      bool all = true;
      // True only if the holder already has every claimed address. With A, B and C held, a claim
      // to A and B is a renewal, while one to A and D is not.
      for (uint32_t i = 0; i < list.Length(); ++i) all = all && e.HasAddress(*Member(i, list));
      if (name.group && e.group) {
        Log9003(name.PrettiestName(), Text(firstOfL));
        // Covers a unique claim over a unique name and a group claim over a unique name. Only the
        // first can be a renewal; otherwise the holder is asked, or the claim refused if the entry
        // has no source.
        store(list);
      } else if (name.group || !e.group) {
        if (!name.group && all) {
          Log9003(name.PrettiestName(), Text(firstOfL));
          // Renewing some of its addresses, the holder keeps the rest.
          store(e.addresses);
        } else if (eSourced) {
          // OwnerCheck answers the claimant itself, so the send at the end must be skipped.
          OwnerCheck(at, request, sender);
          return 1;
        } else {
          refusal(e);
        }
      } else {
        Log9002(name.PrettiestName(), Text(firstOfL));
        refusal(e);
      }
    }
  }
  env_.Send(answer.Finish(), sender);
  return 1;
}

// Removes at most one entry, the first that equals the probe. For a group, equality also looks at
// the addresses, so one member's release leaves the entries of the others in place.
uint32_t ZnWINSRequests::Release(const ZnNBTNSDatagram& request, const ZnInetAddr& sender) {
  if (!NBRequest(request, Resource::Form::nbSingle)) return 1;
  const Resource& record = Record(request);
  const ZnName name = NameOf(request, record.group() != 0);
  const ZnInetAddr a(record.address());
  const ZnWINSEntry probe(name, a, ZnInetAddr(), record.ont(), !Unicast(request));

  Answer answer(request, ZnNBTNSDatagram::kRelease, false, false);
  // The answer repeats the request's flags and address; its result code stays at success unless
  // the release is refused below.
  answer.Single(name.group, record.ont(), a);
  bool matched = false;
  for (auto at : table_.Find(name)) {
    if (!(at->entry == probe)) continue;
    matched = true;
    const ZnWINSEntry& e = at->entry;
    ZnInetAddr from(sender);
    // Cleared on a copy, because the answer below still needs the sender's port.
    from.Port(0);
    // Only a holder, or the host that registered the name, gives it up.
    const bool owner = e.HasAddress(a) && (e.HasAddress(from) || e.source.IsAddressEqual(sender));
    if (e.IsStatic() || !owner) {
      answer.packet.rcode(kActiveError);
    } else {
      table_.Remove(at);
    }
    break;
  }
  // Releasing an unknown name counts as success for a unicast sender, as the name is gone either
  // way; a broadcast one gets silence.
  if (!matched && !Unicast(request)) return 0;
  env_.Send(answer.Finish(), sender);
  return 1;
}

// Starts asking the holder and returns without waiting. The claimant gets an interim answer now
// and the final one from OwnerCheckResult.
void ZnWINSRequests::OwnerCheck(ZnWINSEntryTable::Iterator holder, const ZnNBTNSDatagram& request,
                                const ZnInetAddr& sender) {
  // Each waiting check keeps a lookup alive, so their number is bounded.
  if (checks_.size() >= settings.maxOwnerChecks) {
    // Too many holders are being asked at once: the claimant tries again.
    if (!checkCapReached) {
      Log9011(ZnUniString("owner checks in flight"), ZnUniString::CreateFromUnsigned(settings.maxOwnerChecks));
    }
    checkCapReached = true;
    Answer busy(request, RegistrationOpcode(request), true, true);
    busy.packet.rcode(kServerError);
    busy.Single(holder->entry.group, holder->entry.nodetype,
                holder->entry.Addr() != nullptr ? *holder->entry.Addr() : ZnInetAddr());
    env_.Send(busy.Finish(), sender);
    return;
  }
  // A WACK asks the claimant to wait for the final answer; its TTL is the number of seconds to
  // wait.
  Answer wack(request, ZnNBTNSDatagram::kWack, true, true);
  wack.record.rrtype(Resource::kNULL);
  wack.record.ttl(4);
  wack.record.rdlength(2);
  // The two bytes of RDATA echo the flag word of the request's header, from the response bit down
  // to the result code.
  wack.record.wack_r(request.response());
  wack.record.wack_opcode(request.opcode());
  wack.record.wack_aa(request.aa());
  wack.record.wack_tc(request.tc());
  wack.record.wack_rd(request.rd());
  wack.record.wack_ra(request.ra());
  wack.record.wack_b(request.b());
  wack.record.wack_rcode(request.rcode());
  env_.Send(wack.Finish(), sender);
  uint16_t id = 0;
  if (!env_.StartOwnerCheck(holder->entry, request, sender, id)) return;
  // The serial is kept instead of the iterator, because the entry may be removed while the holder
  // is being asked and an iterator would then dangle.
  checks_[id] = holder->serial;
  holder->entry.pending.Insert(id);
}

// Ends an owner check. `held` says whether the holder still claims the name and `listed` holds the
// addresses it gave. The outcome is a merge into one multi-homed entry, a refusal, or a handover
// of the entry to the claimant.
void ZnWINSRequests::OwnerCheckResult(uint16_t id, bool held, const ZnDList<ZnInetAddr>& listed,
                                      const ZnNBTNSDatagram& request, const ZnInetAddr& sender) {
  const auto check = checks_.find(id);
  if (check == checks_.end()) return;
  const uint64_t serial = check->second;
  // Removed before the early returns below, so the slot is free again whatever happens next. An
  // unknown id ends above, so a result is not acted on twice.
  checks_.erase(check);
  ZnWINSEntryTable::Iterator at;
  // The entry expired or was replaced meanwhile: nobody is answered.
  if (!table_.BySerial(serial, at)) return;
  ZnWINSEntry& e = at->entry;
  e.pending.Remove(id);
  // The stored request is tested again before Question and Record are used on it.
  if (!HasParts(request)) return;

  const Resource& record = Record(request);
  const bool multi = request.opcode() == ZnNBTNSDatagram::kMultiHomedRegistration;
  ZnDList<ZnInetAddr> list(4);
  if (multi) {
    for (uint32_t i = 0; i < record.mh_addresses().Length(); ++i) {
      ZnInetAddr each = *Member(i, record.mh_addresses());
      each.Port(0);
      list.Insert(each);
    }
  } else {
    list.Insert(ZnInetAddr(record.address()));
  }
  // A multi-homed claim may carry no address at all, and the line that takes the first one needs
  // it.
  if (list.Empty()) return;
  const ZnName name = NameOf(request, record.group() != 0);
  const ZnInetAddr first = *Member(0, list);
  const uint32_t t = TTL(record.ttl());

  // A holder that names every claimed address as its own is the claimant
  // on another of its subnets: one multi-homed host, not a conflict.
  bool sameHost = !name.group && !e.group;
  // If the holder lists A and B, a claim to B passes and B joins the entry. A claim to B and C
  // fails on C and is treated as a conflict.
  for (uint32_t i = 0; sameHost && i < list.Length(); ++i) sameHost = Listed(listed, *Member(i, list));

  Answer answer(request, RegistrationOpcode(request), true, true);
  if (held && sameHost) {
    Log9003(name.PrettiestName(), Text(first));
    answer.Granted(name.group, record.ont(), first, t);
    for (uint32_t i = 0; i < list.Length(); ++i) {
      // Addresses already present are skipped, so the entry gets no duplicates.
      if (!e.HasAddress(*Member(i, list))) e.addresses.Insert(*Member(i, list));
    }
    // The grant's TTL holds for the whole entry; a later expiry stays.
    const ZnTimeVal until = env_.Now() + ZnTimeVal(t, 0);
    // With 900 stored and the grant ending at 600, the entry keeps 900; with 300 stored it moves
    // up to 600.
    if (e.created < until) {
      e.created = until;
      // Needed after each change of `created`: the old heap record no longer matches, and without
      // a new one the entry would not expire.
      table_.Rescheduled(at);
      env_.ExpiryDue(e.created);
    }
  } else if (held) {
    Log9002(name.PrettiestName(), Text(first));
    answer.HeldBy(name.group, e, first);
  } else {
    Log9003(name.PrettiestName(), Text(first));
    answer.Granted(name.group, record.ont(), first, t);
    // The holder gave up the name or did not answer, so the entry changes hands in place. It keeps
    // its list position and serial, so other checks waiting on it still find it. The group flag
    // may change because the index key does not contain it.
    e.source = sender;
    e.nodetype = record.ont();
    e.group = name.group;
    e.addresses = list;
    e.created = env_.Now() + ZnTimeVal(t, 0);
    table_.Rescheduled(at);
    env_.ExpiryDue(e.created);
  }
  env_.Send(answer.Finish(), sender);
}
