/*
 * Checks the packed reply records on their own, without a request or a session. A record is built
 * from a data descriptor and mostly a level; HowBig gives its fixed size, or zero if the two do
 * not fit together, and PointerAt gives the offset of a string pointer within it. The tests cover
 * sizes first, then pointer offsets, then exact bytes after the setters have run. All the expected
 * numbers follow from the descriptor letters: B is one byte, W two, D and z four, and a number
 * repeats the letter before it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ipc/ZnRAPRecords.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Asks for the size first and touches the buffer only when it is not zero. The bytes are copied,
// so the result does not depend on the record afterwards.
template <class R>
Bytes Image(R& record) {
  const uint32_t n = record.HowBig();
  return n == 0 ? Bytes() : Bytes(record.Where(), record.Where() + n);
}

TEST(RapRecords, EachRecordPacksOnlyForTheDescriptorOfItsLevel) {
  struct Case {
    const char* what;
    uint32_t size;
    uint32_t got;
  };
  // B13BWz is 13 + 1 + 2 + 4 = 20 bytes. Levels 0, 2 and 91 give their size whatever the
  // descriptor says, while level 1 insists on its own and level 3 has no layout.
  ZnLANMANIPCNetShareEnum share1("B13BWz", 1), share1bad("B13BW", 1), share2("anything", 2), share91("", 91),
      share3("B13BWz", 3), share0("x", 0);
  ZnLANMANIPCNetRemoteTOD tod("DDBBBBWWBBWB"), todbad("DDBBBBWWBBW");
  // A descriptor that is valid for level 10 is still refused at level 1: it is the pair that must
  // match.
  ZnLANMANIPCNetServerGetInfo server1("B16BBDz", 1), server10("zzzBBzz", 10), server1bad("zzzBBzz", 1);
  ZnLANMANIPCNetServerEnum entry0("B16", 0), entry1("B16BBDz", 1), entry100("B16BBDDz", 100),
      entry100bad("B16BBDz", 100);
  // Two different layouts share a size: level 2 is 13 + 1 + 6 + 20 + 4 and level 3 is 4 + 8 + 16 +
  // 4 + 8 + 4, both 44.
  ZnLANMANIPCPrintQueueInfo queue0("B13", 0), queue2("B13BWWWzzzzzWN", 2), queue3("zWWWWzzzzWWzzl", 3),
      queue1("B13", 1);
  ZnLANMANIPCPrintJobInfo job("WB21BB16B10zWWzDDz", 2), jobbad("WB21BB16B10zWWzDDz", 1);
  ZnLANMANIPCPrintDriverDataInfo driver;
  ZnLANMANIPCWWkstaUserLogon logon("WB21BWDWWDDDDDDDzzzD", 1);
  // A lower-case b21 takes a four-byte pointer in the record, not 21 bytes; that is how the total
  // comes to 86.
  ZnLANMANIPCNetUserGetInfo user("B21BzzzWDDzzDDWWzWzDWb21W", 11), user10("B21BzzzWDDzzDDWWzWzDWb21W", 10);
  ZnLANMANIPCNetwkstaUserLogoff logoff("WDW", 1), logoffbad("WDW", 2);
  ZnLANMANIPCNetWkstaGetInfo wksta("zzzBBzz"), wkstabad("zzzBBz");
  const Case cases[] = {
      {"share 1", 20, share1.HowBig()},
      {"share 1 B13BW", 0, share1bad.HowBig()},
      {"share 2", 40, share2.HowBig()},
      {"share 91", 68, share91.HowBig()},
      {"share 3", 0, share3.HowBig()},
      {"share 0", 13, share0.HowBig()},
      {"tod", 21, tod.HowBig()},
      {"tod short descriptor", 0, todbad.HowBig()},
      {"server 1", 26, server1.HowBig()},
      {"server 10", 22, server10.HowBig()},
      {"server 1 of 10", 0, server1bad.HowBig()},
      {"entry 0", 16, entry0.HowBig()},
      {"entry 1", 26, entry1.HowBig()},
      {"entry 100", 30, entry100.HowBig()},
      {"entry 100 bad", 0, entry100bad.HowBig()},
      {"queue 0", 13, queue0.HowBig()},
      {"queue 2", 44, queue2.HowBig()},
      {"queue 3", 44, queue3.HowBig()},
      {"queue 1", 0, queue1.HowBig()},
      {"job", 74, job.HowBig()},
      {"job level 1", 0, jobbad.HowBig()},
      {"driver", 40, driver.HowBig()},
      {"logon", 78, logon.HowBig()},
      {"user 11", 86, user.HowBig()},
      {"user 10", 0, user10.HowBig()},
      {"logoff", 8, logoff.HowBig()},
      {"logoff 2", 0, logoffbad.HowBig()},
      {"wksta", 22, wksta.HowBig()},
      {"wksta bad", 0, wkstabad.HowBig()},
  };
  // The sizes were taken while the table was built, so the label is what tells which record
  // failed.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.size) << c.what;
  // A record that packs to nothing points nowhere.
  EXPECT_EQ(share1bad.PointerAt(ZnLANMANIPCNetShareEnum::remark), kZnRAPNoPointer);
  EXPECT_EQ(share1bad.PointerAt(ZnLANMANIPCNetShareEnum::path), kZnRAPNoPointer);
  EXPECT_EQ(user10.PointerAt(ZnLANMANIPCNetUserGetInfo::comment), kZnRAPNoPointer);
}

// An offset is the sum of the fields before it. In share level 2 the path follows 13 + 1 + 2 + 4 +
// 2 + 2 + 2 = 26 bytes. A field that the level lacks, such as the path at level 1, gives
// kZnRAPNoPointer, since 0 is a real offset: the queue name at level 3 sits there.
TEST(RapRecords, PointerPositionsFollowTheLayout) {
  ZnLANMANIPCNetShareEnum share1("B13BWz", 1), share2("", 2);
  EXPECT_EQ(share1.PointerAt(ZnLANMANIPCNetShareEnum::remark), 16u);
  EXPECT_EQ(share1.PointerAt(ZnLANMANIPCNetShareEnum::path), kZnRAPNoPointer);
  EXPECT_EQ(share2.PointerAt(ZnLANMANIPCNetShareEnum::path), 26u);
  ZnLANMANIPCPrintQueueInfo queue3("zWWWWzzzzWWzzl", 3), queue2("B13BWWWzzzzzWN", 2);
  using Q = ZnLANMANIPCPrintQueueInfo;
  EXPECT_EQ(queue3.PointerAt(Q::queue), 0u);
  EXPECT_EQ(queue3.PointerAt(Q::printers), 32u);
  EXPECT_EQ(queue3.PointerAt(Q::driver_data), 40u);
  EXPECT_EQ(queue3.PointerAt(Q::destinations), kZnRAPNoPointer);
  EXPECT_EQ(queue2.PointerAt(Q::destinations), 28u);
  EXPECT_EQ(queue2.PointerAt(Q::comment), 36u);
  // Byte 10 is the low half of the fourth word after the leading pointer (4 + 3 * 2). No setter
  // was called, so the record fills it in itself.
  EXPECT_EQ(Image(queue3)[10], 5);  // the constant of level 3
  ZnLANMANIPCWWkstaUserLogon logon("WB21BWDWWDDDDDDDzzzD", 1);
  EXPECT_EQ(logon.PointerAt(ZnLANMANIPCWWkstaUserLogon::script_path), 70u);
  ZnLANMANIPCNetUserGetInfo user("B21BzzzWDDzzDDWWzWzDWb21W", 11);
  EXPECT_EQ(user.PointerAt(ZnLANMANIPCNetUserGetInfo::workstations), 70u);
}

TEST(RapRecords, GoldenBytes) {
  // Names: 13 bytes with no zero for a long share name; a 16-character
  // server-list name is cut to 15 and a zero.
  ZnLANMANIPCNetShareEnum share("B13BWz", 1);
  // Sixteen characters go into a field of 13: A to M remain, and the zero after M is the separate
  // B of the descriptor.
  share.servicename(ZnCString("ABCDEFGHIJKLMNOP"));
  share.type(1);
  const Bytes s = Image(share);
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 16),
            (Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 0, 1, 0}));

  ZnLANMANIPCNetServerEnum entry("B16BBDDz", 100);
  entry.name(ZnCString("ABCDEFGHIJKLMNOP"));
  entry.address(0xC0A80114);  // 192.168.1.20
  const Bytes e = Image(entry);
  EXPECT_EQ(e[14], 'O');
  EXPECT_EQ(e[15], 0);
  EXPECT_EQ(Bytes(e.begin() + 22, e.begin() + 26), (Bytes{0x14, 0x01, 0xA8, 0xC0}));

  ZnLANMANIPCNetServerGetInfo server("B16BBDz", 1);
  // Here a 16-character name fills its field completely and has no closing zero, unlike the
  // server-list entry above.
  server.netbios_name(ZnCString("SERVERNAMELONGER"));
  server.major(3);
  server.minor(51);
  server.type(0x20A);
  const Bytes v = Image(server);
  EXPECT_EQ(Bytes(v.begin(), v.begin() + 16), Bytes(reinterpret_cast<const uint8_t*>("SERVERNAMELONGER"),
                                                    reinterpret_cast<const uint8_t*>("SERVERNAMELONGER") + 16));
  // Major 3 and minor 51 (0x33) take one byte each, then the type 0x20A follows as four bytes,
  // lowest first.
  EXPECT_EQ(Bytes(v.begin() + 16, v.begin() + 22), (Bytes{0x03, 0x33, 0x0A, 0x02, 0x00, 0x00}));

  ZnLANMANIPCPrintDriverDataInfo driver;
  driver.version(1000);
  driver.device_name(ZnCString("NULL"));
  const Bytes d = Image(driver);
  // The record starts with its own size, 0x28 or 40, then the version 1000 as E8 03, and the
  // device name from byte 8.
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 12), (Bytes{0x28, 0, 0, 0, 0xE8, 0x03, 0, 0, 'N', 'U', 'L', 'L'}));

  ZnLANMANIPCNetwkstaUserLogoff logoff("WDW", 1);
  logoff.code(0);
  logoff.duration(1);
  logoff.num_logons(0xFFFF);
  EXPECT_EQ(Image(logoff), (Bytes{0, 0, 1, 0, 0, 0, 0xFF, 0xFF}));

  ZnLANMANIPCNetUserGetInfo user("B21BzzzWDDzzDDWWzWzDWb21W", 11);
  user.last_logon(0xFFFFFFFF);
  user.max_storage(0xFFFFFFFF);
  user.units_per_week(168);
  const Bytes u = Image(user);
  EXPECT_EQ(u[78], 168);
  EXPECT_EQ(Bytes(u.begin() + 52, u.begin() + 56), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(u.begin() + 74, u.begin() + 78), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  // The b21 pointer was never set and must stay zero.
  EXPECT_EQ(Bytes(u.begin() + 80, u.begin() + 84), (Bytes{0, 0, 0, 0}));

  ZnLANMANIPCPrintJobInfo job("WB21BB16B10zWWzDDz", 2);
  job.job_id(7);
  job.user_name(ZnCString("alice"));
  job.data_type(ZnCString("PM_Q_RAW"));
  job.position(2);
  job.size(0x01020304);
  const Bytes j = Image(job);
  // The offsets follow the descriptor: id at 0, user at 2, data type at 2 + 21 + 1 + 16 = 40,
  // position at 40 + 10 + 4 = 54 and size at 66.
  EXPECT_EQ(j[0], 7);
  EXPECT_EQ(j[2], 'a');
  EXPECT_EQ(j[40], 'P');
  EXPECT_EQ(j[54], 2);
  EXPECT_EQ(Bytes(j.begin() + 66, j.begin() + 70), (Bytes{4, 3, 2, 1}));
}

}  // namespace
