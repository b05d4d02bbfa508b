// The daemon's decisions that do not need a datagram: SMB1 share modes,
// overlapping byte-range locks and access checks, and the device and inode
// folding both sides share.

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <set>

#include "lockd/ZnLockFileId.h"
#include "lockd/ZnLockRangeSet.h"
#include "lockd/ZnLockShareMode.h"

namespace lockrules_test {

// Open-mode bytes: access in bits 0-3, deny mode in bits 4-6.
constexpr uint32_t R = 0, W = 1, RW = 2, X = 3, NODATA = 4;
constexpr uint32_t C = 0x00, DA = 0x10, DW = 0x20, DR = 0x30, DN = 0x40, FCBDENY = 0x70;
const uint32_t FCB = 255;

TEST(LockShareMode, Matrix) {
  struct Case {
    uint32_t existing;
    uint32_t incoming;
    bool sameSession;
    bool compatible;
  };
  const Case cases[] = {
      {DN | R, DN | RW, false, true}, {DN | RW, DW | R, false, false},  // the newcomer denies the writer
      {DW | R, DW | R, false, true},  {DW | R, DN | W, false, false},
      {DR | W, DR | W, false, true},  {DR | W, DN | R, false, false},
      {DA | R, DN | R, false, false}, {DN | R, DA | R, false, false},
      {DW | X, DW | R, false, true},  // execute counts as read
      {DA | R, DA | R, true, false},  // deny modes bind one session too
      {DN | RW, DN | RW, true, true}, {C | R, C | R, false, true},
      {C | RW, C | R, false, false},  {C | RW, C | RW, true, true},  // DOS opens of one session share
      {C | R, DN | RW, false, false}, {DN | R, C | R, false, true},
      {DN | RW, C | R, false, false}, {FCB, FCB, true, true},
      {FCB, FCB, false, false},       {FCB, C | R, true, true},
      {FCBDENY | R, FCB, true, true}, {DA | RW, NODATA | DA, false, true},  // attribute opens deny nothing
      {0x52, DN | R, false, false},                                         // deny 5 is taken as compatibility
  };
  for (const Case& c : cases) {
    ZnLockShareMode a = ZnLockShareMode::FromWire(c.existing);
    ZnLockShareMode b = ZnLockShareMode::FromWire(c.incoming);
    EXPECT_EQ(ZnLockShareMode::Compatible(a, b, c.sameSession), c.compatible)
        << std::hex << c.existing << " then " << c.incoming << " same session " << c.sameSession;
    EXPECT_EQ(ZnLockShareMode::Compatible(b, a, c.sameSession), c.compatible) << "not symmetric";
  }
}

TEST(LockShareMode, FromWire) {
  struct Case {
    uint32_t mode;
    ZnLockShareMode::Access access;
    ZnLockShareMode::Deny deny;
  };
  const Case cases[] = {
      {255, ZnLockShareMode::ReadWrite, ZnLockShareMode::Fcb},
      {0x0f, ZnLockShareMode::ReadWrite, ZnLockShareMode::Fcb},
      {0x73, ZnLockShareMode::Read, ZnLockShareMode::Fcb},
      {0x44, ZnLockShareMode::NoData, ZnLockShareMode::DenyNone},
      {0x21, ZnLockShareMode::Write, ZnLockShareMode::DenyWrite},
      {0x39, ZnLockShareMode::Read, ZnLockShareMode::DenyRead},
      {0x182, ZnLockShareMode::ReadWrite, ZnLockShareMode::Compatibility},  // bit 7 and above ignored
  };
  for (const Case& c : cases) {
    ZnLockShareMode m = ZnLockShareMode::FromWire(c.mode);
    EXPECT_EQ(int(m.access), int(c.access)) << std::hex << c.mode;
    EXPECT_EQ(int(m.deny), int(c.deny)) << std::hex << c.mode;
  }
}

// Whether an open keeps others from renaming or deleting its file, from what
// the open asked for to the daemon's reading of the mode it was sent.
TEST(LockShareMode, HoldsAgainstRenameAndDelete) {
  constexpr uint32_t kGenericRead = 0x120089;  // READ_CONTROL, SYNCHRONIZE, read data, attributes, EAs
  struct Case {
    uint32_t ntAccess;  // 0: a DOS open
    uint32_t mode;      // the DOS mode byte the open sends
    bool ntSharesDelete;
    bool rename;  // holds against a rename
    bool remove;  // holds against a delete
  };
  const Case cases[] = {
      {kGenericRead, DR | NODATA, false, true, true},  // NT share read only
      {kGenericRead, DR | NODATA, true, false, true},  // NT share read and delete
      {0x20000, DA | NODATA, false, false, false},     // READ_CONTROL alone, sharing nothing
      {0x100080, DA | NODATA, false, false, false},    // attributes and SYNCHRONIZE
      {0x10000, DA | NODATA, false, true, true},       // DELETE alone
      {0x4, DA | NODATA, false, true, true},           // append data
      {0x20, DA | NODATA, false, true, true},          // execute
      {0x40000000, DA | NODATA, false, true, true},    // a generic right
      {0x02000000, DA | NODATA, false, true, true},    // the maximum allowed
      {0x1f01ff, DN | NODATA, true, false, true},      // everything, delete shared
      {0, DN | R, false, true, true},                  // a DOS open never shares delete
      {0, C | RW, false, true, true},
      {0, DN | NODATA, false, false, false},  // DOS attributes only
      {0, FCB, false, true, true},
  };
  for (const Case& c : cases) {
    const uint32_t bits = ZnLockShareMode::DeleteBits(c.ntAccess, uint8_t(c.mode & 0x0f), c.ntSharesDelete);
    const ZnLockShareMode m = ZnLockShareMode::FromWire(c.mode | bits);
    EXPECT_EQ(m.HoldsAgainstRename(), c.rename) << std::hex << c.ntAccess << " mode " << c.mode;
    EXPECT_EQ(m.HoldsAgainstDelete(), c.remove) << std::hex << c.ntAccess << " mode " << c.mode;
    // The bits change nothing of the share-mode rules.
    const ZnLockShareMode plain = ZnLockShareMode::FromWire(c.mode);
    EXPECT_EQ(int(m.access), int(plain.access));
    EXPECT_EQ(int(m.deny), int(plain.deny));
  }
  // A mode without the bits, as an older sender's, holds.
  EXPECT_TRUE(ZnLockShareMode::FromWire(DN | R).HoldsAgainstRename());
}

// A script of lock, unlock and access steps on one file.
TEST(LockRangeSet, OverlapsOwnersAndAccess) {
  enum Op { Lock, Unlock, Read, Write };
  struct Step {
    Op op;
    uint32_t open;
    uint32_t pid;
    uint64_t offset;
    uint64_t length;
    bool exclusive;
    int expect;  // an Outcome for Lock/Unlock, 1/0 allowed for Read/Write
  };
  const uint64_t kTop = ~uint64_t{0};
  const Step steps[] = {
      {Lock, 1, 10, 100, 10, true, ZnLockRangeSet::Granted},
      {Lock, 2, 10, 109, 5, true, ZnLockRangeSet::Conflict},   // last byte overlaps
      {Lock, 2, 10, 110, 5, true, ZnLockRangeSet::Granted},    // adjacent is fine
      {Lock, 1, 11, 100, 1, false, ZnLockRangeSet::Conflict},  // same open, other pid
      {Lock, 1, 10, 100, 10, false, ZnLockRangeSet::Granted},  // shared over own exclusive
      {Lock, 1, 10, 100, 10, true, ZnLockRangeSet::Conflict},  // exclusive never stacks
      {Lock, 3, 1, 0, 0, true, ZnLockRangeSet::Granted},       // nothing holds offset 0 past its start
      {Lock, 3, 1, 105, 0, true, ZnLockRangeSet::Conflict},    // inside another owner's lock
      {Lock, 3, 1, 100, 0, true, ZnLockRangeSet::Granted},     // at its first byte
      {Read, 1, 10, 100, 10, false, 1},
      {Write, 1, 10, 100, 10, false, 0},  // own shared lock bars writing
      {Read, 2, 10, 100, 1, false, 0},
      {Read, 2, 10, 99, 1, false, 1},
      {Write, 2, 10, 110, 5, false, 1},  // own exclusive
      {Write, ZnLockRangeSet::kNoOpen, 10, 112, 1, false, 0},
      {Read, 9, 1, 50, 0, false, 1},                            // nothing read, nothing barred
      {Unlock, 1, 10, 100, 5, false, ZnLockRangeSet::NotHeld},  // ranges must match exactly
      {Unlock, 1, 11, 100, 10, false, ZnLockRangeSet::NotHeld},
      {Unlock, 1, 10, 100, 10, false, ZnLockRangeSet::Granted},  // the exclusive one
      {Read, 2, 10, 100, 1, false, 1},
      {Write, 1, 10, 100, 10, false, 0},
      {Unlock, 1, 10, 100, 10, false, ZnLockRangeSet::Granted},
      {Unlock, 1, 10, 100, 10, false, ZnLockRangeSet::NotHeld},
      {Unlock, 3, 1, 100, 0, false, ZnLockRangeSet::Granted},
      {Read, 4, 1, 100, 10, false, 1},
      // The whole 64-bit space: a lock ending at the last byte, one wrapping.
      {Lock, 4, 1, kTop - 9, 10, true, ZnLockRangeSet::Granted},
      {Lock, 4, 1, kTop - 9, 11, true, ZnLockRangeSet::Invalid},
      {Lock, 5, 1, (uint64_t{1} << 32) + 5, 1, true, ZnLockRangeSet::Granted},
      {Lock, 6, 1, 5, 1, true, ZnLockRangeSet::Granted},  // no 32-bit aliasing
      {Read, 6, 1, kTop, 1, false, 0},
      {Lock, 6, 1, 0, kTop, false, ZnLockRangeSet::Conflict},
  };
  ZnLockRangeSet set;
  int n = 0;
  for (const Step& s : steps) {
    ++n;
    switch (s.op) {
      case Lock: EXPECT_EQ(set.Lock(s.open, s.pid, s.offset, s.length, s.exclusive), s.expect) << "step " << n; break;
      case Unlock: EXPECT_EQ(set.Unlock(s.open, s.pid, s.offset, s.length), s.expect) << "step " << n; break;
      case Read:
      case Write:
        EXPECT_EQ(set.MayAccess(s.open, s.pid, s.offset, s.length, s.op == Write), s.expect != 0) << "step " << n;
        break;
    }
  }
  for (size_t i = 1; i < set.Ranges().size(); ++i) EXPECT_LE(set.Ranges()[i - 1].start, set.Ranges()[i].start);
  EXPECT_EQ(set.RemoveOpen(4), 1u);
  EXPECT_TRUE(set.MayAccess(9, 1, ~uint64_t{0} - 3, 2, true));
}

// A zero-length lock stands at its offset: it meets a lock holding that
// offset past its first byte, in either order, and bars no reading or writing.
TEST(LockRangeSet, ZeroLengthLocksMeetLocksAroundThem) {
  struct Case {
    uint64_t firstOffset, firstLength;
    uint32_t secondOpen;
    uint64_t secondOffset, secondLength;
    bool secondExclusive;
    ZnLockRangeSet::Outcome expect;
  };
  const Case cases[] = {
      // The same owner, both exclusive.
      {10, 0, 1, 10, 0, true, ZnLockRangeSet::Granted},
      {10, 0, 1, 9, 1, true, ZnLockRangeSet::Granted},
      {10, 0, 1, 10, 1, true, ZnLockRangeSet::Granted},
      {10, 0, 1, 11, 1, true, ZnLockRangeSet::Granted},
      {10, 0, 1, 9, 2, true, ZnLockRangeSet::Conflict},
      {10, 0, 1, 10, 2, true, ZnLockRangeSet::Granted},
      {10, 0, 1, 9, 3, true, ZnLockRangeSet::Conflict},
      {9, 1, 1, 10, 0, true, ZnLockRangeSet::Granted},
      {10, 1, 1, 10, 0, true, ZnLockRangeSet::Granted},
      {9, 2, 1, 10, 0, true, ZnLockRangeSet::Conflict},
      {10, 2, 1, 10, 0, true, ZnLockRangeSet::Granted},
      {9, 3, 1, 10, 0, true, ZnLockRangeSet::Conflict},
      {0, 0, 1, 0, 0, true, ZnLockRangeSet::Granted},
      // Another owner; two shared locks never conflict.
      {9, 3, 2, 10, 0, false, ZnLockRangeSet::Conflict},
      {10, 0, 2, 9, 3, false, ZnLockRangeSet::Conflict},
      {~uint64_t{0} - 9, 10, 2, ~uint64_t{0}, 0, true, ZnLockRangeSet::Conflict},
  };
  for (const Case& c : cases) {
    ZnLockRangeSet set;
    ASSERT_EQ(set.Lock(1, 1, c.firstOffset, c.firstLength, true), ZnLockRangeSet::Granted);
    EXPECT_EQ(set.Lock(c.secondOpen, 1, c.secondOffset, c.secondLength, c.secondExclusive), c.expect)
        << c.firstOffset << "/" << c.firstLength << " then " << c.secondOffset << "/" << c.secondLength;
  }
  ZnLockRangeSet shared;
  ASSERT_EQ(shared.Lock(1, 1, 9, 3, false), ZnLockRangeSet::Granted);
  EXPECT_EQ(shared.Lock(2, 1, 10, 0, false), ZnLockRangeSet::Granted);
  ZnLockRangeSet zero;
  ASSERT_EQ(zero.Lock(1, 1, 10, 0, true), ZnLockRangeSet::Granted);
  EXPECT_TRUE(zero.MayAccess(2, 1, 5, 10, true));
  EXPECT_TRUE(zero.MayAccess(2, 1, 5, 10, false));
}

// A long lock far before an offset still bars it: the scan reaches back.
TEST(LockRangeSet, LongLockReachesForward) {
  ZnLockRangeSet set;
  for (uint64_t i = 0; i < 100; ++i) ASSERT_EQ(set.Lock(1, 1, 1000 + i * 10, 5, true), ZnLockRangeSet::Granted);
  ASSERT_EQ(set.Lock(2, 1, 0, 1u << 20, false), ZnLockRangeSet::Conflict);
  ASSERT_EQ(set.Lock(2, 1, 0, 999, false), ZnLockRangeSet::Granted);
  ASSERT_EQ(set.Lock(3, 1, 2000, 1000, true), ZnLockRangeSet::Granted);
  EXPECT_FALSE(set.MayAccess(4, 1, 500, 1, true));
  EXPECT_FALSE(set.MayAccess(4, 1, 2999, 1, false));
  EXPECT_TRUE(set.MayAccess(4, 1, 3000, 1, false));
  EXPECT_EQ(set.RemoveOpen(2), 1u);
  EXPECT_TRUE(set.MayAccess(4, 1, 500, 1, true));
}

TEST(LockFileId, DeviceFoldsLikeTheKernel) {
  EXPECT_EQ(ZnLockFileId::FoldDevice(makedev(8, 1)), 0x801u);
  EXPECT_EQ(ZnLockFileId::FoldDevice(makedev(259, 3)), 0x10303u);
  EXPECT_EQ(ZnLockFileId::FoldDevice(makedev(0, 0x12345)), 0x12300045u);
  EXPECT_EQ(ZnLockFileId::FoldDevice(makedev(4095, 0xfffff)), 0xfffffffful);
  // Every device Linux can make folds to a distinct number.
  std::set<uint32_t> seen;
  for (uint32_t major : {0u, 1u, 8u, 253u, 259u, 4095u}) {
    for (uint32_t minor : {0u, 1u, 255u, 256u, 0x12345u, 0xfffffu}) {
      EXPECT_TRUE(seen.insert(ZnLockFileId::FoldDevice(makedev(major, minor))).second) << major << ":" << minor;
    }
  }
}

TEST(LockFileId, InodesBelowTwoToThe31PassUnchanged) {
  EXPECT_EQ(ZnLockFileId::FoldInode(2), 2u);
  EXPECT_EQ(ZnLockFileId::FoldInode(0x7fffffff), 0x7fffffffu);
  EXPECT_FALSE(ZnLockFileId::IsFolded(0x7fffffff));
  for (uint64_t inode : {uint64_t{0x80000000}, uint64_t{0x100000002}, ~uint64_t{0}}) {
    uint32_t folded = ZnLockFileId::FoldInode(inode);
    EXPECT_TRUE(ZnLockFileId::IsFolded(folded)) << inode;
  }
  // Numbers that differ only above bit 31 do not fold together.
  EXPECT_NE(ZnLockFileId::FoldInode(0x100000002), ZnLockFileId::FoldInode(0x200000002));
  struct stat st {};
  st.st_dev = makedev(8, 2);
  st.st_ino = 12;
  ZnLockFileId id = ZnLockFileId::Fold(st);
  EXPECT_EQ(id.device, 0x802u);
  EXPECT_EQ(id.inode, 12u);
}

}  // namespace lockrules_test
