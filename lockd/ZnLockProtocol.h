#pragma once
// The datagrams between the session processes and the lock daemon: packet
// types, result codes, and each record's field list, declared once and
// shared by the packing, the checked reading and the daemon's zero-copy view.

#include <cstdint>
#include <vector>

// Packet types. Requests go to the daemon; 8, 9 and 13 are the daemon's
// notices; 1000 travels both ways (status request, ping and their answers).
// 15 comes from whoever reaps session processes and is never answered.
struct ZnLockPacket {
  enum : uint32_t {
    Open = 1,
    Lock = 2,
    Unlock = 3,
    EndSession = 4,
    FileName = 5,
    Close = 6,
    ReleaseOplock = 7,
    OplockBreak = 8,
    Wakeup = 9,
    AttemptAccess = 10,
    IsOpen = 11,
    ChangeNotify = 12,
    NotifyFilter = 13,
    InUse = 14,
    ProcessEnded = 15,
    // The lock request that waited under the key (value) no longer waits.
    CancelWait = 16,
    // A lock request that may wait, with all its ranges: granted whole at
    // once, or queued whole under its key (value) until the daemon can
    // grant it, which it then does itself and tells with a LockGranted.
    LockWait = 17,
    // Notice: the queued request under the key (value) holds its ranges now.
    LockGranted = 18,
    // The granted request under the key was answered: its locks stay.
    LockWaitTaken = 19,
    Status = 1000,
    Value16 = 1002,
  };
};

// Result codes of an answer. An in-use answer says 1 when another open holds
// the file itself and 2 when one holds a file below the directory.
struct ZnLockResultCode {
  enum : uint32_t {
    Granted = 0,
    SharingViolation = 1,  // open refused
    Conflict = 2,          // lock or access refused by another owner's lock
    NotHeld = 3,           // no such open, lock or session; an invalid range
    Failure = 4,           // the daemon could not do it (tables full, bad request)
    Wait = 5,              // open parked until a wake-up with the returned key
    Other = 55,            // what a client makes of any value above 5
  };
};

constexpr uint32_t kLockProtocolVersion = 300925;
// Oplock bits of an open request and its answer.
constexpr uint32_t kLockOplockExclusive = 1;
constexpr uint32_t kLockOplockBatch = 2;
// Bits of an open's mode above the DOS mode byte, for what the byte cannot
// say: whether the open lets others delete or rename the file. Both clear
// (the form of an older sender) is the open that holds the file.
constexpr uint32_t kLockModeSharesDelete = 0x100;  // NT share access with delete
constexpr uint32_t kLockModeNoDataAccess = 0x200;  // neither data nor delete access
// The fixed parts of the two record forms.
constexpr uint32_t kLockRequestCommon = 28;
constexpr uint32_t kLockResponseCommon = 16;
// The in-use request's scope: the file alone, or also everything below it;
// with the delete bit the asker deletes by name, which shares nothing, so
// every open with data or delete access holds the file, whether it shares
// delete or not (a rename, or a delete on close, shares everything: only
// opens that do not share delete hold).
constexpr uint32_t kLockScopeFile = 0;
constexpr uint32_t kLockScopeBelow = 1;
constexpr uint32_t kLockScopeDelete = 2;
// The descriptor of an in-use request that excludes no open of the asker.
constexpr uint32_t kLockNoDescriptor = 0xffffffffu;
// The longest file name a request carries, in UTF-16 bytes: what one
// datagram holds beside the request's other fields. Paths on a share may be
// far longer than PATH_MAX, and a name cut short would hide the opens below
// a directory.
constexpr uint32_t kLockMaxNameBytes = 60 * 1024;
// The most ranges one waiting request carries (20 bytes each), well inside a
// datagram.
constexpr uint32_t kLockMaxWaitRanges = 2048;
constexpr uint32_t kLockWaitRangeBytes = 20;

// One range of a waiting request: the SMB process id that locks it, and the
// range as the client gave it.
struct ZnLockWaitRange {
  uint32_t pid = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};
// The ranges as the record classes hold them.
using ZnLockRangeList = std::vector<ZnLockWaitRange>;
// The ranges as the daemon sees them: inside the datagram, already checked
// to fit it. Valid only while the datagram is.
struct ZnLockRangeView {
  const unsigned char* data = nullptr;
  uint32_t count = 0;

  ZnLockWaitRange At(uint32_t i) const {
    const unsigned char* p = data + static_cast<uint64_t>(i) * kLockWaitRangeBytes;
    auto word = [](const unsigned char* q, int bytes) {
      uint64_t v = 0;
      for (int b = bytes - 1; b >= 0; --b) v = v << 8 | q[b];
      return v;
    };
    return ZnLockWaitRange{static_cast<uint32_t>(word(p, 4)), word(p + 4, 8), word(p + 12, 8)};
  }
};

// The fields of a request (and of the daemon's ping), in wire order. Text is
// the string field type: a converted string for the record class, a view of
// the datagram's bytes for the daemon; Ranges likewise for a waiting lock's
// ranges.
template <class Text, class Ranges>
struct ZnLockRequestFields {
  uint32_t type = 0;
  uint32_t sequence = 0;
  uint32_t session = 0;
  uint32_t descriptor = 0;
  uint32_t device = 0;
  uint32_t inode = 0;
  uint32_t value = 0;
  uint32_t mode = 0;
  uint32_t oplock = 0;
  uint16_t tid = 0;
  Text clientname{};
  Text filename{};
  uint32_t pid = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t locktype = 0;
  uint32_t filter = 0;
  uint8_t watchtree = 0;
  uint16_t mid = 0;
  uint32_t version = 0;
  uint32_t answer = 0;
  uint32_t scope = 0;
  Ranges ranges{};

  // Hands every field of the record's type to the visitor, in wire order;
  // the type is visited first, so a reader has it before the tail.
  template <class Self, class Visitor>
  static void Visit(Self& r, Visitor& v) {
    v.Num(r.type);
    v.Num(r.sequence);
    v.Num(r.session);
    v.Num(r.descriptor);
    v.Num(r.device);
    v.Num(r.inode);
    v.Num(r.value);
    switch (r.type) {
      case ZnLockPacket::Open:
        v.Num(r.mode);
        v.Num(r.oplock);
        v.Num(r.tid);
        v.Text(r.clientname);
        v.Text(r.filename);
        return;
      case ZnLockPacket::Lock:
      case ZnLockPacket::AttemptAccess:
        v.Num(r.pid);
        v.Num(r.offset);
        v.Num(r.length);
        v.Num(r.locktype);
        return;
      case ZnLockPacket::LockWait:
        // 28-31 lock type (bit 0 shared), 32-35 count, then per range
        // pid u32, offset u64, length u64.
        v.Num(r.locktype);
        v.Ranges(r.ranges);
        return;
      case ZnLockPacket::Unlock:
        v.Num(r.pid);
        v.Num(r.offset);
        v.Num(r.length);
        return;
      case ZnLockPacket::FileName: v.Text(r.filename); return;
      case ZnLockPacket::ChangeNotify:
        v.Num(r.filter);
        v.Num(r.watchtree);
        v.Num(r.mid);
        return;
      case ZnLockPacket::Status:
        v.Num(r.version);
        v.Num(r.answer);
        return;
      case ZnLockPacket::InUse:
        v.Num(r.scope);
        v.Text(r.filename);
        return;
      default:  // end of session, close, release, is-open, process ended, cancel, taken, unknown
        return;
    }
  }
};

// The fields of an answer or notice, in wire order. `filter` is both the open
// answer's second value and the notify notice's first.
struct ZnLockResponseFields {
  uint32_t type = 0;
  uint32_t sequence = 0;
  uint32_t result = 0;
  uint32_t value = 0;
  uint32_t oplock = 0;
  uint32_t filter = 0;
  uint32_t device = 0;
  uint32_t inode = 0;
  uint32_t descriptor = 0;
  uint32_t session = 0;
  uint16_t tid = 0;
  uint32_t notifydescriptor = 0;
  uint32_t version = 0;    // status answer: the daemon's protocol version
  uint32_t daemonpid = 0;  // status answer: the daemon's process id
  uint16_t value16 = 0;

  template <class Self, class Visitor>
  static void Visit(Self& r, Visitor& v) {
    v.Num(r.type);
    v.Num(r.sequence);
    v.Num(r.result);
    v.Num(r.value);
    switch (r.type) {
      case ZnLockPacket::Open:
        v.Num(r.oplock);
        v.Num(r.filter);
        return;
      case ZnLockPacket::OplockBreak:
        v.Num(r.device);
        v.Num(r.inode);
        v.Num(r.descriptor);
        v.Num(r.session);
        return;
      case ZnLockPacket::Wakeup:
      case ZnLockPacket::LockGranted: v.Num(r.session); return;
      case ZnLockPacket::NotifyFilter:
        v.Num(r.filter);
        v.Num(r.tid);
        v.Num(r.notifydescriptor);
        v.Num(r.session);
        return;
      case ZnLockPacket::Status:
        v.Num(r.version);
        v.Num(r.daemonpid);
        return;
      case ZnLockPacket::Value16: v.Num(r.value16); return;
      default:  // every other answer is the common part alone
        return;
    }
  }
};
