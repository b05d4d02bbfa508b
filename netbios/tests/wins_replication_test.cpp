// Copies of the WINS database: the dump schedule, the reload of
// "winsdbase", pulls from a partner that answers well or badly, and the
// merge of what a partner sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/ZnPacket.h"
#include "netbios/ZnReplicationWINS.h"
#include "netbios/ZnWINSDump.h"
#include "netbios/ZnWinsServerLimits.h"
#include "netbios/ZnWinsServerStore.h"
#include "system/ZnEventLoop.h"

namespace wins_replication_test {
namespace {

using Bytes = std::vector<unsigned char>;

const ZnInetAddr kA(10, 0, 0, 1);
const ZnInetAddr kB(10, 0, 0, 2);
const ZnInetAddr kPartner(10, 0, 0, 7);
const ZnInetAddr kThird(10, 0, 0, 8);
// Expiry times in the records are absolute seconds on this clock, so 100500 is 500 seconds ahead
// and 99999 has already passed by one second.
const ZnTimeVal kNow(100000, 0);

// Stands in for the event loop without running one. A client can register its timers here, and
// Timers() shows how many are still listed, which is how the tests see that a deleted pull leaves
// nothing behind.
class FakeLoop : public ZnEventLoopBase {
 public:
  FakeLoop() : ZnEventLoopBase(ZnEventRegistry::TellRemoved::afterUnlisting) {}
  int EnterEventLoop() override { return 0; }
  unsigned int Timers() const { return registry.TimeoutCount(); }
};

ZnWINSEntryDump Record(const char* name, bool group, uint32_t expiry, ZnInetAddr source, ZnInetAddr sync,
                       std::vector<ZnInetAddr> addresses) {
  ZnWINSEntryDump e;
  e.name(ZnWINSName(ZnCString(name)));
  e.type(0x20);
  e.group(group ? 1 : 0);
  e.time(expiry);
  e.source(source);
  e.syncsource(sync);
  ZnStructList<ZnInetAddr> list;
  for (const auto& a : addresses) list.Insert(a);
  e.addresses(list);
  e.SetCountFromList();
  return e;
}

ZnWINSDatabaseDump Database(std::vector<ZnWINSEntryDump> records) {
  ZnStructList<ZnWINSEntryDump> list;
  for (auto& r : records) list.Insert(r);
  ZnWINSDatabaseDump db;
  db.entries(list);
  db.SetCountFromList();
  return db;
}

// A pipe answer: header and response of kind 0 from host "PARTNER".
Bytes Answer(ZnWINSDatabaseDump db) {
  // The response has to be complete before the header is made, because the header carries its
  // size. The result is the header's bytes followed directly by the response's.
  ZnWINSSyncResponse response;
  response.name(ZnWINSString(ZnCString("PARTNER")));
  response.data(db);
  ZnWINSSyncResponseHeader header;
  header.length(response.HowBig());
  Bytes out(header.Where(), header.Where() + header.HowBig());
  out.insert(out.end(), response.Where(), response.Where() + response.HowBig());
  return out;
}

// The number after the @ is the last byte of the sync source: 0 for a record that is no copy, 7
// for kPartner and 8 for kThird.
std::string Names(const ZnWINSEntryTable& table) {
  std::string s;
  for (const auto& n : table.Entries()) {
    if (!s.empty()) s += " ";
    for (uint32_t i = 0; i < n.entry.TrimmedName().Length(); ++i) s.push_back(char(n.entry.TrimmedName().CharAt(i)));
    s += "@" + std::to_string(n.entry.syncsource.AsUint32() & 0xFF);
  }
  return s;
}

TEST(WinsReplicationSchedule, DumpsGrowToTheMaximum) {
  // The gap starts at 1, grows by 2 and stops at 12: 1, 3, 5, 7, 9, 11, then 12 where 13 would be
  // next. The running sums are the times expected below.
  ZnWINSStore::Interval interval(1, 2, 12);
  std::vector<uint32_t> at = {0};
  while (at.size() < 10) at.push_back(at.back() + interval.Next());
  EXPECT_EQ(at, (std::vector<uint32_t>{0, 1, 4, 9, 16, 25, 36, 48, 60, 72}));
}

TEST(WinsReplicationReload, StaticAndFirstRecordsWin) {
  ZnWINSEntryTable table;
  ZnDList<ZnInetAddr> one(1);
  one.Insert(kA);
  table.Append(ZnWINSEntry(ZnName(ZnUniString("STATIC"), ZnMachine::kServer, false), one, ZnInetAddr(), 0, false));
  // Three of these six records meet an obstacle of their own: CONF has no source, EMPTY has no
  // address, and STATIC is already in the table. The second WG loses to the first, which leaves WG
  // and COPY to be added.
  ZnWINSDatabaseDump db = Database(
      {Record("STATIC", false, 200000, kB, ZnInetAddr(), {kB}), Record("WG", true, 200000, kA, ZnInetAddr(), {kA}),
       Record("WG", true, 200000, kB, ZnInetAddr(), {kB}),
       Record("CONF", false, 200000, ZnInetAddr(), ZnInetAddr(), {kB}),
       Record("EMPTY", false, 200000, kA, ZnInetAddr(), {}), Record("COPY", false, 200000, kA, kPartner, {kA})});
  ZnPacket bytes;
  bytes.data = ZnByteBuffer(db.Where(), db.HowBig());
  ASSERT_TRUE(ZnWINSStore::Reload(table, bytes, 100));
  EXPECT_EQ(Names(table), "STATIC@0 WG@0 COPY@7");
  EXPECT_EQ(*table.First(ZnName(ZnUniString("WG"), ZnMachine::kServer, true))->Addr(), kA);

  // The dump written back out reads the same.
  ZnWINSDatabaseDump out;
  ZnWINSStore::DumpOf(table, out);
  ZnPacket again;
  again.data = ZnByteBuffer(out.Where(), out.HowBig());
  ZnWINSEntryTable reloaded;
  ASSERT_TRUE(ZnWINSStore::Reload(reloaded, again, 100));
  EXPECT_EQ(Names(reloaded), "WG@0 COPY@7");

  ZnPacket damaged;
  damaged.data = ZnByteBuffer("WINZ", 4);
  EXPECT_FALSE(ZnWINSStore::Reload(reloaded, damaged, 100));
  // The cap stops the reload.
  ZnWINSEntryTable small;
  ASSERT_TRUE(ZnWINSStore::Reload(small, bytes, 1));
  // Reaching the cap is no failure: the reload still returns true and keeps the one record that
  // fitted.
  EXPECT_EQ(small.Size(), 1u);
}

TEST(WinsReplicationMerge, OnlyNewNamesWithBoundedLives) {
  ZnWINSEntryTable table;
  ZnDList<ZnInetAddr> one(1);
  one.Insert(kA);
  ZnWINSEntry local(ZnName(ZnUniString("LOCAL"), ZnMachine::kServer, false), one, kA, 0, false);
  local.created = kNow + ZnTimeVal(10, 0);
  table.Append(local);
  const Bytes answer = Answer(Database({
      Record("LOCAL", false, 900000, kB, ZnInetAddr(), {kB}),           // held here: untouched
      Record("OWN", false, 100500, kB, ZnInetAddr(), {kB}),             // the partner's own
      Record("VIA", false, 100500, kB, kThird, {kB}),                   // copied from a third
      Record("LONG", false, 0xFFFFFFF0, kB, ZnInetAddr(), {kB}),        // lives too long
      Record("CONF", false, 100500, ZnInetAddr(), ZnInetAddr(), {kB}),  // would look configured
      Record("GONE", false, 99999, kB, ZnInetAddr(), {kB}),             // already expired
  }));
  ZnUniString partnerName;
  // The first 11 bytes are the pipe header, seven fixed bytes and a four-byte length. Merge
  // expects the response alone, so they are skipped.
  ASSERT_TRUE(ZnWINSStore::Merge(table, ZnByteBuffer(answer.data() + 11, uint32_t(answer.size() - 11)), kPartner, kNow,
                                 3600, 100, partnerName));
  EXPECT_EQ(partnerName, ZnUniString("PARTNER"));
  // A record without a sync source gets the partner's address, hence 7, while VIA keeps the 8 it
  // came with. GONE ended at 99999, before kNow, and is left out.
  EXPECT_EQ(Names(table), "LOCAL@0 OWN@7 VIA@8 LONG@7 CONF@7");
  EXPECT_EQ(*table.First(ZnName(ZnUniString("LOCAL"), ZnMachine::kServer, false))->Addr(), kA);
  EXPECT_EQ(table.First(ZnName(ZnUniString("LONG"), ZnMachine::kServer, false))->created, kNow + ZnTimeVal(3600, 0));
  EXPECT_FALSE(table.First(ZnName(ZnUniString("CONF"), ZnMachine::kServer, false))->IsStatic());
  // Everything merged expires in time.
  EXPECT_EQ(table.Expire(kNow + ZnTimeVal(3601, 0)), 5u);

  const Bytes refusal = {1};
  EXPECT_FALSE(ZnWINSStore::Merge(table, ZnByteBuffer(refusal.data(), 1), kPartner, kNow, 3600, 100, partnerName));
}

// A partner that serves a scripted byte stream through the pipe.
class FakePartner : public ZnWINSReplication {
 public:
  FakePartner(FakeLoop& loop, Bytes stream, Done done)
      : ZnWINSReplication(&loop, kPartner, 60, 60, std::move(done)), stream_(std::move(stream)) {}
  Bytes written;
  uint32_t reads = 0;
  uint32_t largest = 0;

  // The pipe read still outstanding, as the client has it.
  void Outstanding() {
    // The overridden ReadPipe does not touch the base client's state, so the test sets it by hand
    // to look like a read in flight before the object is destroyed.
    ZnSMBClient::state_ = ZnSMBClientValues::StateRead;
    callback_ = ResultCallback();
  }

 protected:
  // Operations of this partner stay pending. The test completes them itself by calling Replicate
  // or ApiCB with the result.
  Result OpenPipe() override { return kPending; }
  Result WriteRequest(const ZnByteBuffer& request) override {
    written.assign(request.Data(), request.Data() + request.Length());
    return kPending;
  }
  Result ReadPipe(uint32_t count, ZnByteBuffer& into) override {
    ++reads;
    largest = count > largest ? count : largest;
    // At the end of the stream n becomes 0 and the read delivers an empty buffer, which is how a
    // cut-off answer shows itself to the pull.
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(stream_.size() - at_));
    into = ZnByteBuffer(stream_.data() + at_, n);
    at_ += n;
    return kPending;
  }
  Result ClosePipe() override { return kPending; }

 private:
  Bytes stream_;
  size_t at_ = 0;
};

TEST(WinsReplicationPull, BadAnswersMergeNothing) {
  std::vector<ZnWINSEntryDump> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back(Record(("N" + std::to_string(i)).c_str(), false, 200000, kB, ZnInetAddr(), {kB}));
  }
  const Bytes good = Answer(Database(many));
  ASSERT_GT(good.size(), 8000u);
  Bytes badMagic = good;
  badMagic[3] = 'X';
  Bytes shortHeader(good.begin(), good.begin() + 7);
  // The header still promises the full length, so the pull runs out of data one byte early.
  Bytes truncated(good.begin(), good.end() - 1);
  // The last four bytes are the length. 0x01000001 reads the same in either byte order.
  Bytes huge = {'R', 'U', 'R', 'U', 'R', 'I', 'R', 0x01, 0x00, 0x00, 0x01};  // 16 MiB + 1
  struct Case {
    const char* what;
    Bytes stream;
    bool ok;
    ZnSMBClientValues::Reason reason;
    uint32_t merged;
  };
  const Case cases[] = {
      {"whole answer in pieces", good, true, ZnSMBClientValues::ErrNone, 300},
      {"bad header", badMagic, false, ZnSMBClientValues::ErrBadValue, 0},
      {"short header", shortHeader, false, ZnSMBClientValues::ErrBadValue, 0},
      {"header longer than the data", truncated, false, ZnSMBClientValues::ErrRead, 0},
      {"length beyond the cap", huge, false, ZnSMBClientValues::ErrBadValue, 0},
  };
  for (const Case& c : cases) {
    FakeLoop loop;
    ZnWINSEntryTable table;
    int outcomes = 0;
    bool outcome = false;
    FakePartner partner(loop, c.stream, [&](ZnWINSReplication& r, bool ok) {
      ++outcomes;
      outcome = ok;
      ZnUniString name;
      if (ok) ZnWINSStore::Merge(table, r.Response(), r.partner, kNow, 3600, 1000, name);
    });
    EXPECT_EQ(loop.Timers(), 1u);
    ZnSMBClient::Result r = partner.Replicate(ZnSMBClient::kDone, true);
    // These calls take the place of the event loop, each completing the pending operation. The
    // guard ends the loop if a pull never finishes.
    for (int guard = 0; r == ZnSMBClient::kPending && guard < 100; ++guard) {
      r = partner.Replicate(ZnSMBClient::kDone, false);
    }
    EXPECT_EQ(outcomes, 1) << c.what;
    EXPECT_EQ(outcome, c.ok) << c.what;
    EXPECT_EQ(r, c.ok ? ZnSMBClient::kDone : ZnSMBClient::kFailed) << c.what;
    if (!c.ok) {
      EXPECT_EQ(partner.Reason(), c.reason) << c.what;
    }
    EXPECT_EQ(table.Size(), c.merged) << c.what;
    EXPECT_EQ(partner.Step(), 0u) << c.what;
    EXPECT_LE(partner.largest, ZnWINSReplication::kChunk) << c.what;
    EXPECT_EQ(partner.written, (Bytes{'R', 'U', 'R', 'U', 'R', 'I', 'R', 0, 0x07})) << c.what;
    if (c.stream == huge) {
      // The length is judged from the header alone, so no second read is made for a body of that
      // size.
      EXPECT_EQ(partner.reads, 1u);
    }
  }
}

TEST(WinsReplicationPull, AFailedOperationEndsThePull) {
  FakeLoop loop;
  int failures = 0;
  FakePartner partner(loop, {}, [&](ZnWINSReplication&, bool ok) { failures += ok ? 0 : 1; });
  EXPECT_EQ(partner.Replicate(ZnSMBClient::kDone, true), ZnSMBClient::kPending);
  // The pipe open is still pending here. Reporting it as failed must call the outcome callback
  // once and put the step back to 0, ready for another pull.
  EXPECT_EQ(partner.Replicate(ZnSMBClient::kFailed, false), ZnSMBClient::kFailed);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(partner.Step(), 0u);
  EXPECT_NE(partner.lastFailure, ZnTimeVal());
}

TEST(WinsReplicationLife, DeletingDuringAPullEndsItAndTellsNobody) {
  FakeLoop loop;
  int told = 0;
  {
    FakePartner partner(loop, Answer(Database({})), [&](ZnWINSReplication&, bool) { ++told; });
    // Session open, pipe opened, request written: the header is being read.
    partner.ApiCB(nullptr, ZnSMBClient::kDone);
    partner.ApiCB(nullptr, ZnSMBClient::kDone);
    partner.ApiCB(nullptr, ZnSMBClient::kDone);
    ASSERT_EQ(partner.Step(), 3u);
    partner.Outstanding();
  }
  // The constructor registered one timer, as the earlier test shows, and destruction has to take
  // it off the loop again.
  EXPECT_EQ(loop.Timers(), 0u);
  EXPECT_EQ(told, 0);
}

}  // namespace
}  // namespace wins_replication_test
