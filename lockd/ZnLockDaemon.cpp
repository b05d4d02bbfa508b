/*
 * Keeps the shared table of opens, share modes, oplocks, byte-range locks and directory watches
 * for the session processes of one host. Receive decodes a datagram, Dispatch replays the stored
 * answer for a repeated request or lets Handle pick the method that changes the tables and calls
 * Answer. Clients hold sessions, sessions hold opens, and an open is also linked into its file, so
 * counts, links and indexes must change together. Nothing blocks: a parked open or queued lock
 * gets a later notice. Timeouts depend on calls to Tick, watch events on calls to NotifyReady.
 */
#include "lockd/ZnLockDaemon.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "foundation/ZnOStream.h"
#include "lockd/ZnLockFileId.h"
#include "lockd/ZnLockdLog.h"
#include "system/ZnInetAddr.h"

namespace {

// Reports of dropped datagrams and full tables come at most this often.
const uint64_t kReportIntervalMs = 60000;

// A view into the request's own bytes, valid only while they are; names that are kept are copied
// with assign.
std::string_view Bytes(const ZnLockText& text) {
  return std::string_view(reinterpret_cast<const char*>(text.data), text.bytes);
}

// Whether a request's ranges and others would meet as locks.
bool Overlaps(const std::vector<ZnLockWaitRange>& ranges, const ZnLockWaitRange* others, size_t count) {
  // Compares each range with each other one, looking at bytes alone: process ids and shared or
  // exclusive mode are left to the caller.
  for (const ZnLockWaitRange& r : ranges) {
    for (size_t i = 0; i < count; ++i) {
      if (ZnLockRangeSet::Overlap(r.offset, r.length, others[i].offset, others[i].length)) return true;
    }
  }
  return false;
}

// Whether one of the ranges holds every byte of the other range.
bool Covers(const std::vector<ZnLockWaitRange>& ranges, const ZnLockWaitRange& other) {
  // Works with length - 1 and differences so that no end offset is computed that could overflow.
  // Range 100 length 50 against 120 length 30: 20 <= 49 and 29 <= 49 - 20, so it is covered; with
  // length 31, 30 <= 29 fails. Two ranges that cover the other only together do not count.
  if (other.length == 0) return false;
  for (const ZnLockWaitRange& r : ranges) {
    if (r.length != 0 && r.offset <= other.offset && other.offset - r.offset <= r.length - 1 &&
        other.length - 1 <= r.length - 1 - (other.offset - r.offset)) {
      return true;
    }
  }
  return false;
}

// FNV-1a: tells a request sent again from a new one of the same sequence.
uint32_t HashBytes(const unsigned char* data, uint32_t length) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < length; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

ZnUniString AddressText(uint32_t address, uint16_t port) {
  ZnInetAddr inet(address);
  inet.Port(port);
  return inet.AsString(true);
}

}  // namespace

ZnLockDaemon::ZnLockDaemon(const ZnLockdSettings& settings, ZnLockdOutput& output)
    : settings_(settings), output_(output) {}

// ---------------------------------------------------------------- lookups

uint32_t ZnLockDaemon::FindClient(uint32_t address, uint16_t port) const {
  // The hash only narrows the search; the comparison of address and port decides, as different
  // pairs can share a hash. The other Find methods work the same way.
  return clientIndex_.Find(ZnLockdIndex::Hash(address, port),
                           [&](uint32_t c) { return clients_[c].address == address && clients_[c].port == port; });
}

// A new client has no sessions, a state CheckInvariants rejects, so the caller must add a session
// or call MaybeFreeClient. Slots are reused, hence each field is set anew; lastLength 0 says that
// no answer is stored for repeats.
uint32_t ZnLockDaemon::EnsureClient(uint32_t address, uint16_t port, uint64_t now) {
  uint32_t c = FindClient(address, port);
  if (c != kNone) return c;
  c = clients_.Allocate(settings_.maxClients);
  if (c == kNone) {
    NoteFull("session processes", now);
    return kNone;
  }
  Client& client = clients_[c];
  client.address = address;
  client.port = port;
  client.lastHeard = now;
  client.lastPing = now;
  client.missed = 0;
  client.sessions = 0;
  client.lastLength = 0;
  clientIndex_.Insert(ZnLockdIndex::Hash(address, port), c);
  return c;
}

// Session keys are told apart per client, so two processes may use the same key.
uint32_t ZnLockDaemon::FindSession(uint32_t client, uint32_t key) const {
  return sessionIndex_.Find(ZnLockdIndex::Hash(client, key),
                            [&](uint32_t s) { return sessions_[s].client == client && sessions_[s].key == key; });
}

// The new session counts in its client and keeps that record alive. It stays until EndSession,
// even when its last open is closed.
uint32_t ZnLockDaemon::EnsureSession(uint32_t client, uint32_t key) {
  uint32_t s = FindSession(client, key);
  if (s != kNone) return s;
  s = sessions_.Allocate(settings_.maxSessions);
  if (s == kNone) {
    NoteFull("sessions", now_);
    return kNone;
  }
  Session& session = sessions_[s];
  session.client = client;
  session.key = key;
  session.opens = kNone;
  sessionIndex_.Insert(ZnLockdIndex::Hash(client, key), s);
  ++clients_[client].sessions;
  return s;
}

// A folded inode number may stand for several files, so the name has to match too. For other
// numbers device and inode decide and the name is ignored.
uint32_t ZnLockDaemon::FindFile(uint32_t device, uint32_t inode, std::string_view name) const {
  bool folded = ZnLockFileId::IsFolded(inode);
  return fileIndex_.Find(ZnLockdIndex::Hash(device, inode), [&](uint32_t f) {
    const File& file = files_[f];
    return file.device == device && file.inode == inode && (!folded || file.name == name);
  });
}

// A new record has neither opens nor waiters, so the caller must add an open or call
// MaybeFreeFile, or the record would stay behind unused.
uint32_t ZnLockDaemon::EnsureFile(uint32_t device, uint32_t inode, std::string_view name) {
  uint32_t f = FindFile(device, inode, name);
  if (f != kNone) return f;
  f = files_.Allocate(settings_.maxFiles);
  if (f == kNone) {
    NoteFull("files", now_);
    return kNone;
  }
  File& file = files_[f];
  file.device = device;
  file.inode = inode;
  file.name.clear();
  if (ZnLockFileId::IsFolded(inode)) {
    // Stored only for folded numbers, where FindFile compares it. Its bytes count in nameBytes_
    // until DropName takes them off again.
    file.name.assign(name);
    nameBytes_ += static_cast<uint32_t>(file.name.size());
  }
  file.opens = kNone;
  file.openCount = 0;
  file.waiters = 0;
  file.breaking = 0;
  file.locks.Clear();
  file.queueHead = file.queueTail = kNone;
  fileIndex_.Insert(ZnLockdIndex::Hash(device, inode), f);
  return f;
}

uint32_t ZnLockDaemon::FindOpen(uint32_t client, uint32_t descriptor) const {
  return openIndex_.Find(ZnLockdIndex::Hash(client, descriptor),
                         [&](uint32_t o) { return opens_[o].client == client && opens_[o].descriptor == descriptor; });
}

// Finds the open by descriptor, then demands the same session, device and inode. A descriptor
// number the process has since reused for another file therefore gives kNone instead of the old
// file's open.
uint32_t ZnLockDaemon::MatchingOpen(const Request& req, uint32_t client) const {
  if (client == kNone) return kNone;
  uint32_t o = FindOpen(client, req.descriptor);
  if (o == kNone) return kNone;
  const Open& open = opens_[o];
  if (sessions_[open.session].key != req.session || open.device != req.device || open.inode != req.inode) {
    return kNone;
  }
  return o;
}

// The caller must have removed any open under the same client and descriptor, because the index is
// keyed by that pair. The new record goes to the head of both the file's and the session's list,
// so both run from newest to oldest.
uint32_t ZnLockDaemon::AddOpen(uint32_t client, uint32_t session, uint32_t file, const Request& req,
                               ZnLockShareMode mode) {
  uint32_t o = opens_.Allocate(settings_.maxOpens);
  if (o == kNone) {
    NoteFull("opens", now_);
    return kNone;
  }
  Open& open = opens_[o];
  open.client = client;
  open.session = session;
  open.file = file;
  open.descriptor = req.descriptor;
  open.device = req.device;
  open.inode = req.inode;
  // Just an Open request supplies a tid and a name here. Opens recorded by AdoptOpen have tid 0
  // and an empty name, which DoChangeNotify and the path search in DoInUse pass over.
  open.tid = req.type == ZnLockPacket::Open ? req.tid : 0;
  open.mode = mode;
  open.oplock = 0;
  open.breaking = false;
  open.notify = false;
  open.breakDue = 0;
  open.lockWaits = 0;
  open.name.clear();
  if (req.type == ZnLockPacket::Open) {
    open.name.assign(Bytes(req.filename));
    nameBytes_ += static_cast<uint32_t>(open.name.size());
  }
  File& f = files_[file];
  // The new open becomes the file's list head: it points to the old head, which gets its back link
  // before the head is replaced.
  open.filePrev = kNone;
  open.fileNext = f.opens;
  if (f.opens != kNone) opens_[f.opens].filePrev = o;
  f.opens = o;
  ++f.openCount;
  Session& s = sessions_[session];
  open.sessionPrev = kNone;
  open.sessionNext = s.opens;
  if (s.opens != kNone) opens_[s.opens].sessionPrev = o;
  s.opens = o;
  openIndex_.Insert(ZnLockdIndex::Hash(client, req.descriptor), o);
  return o;
}

// Lets a lock request proceed on a descriptor with no matching record. The open it creates claims
// no data access and denies nothing, so that it carries locks without taking part in share-mode
// refusals of its own.
uint32_t ZnLockDaemon::AdoptOpen(const Request& req, uint32_t client) {
  uint32_t o = MatchingOpen(req, client);
  if (o != kNone) return o;
  // Whatever the process had under this descriptor is gone.
  uint32_t stale = FindOpen(client, req.descriptor);
  if (stale != kNone) RemoveOpen(stale);
  uint32_t s = EnsureSession(client, req.session);
  if (s == kNone) return kNone;
  uint32_t f = EnsureFile(req.device, req.inode, std::string_view());
  if (f == kNone) return kNone;
  ZnLockShareMode none;
  none.access = ZnLockShareMode::NoData;
  none.deny = ZnLockShareMode::DenyNone;
  none.dataAccess = false;
  o = AddOpen(client, s, f, req, none);
  // EnsureFile may just have created the record; with no open to hold it, it has to go again.
  if (o == kNone) MaybeFreeFile(f);
  return o;
}

// ---------------------------------------------------------------- removal

void ZnLockDaemon::RemoveOpen(uint32_t o) {
  // The order matters: locks and lock waits go first, while the open still leads to its file, then
  // the watch and the oplock, then the list links and the index entry, and last the slot. The
  // index hash needs the client and descriptor, so it is erased before the slot is freed.
  Open& open = opens_[o];
  File& file = files_[open.file];
  uint32_t f = open.file;
  // The set returns how many ranges it dropped, which keeps the daemon-wide total in step with the
  // files.
  const uint32_t freed = file.locks.RemoveOpen(o);
  locks_ -= freed;
  bool dropped = false;
  // FreeLockWaiter lowers lockWaits, so the scan of the table ends as soon as the last wait of
  // this open is gone, and never starts when there is none.
  for (uint32_t w = 0; open.lockWaits != 0 && w < lockWaiters_.Capacity(); ++w) {
    if (!lockWaiters_[w].live || lockWaiters_[w].open != o) continue;
    // Read before FreeLockWaiter clears the flag. An ungranted waiter held a place in the queue
    // that may have blocked later ones; the locks of a granted one were already counted in freed.
    dropped = dropped || !lockWaiters_[w].granted;
    FreeLockWaiter(w);
  }
  // What it held or kept its place for may go to those behind it.
  if (freed != 0 || dropped) GrantWaiters(f, nullptr, 0);
  // The registration is kept under the slot number, which another open may get once this one is
  // freed.
  if (open.notify) notify_.Unregister(o);
  open.notify = false;
  // Remembered because the flag is cleared here while waking has to wait until the open is
  // unlinked. The entry in breaking_ stays; Tick drops it when it finds the open no longer
  // breaking.
  bool wasBreaking = open.breaking;
  if (open.breaking) --file.breaking;
  open.breaking = false;
  open.oplock = 0;

  if (open.filePrev != kNone) {
    opens_[open.filePrev].fileNext = open.fileNext;
  } else {
    file.opens = open.fileNext;
  }
  if (open.fileNext != kNone) opens_[open.fileNext].filePrev = open.filePrev;
  --file.openCount;

  Session& session = sessions_[open.session];
  if (open.sessionPrev != kNone) {
    opens_[open.sessionPrev].sessionNext = open.sessionNext;
  } else {
    session.opens = open.sessionNext;
  }
  if (open.sessionNext != kNone) opens_[open.sessionNext].sessionPrev = open.sessionPrev;

  openIndex_.Erase(ZnLockdIndex::Hash(open.client, open.descriptor), o);
  DropName(open.name);
  opens_.Free(o);
  // Wake may free the file with its last waiter; the MaybeFreeFile call after it then stops at the
  // live test.
  if (wasBreaking && file.breaking == 0) Wake(f);
  MaybeFreeFile(f);
}

// Opens go first, while the session record is still there: removing one can wake parked opens, and
// Wake reads the session's key. Then the session's own parked opens are dropped so that no later
// notice refers to a freed slot, and last the record itself, perhaps along with its client.
void ZnLockDaemon::EndSession(uint32_t s) {
  while (sessions_[s].opens != kNone) RemoveOpen(sessions_[s].opens);
  for (size_t i = 0; i < waiters_.size();) {
    if (waiters_[i].session != s) {
      ++i;
      continue;
    }
    uint32_t f = waiters_[i].file;
    waiters_.erase(waiters_.begin() + static_cast<long>(i));
    // A parked open keeps its file record alive, so the count falls and the file may be freed
    // here.
    --files_[f].waiters;
    MaybeFreeFile(f);
  }
  Session& session = sessions_[s];
  uint32_t c = session.client;
  sessionIndex_.Erase(ZnLockdIndex::Hash(c, session.key), s);
  sessions_.Free(s);
  --clients_[c].sessions;
  MaybeFreeClient(c);
}

// Ends each session of the client, which gives back its opens, locks and oplocks and serves those
// waiting for them. The log line comes first, while the address and session count can still be
// read.
void ZnLockDaemon::ExpireClient(uint32_t c) {
  const Client& client = clients_[c];
  Log9520(AddressText(client.address, client.port), client.sessions);
  // Ending the last session frees the client record as well.
  for (uint32_t s = 0; s < sessions_.Capacity() && clients_[c].live; ++s) {
    if (sessions_[s].live && sessions_[s].client == c) EndSession(s);
  }
  if (clients_[c].live) MaybeFreeClient(c);
}

// Does nothing while an open or a parked open needs the file, or when the record is already free,
// so callers may call it more than once. The index entry goes first because its hash is built from
// the record's fields.
void ZnLockDaemon::MaybeFreeFile(uint32_t f) {
  File& file = files_[f];
  if (!file.live || file.openCount != 0 || file.waiters != 0) return;
  fileIndex_.Erase(ZnLockdIndex::Hash(file.device, file.inode), f);
  file.locks.Clear();
  DropName(file.name);
  files_.Free(f);
}

void ZnLockDaemon::DropName(std::string& name) {
  // Taken off before the string is emptied, as the size is lost afterwards.
  nameBytes_ -= static_cast<uint32_t>(name.size());
  // Names of ordinary length keep their storage for the slot's next use.
  if (name.capacity() > 256) {
    // clear() would keep the large buffer in the slot; swapping with an empty string gives it
    // back.
    std::string().swap(name);
  } else {
    name.clear();
  }
}

// A client lasts as long as it has sessions. Its stored answer goes with it, so a repeat of the
// request that ended the last session is handled anew.
void ZnLockDaemon::MaybeFreeClient(uint32_t c) {
  Client& client = clients_[c];
  if (!client.live || client.sessions != 0) return;
  clientIndex_.Erase(ZnLockdIndex::Hash(client.address, client.port), c);
  clients_.Free(c);
}

// ---------------------------------------------------------------- oplocks

void ZnLockDaemon::Break(uint32_t o, uint64_t now) {
  // Sends one notice per break: an open without an oplock or already breaking is left alone. The
  // oplock stays set until ReleaseOplock, so opens that arrive meanwhile still see it and park.
  // Tick enforces breakDue if the holder does not reply.
  Open& open = opens_[o];
  if (open.breaking || open.oplock == 0) return;
  open.breaking = true;
  open.breakDue = now + settings_.breakTimeoutMs;
  ++files_[open.file].breaking;
  breaking_.push_back(o);
  ZnLockResponseFields notice;
  notice.type = ZnLockPacket::OplockBreak;
  notice.sequence = ++noticeSequence_;
  notice.device = open.device;
  notice.inode = open.inode;
  notice.descriptor = open.descriptor;
  notice.session = sessions_[open.session].key;
  SendResponse(notice, open.client);
}

// Reached from the holder's release, whether or not a break was asked for, and from Tick on
// timeout. Parked opens are woken only when the file has no break left to wait for.
void ZnLockDaemon::ReleaseOplock(uint32_t o) {
  Open& open = opens_[o];
  open.oplock = 0;
  if (!open.breaking) return;
  open.breaking = false;
  File& file = files_[open.file];
  if (--file.breaking == 0) Wake(open.file);
}

// A repeated request with the same client, session, key and file keeps its one entry, so the
// file's waiter count is not raised twice. False means the table is full, and DoOpen then refuses
// the open.
bool ZnLockDaemon::Park(uint32_t client, uint32_t session, uint32_t file, uint32_t key) {
  for (const Waiter& w : waiters_) {
    if (w.client == client && w.session == session && w.key == key && w.file == file) return true;
  }
  if (waiters_.size() >= settings_.maxWaiters) {
    NoteFull("waiting opens", now_);
    return false;
  }
  waiters_.push_back(Waiter{client, session, file, key});
  ++files_[file].waiters;
  return true;
}

// Every open waiting on the file may try again.
void ZnLockDaemon::Wake(uint32_t f) {
  for (size_t i = 0; i < waiters_.size();) {
    if (waiters_[i].file != f) {
      ++i;
      continue;
    }
    // Copied, because erase shifts the later entries into its place. The index is not advanced for
    // the same reason.
    Waiter w = waiters_[i];
    waiters_.erase(waiters_.begin() + static_cast<long>(i));
    --files_[f].waiters;
    ZnLockResponseFields notice;
    notice.type = ZnLockPacket::Wakeup;
    notice.sequence = ++noticeSequence_;
    // No open is granted here: the notice returns the key, and the process has to send its open
    // again. That request goes through the oplock and share-mode checks from the start.
    notice.value = w.key;
    notice.session = sessions_[w.session].key;
    SendResponse(notice, w.client);
  }
  // Waiters may have been all that held the record; EnsureFile makes a new one when a woken
  // process asks again.
  MaybeFreeFile(f);
}

// ---------------------------------------------------------------- sending

void ZnLockDaemon::SendResponse(const ZnLockResponseFields& fields, uint32_t client) {
  // out_ is shared by all messages, so each one has to be sent before the next is written.
  uint32_t n = ZnLockWriteFields(fields, out_);
  output_.Send(out_, n, clients_[client].address, clients_[client].port);
}

// Replies to the address Dispatch noted, not to a client record, since a process without one gets
// answers too.
void ZnLockDaemon::Answer(const Request& req, uint32_t result, uint32_t value, uint32_t oplock) {
  ZnLockResponseFields fields;
  fields.type = req.type;
  fields.sequence = req.sequence;
  fields.result = result;
  fields.value = value;
  fields.oplock = oplock;
  fields.version = kLockProtocolVersion;
  fields.daemonpid = settings_.daemonPid;
  uint32_t n = ZnLockWriteFields(fields, out_);
  // The copy is what Dispatch stores for repeats. A longer answer leaves answerLength_ at 0, and a
  // repeat of that request is then handled again.
  if (n <= kAnswerCache) {
    std::memcpy(answer_, out_, n);
    answerLength_ = n;
  }
  output_.Send(out_, n, address_, port_);
}

void ZnLockDaemon::SendPing(uint32_t c) {
  ZnLockRequestView ping;
  ping.type = ZnLockPacket::Status;
  ping.sequence = ++noticeSequence_;
  ping.version = kLockProtocolVersion;
  // Asks for a reply. The reply carries 0, which Handle does not answer, so the two sides do not
  // keep replying to each other.
  ping.answer = 1;
  uint32_t n = ZnLockWriteFields(ping, out_);
  output_.Send(out_, n, clients_[c].address, clients_[c].port);
}

void ZnLockDaemon::PingAll() {
  // Not counted as missed: a live process answers in its own time.
  for (uint32_t c = 0; c < clients_.Capacity(); ++c) {
    if (clients_[c].live) SendPing(c);
  }
}

// ---------------------------------------------------------------- requests

void ZnLockDaemon::Receive(const unsigned char* data, uint32_t length, uint32_t address, uint16_t port, uint64_t now) {
  // Kept for the methods that take no time argument, such as EnsureSession and LockingOpen, when
  // they report a full table.
  now_ = now;
  // Only processes on this host may talk to the daemon.
  if ((address >> 24) != 127) {
    // The sender gets no answer; the datagram is only counted and now and then logged.
    NoteDropped(address, now);
    return;
  }
  Request req;
  const unsigned char* cursor = data;
  uint32_t remaining = length;
  if (length == 0 || !ZnLockReadFields(req, cursor, remaining)) {
    NoteDropped(address, now);
    return;
  }
  // The hash covers the whole datagram, not just the fields that were read.
  Dispatch(req, HashBytes(data, length), address, port, now);
}

void ZnLockDaemon::Dispatch(const Request& req, uint32_t hash, uint32_t address, uint16_t port, uint64_t now) {
  // Answer sends to this pair, so it is set before anything is handled.
  address_ = address;
  port_ = port;
  uint32_t c = FindClient(address, port);
  // Status requests and pings change nothing and are answered afresh.
  const bool cached = req.type != ZnLockPacket::Status && req.type != ZnLockPacket::ProcessEnded;
  if (c != kNone) {
    Client& client = clients_[c];
    // Any readable request proves the process alive, a ping reply included, and starts the count
    // of missed pings over.
    client.lastHeard = now;
    client.missed = 0;
    // Only the latest cacheable request is remembered, and both sequence and hash must match.
    // Without this a resent unlock would be carried out twice and answered NotHeld although the
    // first one had succeeded.
    if (cached && client.lastLength != 0 && client.lastSequence == req.sequence && client.lastHash == hash) {
      // Sent again: the answer was lost or slow, the request was handled.
      ++repeats_;
      output_.Send(client.lastAnswer, client.lastLength, address, port);
      return;
    }
  }
  // Cleared so that a request which sends no answer cannot leave the previous one to be stored.
  answerLength_ = 0;
  Handle(req, c, now);
  if (!cached) return;
  // Looked up again: handling may have created the client with its first open or freed it with its
  // last session, which makes the earlier index useless.
  c = FindClient(address, port);
  if (c == kNone) return;
  Client& client = clients_[c];
  client.lastSequence = req.sequence;
  client.lastHash = hash;
  client.lastLength = answerLength_;
  if (answerLength_ != 0) std::memcpy(client.lastAnswer, answer_, answerLength_);
}

// The client may be kNone for a process not yet known. Open, Lock and LockWait create the record;
// the other requests work without one or report that nothing was found.
void ZnLockDaemon::Handle(const Request& req, uint32_t c, uint64_t now) {
  switch (req.type) {
    case ZnLockPacket::Status:
      // A request with answer 0 is a process's reply to our ping.
      if (req.answer != 0) Answer(req, ZnLockResultCode::Granted);
      return;
    case ZnLockPacket::Open: DoOpen(req, c, now); return;
    case ZnLockPacket::Lock: DoLock(req, c); return;
    case ZnLockPacket::Unlock: DoUnlock(req, c); return;
    case ZnLockPacket::EndSession: {
      // Ending an unknown session is granted as well, since the state asked for already holds.
      uint32_t s = c == kNone ? kNone : FindSession(c, req.session);
      if (s != kNone) EndSession(s);
      Answer(req, ZnLockResultCode::Granted);
      return;
    }
    case ZnLockPacket::FileName: Answer(req, ZnLockResultCode::Granted); return;
    case ZnLockPacket::Close: DoClose(req, c); return;
    case ZnLockPacket::ReleaseOplock: DoRelease(req, c); return;
    case ZnLockPacket::AttemptAccess: DoAttemptAccess(req, c); return;
    case ZnLockPacket::IsOpen: DoIsOpen(req, c); return;
    case ZnLockPacket::ChangeNotify: DoChangeNotify(req, c); return;
    case ZnLockPacket::InUse: DoInUse(req, c); return;
    case ZnLockPacket::CancelWait: DoCancelWait(req, c); return;
    case ZnLockPacket::LockWait: DoLockWait(req, c); return;
    case ZnLockPacket::LockWaitTaken: DoWaitTaken(req, c); return;
    case ZnLockPacket::ProcessEnded:
      // A session process was reaped: its opens must not wait for the
      // ping interval to run out.
      PingAll();
      return;
    default: Answer(req, ZnLockResultCode::Failure); return;
  }
}

// Answers Granted, SharingViolation, or Wait with a key. In turn it makes sure of client and
// session, clears a stale descriptor, checks the room for names, deals with oplocks and share
// modes of the existing file, and only then records the open. No new open is recorded on a path
// that answers Wait or refuses.
void ZnLockDaemon::DoOpen(const Request& req, uint32_t c, uint64_t now) {
  c = c == kNone ? EnsureClient(address_, port_, now) : c;
  uint32_t s = c == kNone ? kNone : EnsureSession(c, req.session);
  // An open the daemon cannot record is refused: admitting it would leave
  // it outside every share-mode decision.
  if (s == kNone) {
    if (c != kNone) MaybeFreeClient(c);
    Answer(req, ZnLockResultCode::SharingViolation, req.value);
    return;
  }
  // A descriptor the process opens again was closed behind our back.
  uint32_t stale = FindOpen(c, req.descriptor);
  if (stale != kNone) RemoveOpen(stale);

  // Zero means the process has no key yet, so a new one is drawn, stepping over 0 when the counter
  // wraps. A request that brings its key keeps it, which lets Park recognise the same wait.
  uint32_t key = req.value;
  if (key == 0) {
    if (++nextKey_ == 0) ++nextKey_;
    key = nextKey_;
  }
  ZnLockShareMode mode = ZnLockShareMode::FromWire(req.mode);
  std::string_view name = Bytes(req.filename);
  // An open carries its name twice at most (its own, its file's).
  if (name.size() > kMaxNameBytes || nameBytes_ + 2 * name.size() > settings_.maxNameBytes) {
    // An overlong name is refused without a report, because it is not the table that is full. The
    // room test counts the name twice: with 900 bytes in use and a limit of 1000, a name of 60 is
    // refused as 900 + 120 > 1000.
    if (name.size() <= kMaxNameBytes) NoteFull("file names", now);
    Answer(req, ZnLockResultCode::SharingViolation, req.value);
    return;
  }
  uint32_t f = FindFile(req.device, req.inode, name);
  if (f != kNone) {
    // Batch oplocks are broken before share modes are looked at (the holder
    // may only be keeping a closed file open), other oplocks after.
    for (int round = 0; round < 2; ++round) {
      // Round 0 looks for batch oplocks only, then checks share modes; round 1 looks for whatever
      // oplock is left. An exclusive holder is thus not disturbed for an open that share modes
      // refuse anyway.
      bool wait = false;
      for (uint32_t o = files_[f].opens; o != kNone; o = opens_[o].fileNext) {
        const Open& other = opens_[o];
        if (other.oplock == 0) continue;
        if (round == 0 && (other.oplock & kLockOplockBatch) == 0) continue;
        wait = true;
      }
      if (wait) {
        // Called for each open of the file; Break itself skips those with no oplock or with a
        // break under way.
        for (uint32_t o = files_[f].opens; o != kNone; o = opens_[o].fileNext) Break(o, now);
        if (!Park(c, s, f, key)) {
          Answer(req, ZnLockResultCode::SharingViolation, req.value);
          return;
        }
        Answer(req, ZnLockResultCode::Wait, key);
        return;
      }
      // Share modes were compared in round 0 and nothing has changed since.
      if (round != 0) break;
      for (uint32_t o = files_[f].opens; o != kNone; o = opens_[o].fileNext) {
        const Open& other = opens_[o];
        // One incompatible open is enough to refuse. The last argument tells whether both opens
        // belong to the same session.
        if (!ZnLockShareMode::Compatible(other.mode, mode, other.session == s)) {
          Answer(req, ZnLockResultCode::SharingViolation, req.value);
          MaybeFreeClient(c);
          return;
        }
      }
    }
  }
  // The record may be missing because nobody has the file open, or exist already; either way
  // AddOpen needs its index.
  f = EnsureFile(req.device, req.inode, name);
  uint32_t o = f == kNone ? kNone : AddOpen(c, s, f, req, mode);
  if (o == kNone) {
    if (f != kNone) MaybeFreeFile(f);
    Answer(req, ZnLockResultCode::SharingViolation, req.value);
    return;
  }
  uint32_t granted = 0;
  const File& file = files_[f];
  // An oplock goes only to the sole open of a file, with nobody parked on it and with data access.
  // openCount already includes the open just added, hence 1 and not 0.
  if (file.openCount == 1 && file.waiters == 0 && mode.access != ZnLockShareMode::NoData) {
    if (req.oplock & kLockOplockBatch) {
      // A batch grant includes the exclusive bit. Batch is tested first, so a request with both
      // bits gets both.
      granted = kLockOplockExclusive | kLockOplockBatch;
    } else if (req.oplock & kLockOplockExclusive) {
      granted = kLockOplockExclusive;
    }
  }
  opens_[o].oplock = granted;
  Answer(req, ZnLockResultCode::Granted, req.value, granted);
}

// Shared start of both lock requests, which must put their ranges in scratch_ first. It checks
// them and finds or adopts the open, creating the client if needed and passing it back through c.
// When it returns kNone the answer has already been sent, so the caller just returns.
uint32_t ZnLockDaemon::LockingOpen(const Request& req, uint32_t& c) {
  for (const ZnLockWaitRange& r : scratch_) {
    if (!ZnLockRangeSet::ValidRange(r.offset, r.length)) {
      Answer(req, ZnLockResultCode::NotHeld);
      return kNone;
    }
  }
  // Assumes each range will be granted. With 98 locks held and a limit of 100, a request for 3
  // ranges is refused before anything is touched.
  if (locks_ + scratch_.size() > settings_.maxLocks) {
    NoteFull("byte-range locks", now_);
    Answer(req, ZnLockResultCode::Failure);
    return kNone;
  }
  c = c == kNone ? EnsureClient(address_, port_, now_) : c;
  uint32_t o = c == kNone ? kNone : AdoptOpen(req, c);
  if (o == kNone) {
    if (c != kNone) MaybeFreeClient(c);
    Answer(req, ZnLockResultCode::Failure);
  }
  return o;
}

void ZnLockDaemon::DoLock(const Request& req, uint32_t c) {
  // One range in the same form as a waiting request, so LockingOpen and LockAll serve both.
  scratch_.assign(1, ZnLockWaitRange{req.pid, req.offset, req.length});
  const uint32_t o = LockingOpen(req, c);
  if (o == kNone) return;
  // Bit 0 clear means exclusive, so type 0 is exclusive and type 1 is shared.
  bool exclusive = (req.locktype & 1) == 0;
  const uint32_t f = opens_[o].file;
  // Only granted locks refuse it: a queued request keeps no bytes from a
  // newcomer, or one client waiting for a whole region would stop every
  // other client's locks on free records inside it. (Its key, which
  // earlier engines sent, is not looked at: waiting requests come whole.)
  const ZnLockRangeSet::Outcome outcome = LockAll(f, o, scratch_, exclusive);
  Answer(req, outcome == ZnLockRangeSet::Granted    ? ZnLockResultCode::Granted
              : outcome == ZnLockRangeSet::Conflict ? ZnLockResultCode::Conflict
                                                    : ZnLockResultCode::NotHeld);
}

// Granted hands the locks over at once, Conflict means the request is queued and LockGranted will
// follow, and Failure means it was not queued.
void ZnLockDaemon::DoLockWait(const Request& req, uint32_t c) {
  // The key must not be 0: the process uses it to name the wait when it asks again, cancels or
  // confirms, and those requests treat 0 as no wait.
  if (req.value == 0 || req.ranges.count == 0) {
    Answer(req, ZnLockResultCode::NotHeld);
    return;
  }
  scratch_.resize(req.ranges.count);
  // Copied out of the request because the ranges outlive it when the wait is queued.
  for (uint32_t i = 0; i < req.ranges.count; ++i) scratch_[i] = req.ranges.At(i);
  const uint32_t o = LockingOpen(req, c);
  if (o == kNone) return;
  // Asked again (a retry after a lost notice or answer): the place kept,
  // or the grant made meanwhile, which this answer hands over.
  if (uint32_t w = FindLockWaiter(c, opens_[o].session, req.value); w != kNone) {
    // The locks are already held by the open, so only the record goes; this answer does the work
    // of LockWaitTaken.
    if (lockWaiters_[w].granted) {
      FreeLockWaiter(w);
      Answer(req, ZnLockResultCode::Granted);
      return;
    }
    Answer(req, ZnLockResultCode::Conflict);
    return;
  }
  const bool exclusive = (req.locktype & 1) == 0;
  const uint32_t f = opens_[o].file;
  // As a request that cannot wait: free bytes are granted at once,
  // whatever waits for them.
  ZnLockRangeSet::Outcome outcome = LockAll(f, o, scratch_, exclusive);
  if (outcome != ZnLockRangeSet::Conflict) {
    Answer(req, outcome == ZnLockRangeSet::Granted ? ZnLockResultCode::Granted : ZnLockResultCode::NotHeld);
    return;
  }
  uint32_t w = lockWaiters_.Allocate(settings_.maxWaiters);
  if (w == kNone) {
    // Refused; the process tries again later rather than fail the wait.
    NoteFull("waiting locks", now_);
    Answer(req, ZnLockResultCode::Failure);
    return;
  }
  LockWaiter& waiter = lockWaiters_[w];
  waiter.granted = false;
  waiter.exclusive = exclusive;
  // The waiter reaches its client, session and file through the open, so it must not outlive it;
  // RemoveOpen uses lockWaits to find what it has to free.
  waiter.open = o;
  waiter.key = req.value;
  waiter.ranges = scratch_;
  ++opens_[o].lockWaits;
  lockWaiterIndex_.Insert(ZnLockdIndex::Hash(c, req.value), w);
  Enqueue(f, w);
  Answer(req, ZnLockResultCode::Conflict);
}

// Finds queued and granted waiters alike, so a caller that cares must test the granted flag. The
// session is compared because only client and key go into the hash.
uint32_t ZnLockDaemon::FindLockWaiter(uint32_t c, uint32_t session, uint32_t key) const {
  return lockWaiterIndex_.Find(ZnLockdIndex::Hash(c, key), [&](uint32_t w) {
    const LockWaiter& waiter = lockWaiters_[w];
    const Open& open = opens_[waiter.open];
    return waiter.key == key && open.client == c && open.session == session;
  });
}

// Tells whether a waiter queued ahead of stop wants some of the same bytes. Two shared requests do
// not stand in each other's way, so they are skipped. Granted waiters have left the queue and are
// not seen here; their locks speak for them.
bool ZnLockDaemon::Claimed(uint32_t f, uint32_t stop, const std::vector<ZnLockWaitRange>& ranges,
                           bool exclusive) const {
  for (uint32_t w = files_[f].queueHead; w != kNone && w != stop; w = lockWaiters_[w].next) {
    const LockWaiter& ahead = lockWaiters_[w];
    if (!ahead.exclusive && !exclusive) continue;
    if (Overlaps(ranges, ahead.ranges.data(), ahead.ranges.size())) return true;
  }
  return false;
}

// All ranges or none. If the third of three conflicts, the second and first are unlocked again and
// the outcome is returned. locks_ rises only after full success, which is why the undo loop leaves
// it alone.
ZnLockRangeSet::Outcome ZnLockDaemon::LockAll(uint32_t f, uint32_t o, const std::vector<ZnLockWaitRange>& ranges,
                                              bool exclusive) {
  ZnLockRangeSet& locks = files_[f].locks;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ZnLockWaitRange& r = ranges[i];
    ZnLockRangeSet::Outcome outcome = locks.Lock(o, r.pid, r.offset, r.length, exclusive);
    if (outcome == ZnLockRangeSet::Granted) continue;
    // Runs from i - 1 down to 0. The test comes before the decrement, so i = 0 does nothing and
    // the unsigned index does not wrap into use.
    for (size_t j = i; j-- > 0;) locks.Unlock(o, ranges[j].pid, ranges[j].offset, ranges[j].length);
    return outcome;
  }
  locks_ += static_cast<uint32_t>(ranges.size());
  return ZnLockRangeSet::Granted;
}

void ZnLockDaemon::UnlockAll(uint32_t f, uint32_t o, const std::vector<ZnLockWaitRange>& ranges) {
  for (const ZnLockWaitRange& r : ranges) {
    // Counts only ranges that were still locked, as the process may have unlocked some itself
    // after the grant. Waiters are not retried here; that is up to the caller.
    if (files_[f].locks.Unlock(o, r.pid, r.offset, r.length) == ZnLockRangeSet::Granted) --locks_;
  }
}

// Added at the tail, so the queue keeps the order of arrival that Claimed and GrantWaiters rely
// on.
void ZnLockDaemon::Enqueue(uint32_t f, uint32_t w) {
  File& file = files_[f];
  LockWaiter& waiter = lockWaiters_[w];
  waiter.next = kNone;
  waiter.prev = file.queueTail;
  if (file.queueTail != kNone) {
    lockWaiters_[file.queueTail].next = w;
  } else {
    file.queueHead = w;
  }
  file.queueTail = w;
}

// Needs waiter.open to find the queue's file, so it must run before that field is cleared. It also
// resets next, so a loop over the queue has to save it first.
void ZnLockDaemon::Unqueue(uint32_t w) {
  LockWaiter& waiter = lockWaiters_[w];
  File& file = files_[opens_[waiter.open].file];
  if (waiter.prev != kNone) {
    lockWaiters_[waiter.prev].next = waiter.next;
  } else {
    file.queueHead = waiter.next;
  }
  if (waiter.next != kNone) {
    lockWaiters_[waiter.next].prev = waiter.prev;
  } else {
    file.queueTail = waiter.prev;
  }
  waiter.next = waiter.prev = kNone;
}

void ZnLockDaemon::FreeLockWaiter(uint32_t w) {
  LockWaiter& waiter = lockWaiters_[w];
  // A granted waiter left the queue when it was granted; unlinking it again, with both links
  // empty, would wipe out the file's head and tail.
  if (!waiter.granted) Unqueue(w);
  Open& open = opens_[waiter.open];
  // Done while open and key are still set, since both are needed for the hash. Locks the waiter
  // was granted are not touched: they belong to the open.
  lockWaiterIndex_.Erase(ZnLockdIndex::Hash(open.client, waiter.key), w);
  --open.lockWaits;
  waiter.open = kNone;
  waiter.granted = false;
  // A request of ordinary size keeps its storage for the slot's next use.
  if (waiter.ranges.capacity() > 16) {
    std::vector<ZnLockWaitRange>().swap(waiter.ranges);
  } else {
    waiter.ranges.clear();
  }
  lockWaiters_.Free(w);
}

// Walks the queue from the oldest waiter and grants what can now be had. A count of 0 means the
// freed ranges are not known, as in RemoveOpen, and then each waiter is tried.
void ZnLockDaemon::GrantWaiters(uint32_t f, const ZnLockWaitRange* freed, uint32_t count) {
  for (uint32_t w = files_[f].queueHead; w != kNone;) {
    LockWaiter& waiter = lockWaiters_[w];
    // Saved because Unqueue clears the link.
    const uint32_t next = waiter.next;
    // Only what met the freed ranges was held back by them: the others
    // wait for what they waited for before.
    if (count != 0 && !Overlaps(waiter.ranges, freed, count)) {
      w = next;
      continue;
    }
    // A waiter is never passed by a later one for a byte it wants, even
    // one it cannot have yet for want of another.
    ZnLockRangeSet::Outcome outcome = LockAll(f, waiter.open, waiter.ranges, waiter.exclusive);
    // Suppose the first waiter wants bytes 0-9 and 20-29, and 20-29 is still locked. A later one
    // wanting only 0-9 could lock it now, but Claimed finds the first one's wish and the lock is
    // taken back.
    if (outcome == ZnLockRangeSet::Granted && Claimed(f, w, waiter.ranges, waiter.exclusive)) {
      UnlockAll(f, waiter.open, waiter.ranges);
      outcome = ZnLockRangeSet::Conflict;
    }
    if (outcome == ZnLockRangeSet::Granted) {
      Unqueue(w);
      // The record stays, marked as granted, until the process confirms, asks again or cancels. If
      // the notice is lost, the grant can still be handed over.
      waiter.granted = true;
      const Open& open = opens_[waiter.open];
      ZnLockResponseFields notice;
      notice.type = ZnLockPacket::LockGranted;
      notice.sequence = ++noticeSequence_;
      notice.value = waiter.key;
      notice.session = sessions_[open.session].key;
      SendResponse(notice, open.client);
    }
    // A waiter holding or wanting all of the one range freed, exclusively,
    // keeps it from everyone behind it: nobody else can gain now.
    if (count == 1 && waiter.exclusive && Covers(waiter.ranges, freed[0])) return;
    w = next;
  }
}

uint32_t ZnLockDaemon::QueuedLocks() const {
  uint32_t queued = 0;
  // The comparison adds 0 or 1; granted waiters are left out, as their locks are already in
  // locks_.
  for (uint32_t w = 0; w < lockWaiters_.Capacity(); ++w) queued += lockWaiters_[w].live && !lockWaiters_[w].granted;
  return queued;
}

void ZnLockDaemon::DoCancelWait(const Request& req, uint32_t c) {
  // The wait must belong to the very open the request describes, or at least to its session, since
  // FindLockWaiter goes by session and key.
  uint32_t o = MatchingOpen(req, c);
  uint32_t w = o == kNone || req.value == 0 ? kNone : FindLockWaiter(c, opens_[o].session, req.value);
  if (w == kNone) {
    Answer(req, ZnLockResultCode::NotHeld);
    return;
  }
  // A grant the request no longer wants is undone; either way what it held
  // or kept its place for may go to those behind it.
  LockWaiter& waiter = lockWaiters_[w];
  const uint32_t f = opens_[o].file;
  if (waiter.granted) UnlockAll(f, o, waiter.ranges);
  // Kept in scratch_ because FreeLockWaiter empties the waiter's list. The waiter is freed before
  // GrantWaiters runs, otherwise its place in the queue would still hold back those behind it.
  scratch_ = waiter.ranges;
  FreeLockWaiter(w);
  GrantWaiters(f, scratch_.data(), static_cast<uint32_t>(scratch_.size()));
  Answer(req, ZnLockResultCode::Granted);
}

// Confirms a grant: the record goes and the locks stay with the open. A waiter that is still
// queued keeps its place and the answer is NotHeld.
void ZnLockDaemon::DoWaitTaken(const Request& req, uint32_t c) {
  uint32_t o = MatchingOpen(req, c);
  uint32_t w = o == kNone || req.value == 0 ? kNone : FindLockWaiter(c, opens_[o].session, req.value);
  if (w == kNone || !lockWaiters_[w].granted) {
    Answer(req, ZnLockResultCode::NotHeld);
    return;
  }
  FreeLockWaiter(w);
  Answer(req, ZnLockResultCode::Granted);
}

void ZnLockDaemon::DoUnlock(const Request& req, uint32_t c) {
  uint32_t o = MatchingOpen(req, c);
  if (o == kNone) {
    Answer(req, ZnLockResultCode::NotHeld);
    return;
  }
  ZnLockRangeSet& locks = files_[opens_[o].file].locks;
  if (locks.Unlock(o, req.pid, req.offset, req.length) != ZnLockRangeSet::Granted) {
    Answer(req, ZnLockResultCode::NotHeld);
    return;
  }
  // The set has dropped one range, so the total follows before the waiters are tried, which may
  // raise it again.
  --locks_;
  const ZnLockWaitRange freed{req.pid, req.offset, req.length};
  // Passing the one freed range limits the work to waiters that meet it and lets the walk stop
  // early at an exclusive waiter covering it.
  GrantWaiters(opens_[o].file, &freed, 1);
  Answer(req, ZnLockResultCode::Granted);
}

void ZnLockDaemon::DoClose(const Request& req, uint32_t c) {
  // Looked up by descriptor alone, so that a record for another file or session is removed as
  // well.
  uint32_t o = c == kNone ? kNone : FindOpen(c, req.descriptor);
  if (o == kNone) {
    Answer(req, ZnLockResultCode::NotHeld);
    return;
  }
  // The descriptor is closed in the process whatever it was opened for.
  bool matched = MatchingOpen(req, c) == o;
  // Has to follow the comparison above, which would find nothing once the open is gone.
  RemoveOpen(o);
  MaybeFreeClient(c);
  Answer(req, matched ? ZnLockResultCode::Granted : ZnLockResultCode::NotHeld);
}

// Gives up the oplock and, if that ends the file's last break, wakes the parked opens before the
// answer goes out.
void ZnLockDaemon::DoRelease(const Request& req, uint32_t c) {
  uint32_t o = MatchingOpen(req, c);
  if (o == kNone) {
    Answer(req, ZnLockResultCode::NotHeld);
    return;
  }
  ReleaseOplock(o);
  Answer(req, ZnLockResultCode::Granted);
}

// Type 0 asks about writing, other types about reading. With a matching open the file's locks are
// judged from that open's side; without one, each record with these numbers is asked on behalf of
// no open. Nothing is recorded, and a file without a record is allowed.
void ZnLockDaemon::DoAttemptAccess(const Request& req, uint32_t c) {
  bool write = req.locktype == 0;
  uint32_t o = MatchingOpen(req, c);
  bool allowed = true;
  if (o != kNone) {
    allowed = files_[opens_[o].file].locks.MayAccess(o, req.pid, req.offset, req.length, write);
  } else {
    fileIndex_.ForEach(ZnLockdIndex::Hash(req.device, req.inode), [&](uint32_t f) {
      const File& file = files_[f];
      if (file.device != req.device || file.inode != req.inode) return;
      // Several records can share folded numbers and the name is not compared here, so one refusal
      // among them refuses the access.
      if (!file.locks.MayAccess(ZnLockRangeSet::kNoOpen, req.pid, req.offset, req.length, write)) allowed = false;
    });
  }
  Answer(req, allowed ? ZnLockResultCode::Granted : ZnLockResultCode::Conflict);
}

// Answers 1 or 0 in the result field rather than a result code. The asker's own open is left out:
// with a matching open the count must exceed 1, without one a single open is enough.
void ZnLockDaemon::DoIsOpen(const Request& req, uint32_t c) {
  uint32_t o = MatchingOpen(req, c);
  bool elsewhere = false;
  if (o != kNone) {
    elsewhere = files_[opens_[o].file].openCount > 1;
  } else {
    fileIndex_.ForEach(ZnLockdIndex::Hash(req.device, req.inode), [&](uint32_t f) {
      const File& file = files_[f];
      if (file.device == req.device && file.inode == req.inode && file.openCount != 0) elsewhere = true;
    });
  }
  Answer(req, elsewhere ? 1 : 0);
}

void ZnLockDaemon::DoChangeNotify(const Request& req, uint32_t c) {
  // The request names the directory by the client's file id, which the
  // daemon never saw: take the session's latest open of that directory,
  // one not yet registered when there is such.
  uint32_t s = c == kNone ? kNone : FindSession(c, req.session);
  uint32_t chosen = kNone;
  // The list runs from newest to oldest, so the first match is the latest open. It gives way only
  // if it is already registered and an older one is not; that older one is then kept.
  for (uint32_t o = s == kNone ? kNone : sessions_[s].opens; o != kNone; o = opens_[o].sessionNext) {
    const Open& open = opens_[o];
    if (open.device != req.device || open.inode != req.inode || open.name.empty()) continue;
    if (chosen == kNone || (opens_[chosen].notify && !open.notify)) chosen = o;
  }
  if (chosen == kNone) {
    Answer(req, ZnLockResultCode::NotHeld);
    return;
  }
  Open& open = opens_[chosen];
  // The open keeps its name as UTF-16LE bytes, while the file system calls need the encoding from
  // the settings.
  ZnUniString name =
      ZnUniString::CreateFrom(open.name.data(), static_cast<unsigned int>(open.name.size()), kUTF16LE, 0);
  ZnByteBuffer path = name.AsEncoding(settings_.fsEncoding, settings_.fsOptions);
  const char* text = reinterpret_cast<const char*>(path.Data());
  // Only the directory the open names, as it still is: an absolute path
  // whose file status folds to the open's numbers.
  struct stat status;
  if (text == nullptr || text[0] != '/' || stat(text, &status) != 0 || !S_ISDIR(status.st_mode)) {
    Answer(req, ZnLockResultCode::NotHeld);
    return;
  }
  // The path may by now lead to another directory than the one opened, so its numbers are folded
  // and compared with the open's before a watch is set.
  ZnLockFileId id = ZnLockFileId::Fold(status);
  if (id.device != open.device || id.inode != open.inode) {
    Answer(req, ZnLockResultCode::NotHeld);
    return;
  }
  ZnUnixError error;
  if (!notify_.Register(chosen, text, req.filter, req.watchtree != 0, error)) {
    Log9530(error);
    Answer(req, ZnLockResultCode::Failure);
    return;
  }
  // Set only after success, as RemoveOpen unregisters on this flag and NotifyReady ignores events
  // without it.
  open.notify = true;
  Answer(req, ZnLockResultCode::Granted);
}

// SharingViolation means the file itself is held, Conflict that something below the directory is
// open, and Granted that neither was found. The file is tested first, so a held directory gives
// SharingViolation whatever lies below it.
void ZnLockDaemon::DoInUse(const Request& req, uint32_t c) {
  std::string_view name = Bytes(req.filename);
  bool below = (req.scope & kLockScopeBelow) != 0;
  bool deleting = (req.scope & kLockScopeDelete) != 0;
  // Without a name nothing can be below it: the asker must not take that
  // for "nothing is open".
  if (name.size() > kMaxNameBytes || (below && name.empty())) {
    Answer(req, ZnLockResultCode::Failure);
    return;
  }
  // The asker's own open (a delete on close) does not hold the file against
  // itself, nor does an open without data access, nor, for a rename, one
  // that shares delete.
  uint32_t own = MatchingOpen(req, c);
  bool held = false;
  // With both numbers 0 no file is named, and only the search below the path remains.
  if (req.device != 0 || req.inode != 0) {
    bool folded = ZnLockFileId::IsFolded(req.inode);
    fileIndex_.ForEach(ZnLockdIndex::Hash(req.device, req.inode), [&](uint32_t f) {
      const File& file = files_[f];
      if (file.device != req.device || file.inode != req.inode || (folded && file.name != name)) return;
      for (uint32_t o = file.opens; o != kNone; o = opens_[o].fileNext) {
        const ZnLockShareMode& mode = opens_[o].mode;
        // The scope decides which test applies: the one for deleting or the milder one for
        // renaming, which lets through an open that shares delete.
        if (o != own && (deleting ? mode.HoldsAgainstDelete() : mode.HoldsAgainstRename())) held = true;
      }
    });
  }
  if (held) {
    Answer(req, ZnLockResultCode::SharingViolation);
    return;
  }
  if (below) {
    // Opens keep the path they were opened by: a file below the directory
    // is one whose path starts with the directory's and a slash.
    std::string prefix(name);
    // Removes trailing slashes, each two bytes in UTF-16LE, before one is added back. "/a/" and
    // "/a" both become "/a/", which matches "/a/b" but not "/ab"; the root "/" is emptied and
    // becomes "/" again.
    while (prefix.size() >= 2 && prefix[prefix.size() - 2] == '/' && prefix[prefix.size() - 1] == 0) {
      prefix.resize(prefix.size() - 2);
    }
    prefix.push_back('/');
    prefix.push_back('\0');
    // Opens are not indexed by path, so the whole table is searched. A name must be longer than
    // the prefix, which leaves out the directory itself and opens without a name.
    for (uint32_t o = 0; o < opens_.Capacity(); ++o) {
      const Open& open = opens_[o];
      if (!open.live || o == own || open.name.size() <= prefix.size()) continue;
      if (open.name.compare(0, prefix.size(), prefix) == 0) {
        Answer(req, ZnLockResultCode::Conflict);
        return;
      }
    }
  }
  Answer(req, ZnLockResultCode::Granted);
}

// ---------------------------------------------------------------- timers

void ZnLockDaemon::Tick(uint64_t now) {
  // Two passes: overdue oplock breaks first, then silent clients. Both compare with the time given
  // here, so the result depends on how often it is called.
  now_ = now;
  for (size_t i = 0; i < breaking_.size();) {
    uint32_t o = breaking_[i];
    const Open& open = opens_[o];
    if (!open.live || !open.breaking) {
      // Filled with the last entry instead of shifting the rest; i stays, because the entry moved
      // here has not been looked at yet. Entries get here when an open was closed or its oplock
      // released after the break was sent.
      breaking_[i] = breaking_.back();
      breaking_.pop_back();
      continue;
    }
    if (now >= open.breakDue) {
      // The holder did not answer the break in time: it loses the oplock.
      breaking_[i] = breaking_.back();
      breaking_.pop_back();
      // Clears the oplock as if the holder had released it, which may wake the opens parked on the
      // file.
      ReleaseOplock(o);
      continue;
    }
    ++i;
  }
  for (uint32_t c = 0; c < clients_.Capacity(); ++c) {
    Client& client = clients_[c];
    if (!client.live) continue;
    if (now - client.lastHeard < settings_.pingIntervalMs) continue;
    // At most one ping per interval once the first is out. With an interval of 10 s and 3 tries, a
    // process last heard at 0 is pinged at 10, 20 and 30 and expired at 40.
    if (now - client.lastPing < settings_.pingIntervalMs && client.missed != 0) continue;
    if (client.missed >= settings_.pingTries) {
      ExpireClient(c);
      continue;
    }
    ++client.missed;
    client.lastPing = now;
    SendPing(c);
  }
}

// The same end as too many missed pings, but without waiting for them. An unknown address is
// ignored.
void ZnLockDaemon::Unreachable(uint32_t address, uint16_t port) {
  uint32_t c = FindClient(address, port);
  if (c != kNone) ExpireClient(c);
}

void ZnLockDaemon::NotifyReady() {
  changes_.clear();
  notify_.Drain(changes_);
  // The first value is the slot number given to Register. The open may have been closed since the
  // event arose, so the slot is tested before it is used.
  for (const auto& [o, bits] : changes_) {
    const Open& open = opens_[o];
    if (!open.live || !open.notify) continue;
    ZnLockResponseFields notice;
    notice.type = ZnLockPacket::NotifyFilter;
    notice.sequence = ++noticeSequence_;
    // The notice hands on the changed bits with the tid and descriptor of the open. The watch
    // remains registered, so later changes are sent as well.
    notice.filter = bits;
    notice.tid = open.tid;
    notice.notifydescriptor = open.descriptor;
    notice.session = sessions_[open.session].key;
    SendResponse(notice, open.client);
  }
}

// ---------------------------------------------------------------- reports

void ZnLockDaemon::NoteDropped(uint32_t address, uint64_t now) {
  // The first drop is logged at once, later ones at most once per interval with the number since
  // the last report. If 40 more follow within the minute, the next one after it reports 41.
  ++droppedTotal_;
  ++droppedSinceReport_;
  if (reportedDrop_ && now - lastDropReport_ < kReportIntervalMs) return;
  ZnInetAddr sender(address);
  Log9515(droppedSinceReport_, sender.AsString(false));
  droppedSinceReport_ = 0;
  lastDropReport_ = now;
  reportedDrop_ = true;
}

// One timer serves all tables, so a second table that fills up within the interval is not logged.
void ZnLockDaemon::NoteFull(const char* table, uint64_t now) {
  if (reportedFull_ && now - lastFullReport_ < kReportIntervalMs) return;
  Log9525(ZnUniString(table));
  lastFullReport_ = now;
  reportedFull_ = true;
}

// Changes nothing and returns false at the first breach. It recounts the tables from their records
// and compares with the running totals, links and indexes, which takes several passes over whole
// tables.
bool ZnLockDaemon::CheckInvariants() const {
  uint32_t opens = 0;
  uint32_t locks = 0;
  uint32_t waiting = 0;
  for (uint32_t f = 0; f < files_.Capacity(); ++f) {
    const File& file = files_[f];
    if (!file.live) continue;
    if (file.openCount == 0 && file.waiters == 0) return false;
    // Finding the record's own slot shows that the index holds it and that no twin is found in its
    // place.
    if (FindFile(file.device, file.inode, file.name) != f) return false;
    uint32_t count = 0;
    uint32_t breaking = 0;
    uint32_t prev = kNone;
    for (uint32_t o = file.opens; o != kNone; o = opens_[o].fileNext) {
      const Open& open = opens_[o];
      if (!open.live || open.file != f || open.filePrev != prev) return false;
      if (open.breaking) ++breaking;
      prev = o;
      // Ends the walk if the links form a loop, which would otherwise never finish.
      if (++count > opens_.Capacity()) return false;
    }
    if (count != file.openCount || breaking != file.breaking) return false;
    for (const ZnLockRangeSet::Range& r : file.locks.Ranges()) {
      // A lock must belong to a live open of this very file, or RemoveOpen would never release it.
      if (!opens_[r.open].live || opens_[r.open].file != f) return false;
    }
    opens += count;
    locks += file.locks.Size();
    waiting += file.waiters;
  }
  // The sums over the files must match the daemon-wide totals, which also exposes an open or
  // parked open that no live file accounts for.
  if (opens != opens_.Live() || locks != locks_ || waiting != waiters_.size()) return false;
  uint32_t waits = 0;
  for (uint32_t w = 0; w < lockWaiters_.Capacity(); ++w) {
    const LockWaiter& waiter = lockWaiters_[w];
    if (!waiter.live) continue;
    ++waits;
    if (waiter.open >= opens_.Capacity() || !opens_[waiter.open].live || waiter.ranges.empty()) return false;
    const Open& open = opens_[waiter.open];
    if (FindLockWaiter(open.client, open.session, waiter.key) != w) return false;
  }
  uint32_t openWaits = 0;
  for (uint32_t o = 0; o < opens_.Capacity(); ++o) openWaits += opens_[o].live ? opens_[o].lockWaits : 0;
  // Both granted and queued waiters count in their open and in the index, so the three numbers
  // must agree.
  if (waits != openWaits || lockWaiterIndex_.Size() != waits) return false;
  // Each file's queue: linked both ways, of its own queued waiters only.
  uint32_t queued = 0;
  for (uint32_t f = 0; f < files_.Capacity(); ++f) {
    if (!files_[f].live) continue;
    uint32_t prev = kNone;
    for (uint32_t w = files_[f].queueHead; w != kNone; w = lockWaiters_[w].next) {
      const LockWaiter& waiter = lockWaiters_[w];
      // A granted waiter must not be in a queue, and the file reached through its open must be the
      // one whose queue this is.
      if (!waiter.live || waiter.granted || waiter.prev != prev || opens_[waiter.open].file != f) return false;
      prev = w;
      if (++queued > waits) return false;
    }
    if (files_[f].queueTail != prev) return false;
  }
  // Each queue was walked from its head; a queued waiter that no head leads to shows up as a
  // difference here.
  if (queued != QueuedLocks()) return false;
  uint64_t names = 0;
  for (uint32_t f = 0; f < files_.Capacity(); ++f) names += files_[f].live ? files_[f].name.size() : 0;
  for (uint32_t o = 0; o < opens_.Capacity(); ++o) names += opens_[o].live ? opens_[o].name.size() : 0;
  // Names of files and opens share one budget, so a missed DropName or a double one shows here.
  if (names != nameBytes_) return false;
  uint32_t sessionCount = 0;
  for (uint32_t s = 0; s < sessions_.Capacity(); ++s) {
    const Session& session = sessions_[s];
    if (!session.live) continue;
    if (!clients_[session.client].live || FindSession(session.client, session.key) != s) return false;
    ++sessionCount;
  }
  if (sessionCount != sessions_.Live()) return false;
  for (uint32_t c = 0; c < clients_.Capacity(); ++c) {
    const Client& client = clients_[c];
    // A client without sessions should have been freed; it would otherwise be left to the ping
    // timeout.
    if (client.live && (client.sessions == 0 || FindClient(client.address, client.port) != c)) return false;
  }
  for (uint32_t o = 0; o < opens_.Capacity(); ++o) {
    const Open& open = opens_[o];
    if (open.live && FindOpen(open.client, open.descriptor) != o) return false;
  }
  // Equal sizes rule out index entries left over from freed records, which the lookups above
  // cannot reveal.
  return openIndex_.Size() == opens_.Live() && fileIndex_.Size() == files_.Live() &&
         sessionIndex_.Size() == sessions_.Live() && clientIndex_.Size() == clients_.Live();
}
