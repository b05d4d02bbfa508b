// LAN Manager remote-administration blocks and structures: golden bytes,
// prefixes of valid replies, and the list reading rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smbclient/ZnSMBCRAP.h"
#include "wire/tests/record_bytes.h"

namespace rap_test {

using record_bytes::Block;
using record_bytes::Bytes;
using record_bytes::Image;

// Checks the remote-administration records from both ends: request blocks are filled and compared
// with expected bytes, replies are read from hand-built blocks and packed back. Cat, Text and LE
// build those bytes without using the record classes, and the constants made from them serve as
// single structures and as parts of larger replies. Consumed runs a read over an exact-size copy
// and reports how far it went. The function number, level and count handed to a reader choose the
// layout, since the reply data does not name its own; a queue's job count is the exception, read
// from the queue entry itself.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Width 0 gives a zero-terminated string; another width gives a fixed field, zero-filled or cut. A
// string as long as its width therefore has no terminator.
Bytes Text(const std::string& s, size_t width = 0) {
  Bytes out(s.begin(), s.end());
  if (width == 0) {
    out.push_back(0);
  } else {
    out.resize(width, 0);
  }
  return out;
}

// Low byte first: LE(0x00010064, 4) gives 64 00 01 00 in hex. n may be at most 8, as a shift by 64
// or more on a 64-bit value is undefined.
Bytes LE(uint64_t v, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// Reads a record from a heap copy of exactly the first n bytes (so that a
// read past the end shows under the sanitizers); gives the bytes consumed.
template <class Read>
uint32_t Consumed(const Bytes& bytes, size_t n, Read read, bool* valid) {
  const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
  const unsigned char* cursor = prefix.data();
  uint32_t remaining = static_cast<uint32_t>(n);
  *valid = read(cursor, remaining);
  // The pointer and the count must move together; a reader that advanced only one would mislead
  // whatever reads next from the same block.
  EXPECT_EQ(cursor, prefix.data() + (n - remaining));
  return static_cast<uint32_t>(n) - remaining;
}

// A level 1 share entry is 13 + 1 + 2 + 4 = 20 bytes: name, filler, type and comment offset. The
// reply tests below rely on this size.
const Bytes kShare1 = Cat({Text("PUBLIC", 13), {0}, LE(0, 2), LE(0x00010064, 4)});
const Bytes kShare2 = Cat({Text("IPC$", 13), {0}, LE(3, 2), LE(0x0001006B, 4)});

TEST(RAPRequest, ParameterBlocksPackAsTheProtocolHasThem) {
  // The command word and the two descriptor strings lead each block, and the command decides which
  // fields follow. Here they are the level and the buffer size, 4096 = 0x1000, sent as 0, 0x10.
  ZnSMBCLanman_ReqParams shares;
  shares.command(ZnSMBClientValues::IPCNetShareEnum);
  shares.reqparams_enc("WrLeh");
  shares.respdata_enc("B13BWz");
  shares.infolevel(1);
  shares.bufsize(4096);
  EXPECT_EQ(Image(shares), Cat({{0, 0}, Text("WrLeh"), Text("B13BWz"), {1, 0, 0, 0x10}}));

  // Command 81 is 0x51, and the job number is the only field after the descriptors.
  ZnSMBCLanman_ReqParams del;
  del.command(ZnSMBClientValues::IPCDOSPrintJobDel);
  del.reqparams_enc("W");
  del.respdata_enc("");
  del.job(7);
  EXPECT_EQ(Image(del), (Bytes{0x51, 0, 'W', 0, 0, 7, 0}));

  // Strings in their own codeset, never with a pad byte.
  ZnSMBCLanman_ReqParams user;
  user.command(ZnSMBClientValues::IPCNetUserGetInfo);
  user.reqparams_enc("zWrLh");
  user.respdata_enc("B21BzzzWDDzzDDWWzWzDWb21W");
  user.username(ZnSMBCUniString<true, true>("ab", 44));
  user.infolevel(11);
  user.bufsize(4096);
  EXPECT_EQ(Image(user),
            Cat({{56, 0}, Text("zWrLh"), Text("B21BzzzWDDzzDDWWzWzDWb21W"), {'a', 0, 'b', 0, 0, 0}, {11, 0, 0, 0x10}}));

  // The four-byte service mask and then the domain come after the buffer size, unlike the user
  // name above, which comes before the level.
  ZnSMBCLanman_ReqParams servers;
  servers.command(ZnSMBClientValues::IPCNetServerEnum);
  servers.reqparams_enc("WrLehDz");
  servers.respdata_enc("B16BBDz");
  servers.infolevel(1);
  servers.bufsize(4096);
  servers.service(0xFFFFFFFF);
  servers.domain(ZnSMBCUniString<true, true>("WG", 30));
  EXPECT_EQ(Image(servers),
            Cat({{104, 0}, Text("WrLehDz"), Text("B16BBDz"), {1, 0, 0, 0x10}, LE(0xFFFFFFFF, 4), Text("WG")}));

  // The queue name precedes the level, and the auxiliary descriptor closes the block, after the
  // buffer size.
  ZnSMBCLanman_ReqParams queue;
  queue.command(ZnSMBClientValues::IPCDOSPrintGetInfo);
  queue.reqparams_enc("zWrLh");
  queue.respdata_enc("B13BWWWzzzzzWN");
  queue.queue(ZnSMBCUniString<true, true>("lp", 30));
  queue.infolevel(2);
  queue.bufsize(4096);
  queue.auxdata_enc("WB21BB16B10zWWzDDz");
  EXPECT_EQ(
      Image(queue),
      Cat({{70, 0}, Text("zWrLh"), Text("B13BWWWzzzzzWN"), Text("lp"), {2, 0, 0, 0x10}, Text("WB21BB16B10zWWzDDz")}));

  // The level alone follows the descriptors; no buffer size is packed for this function.
  ZnSMBCLanman_ReqParams tod;
  tod.command(ZnSMBClientValues::IPCNetRemoteTOD);
  tod.reqparams_enc("rL");
  tod.respdata_enc("DDBBBBWWBBWB");
  tod.infolevel(21);
  EXPECT_EQ(Image(tod), Cat({{91, 0}, Text("rL"), Text("DDBBBBWWBBWB"), {21, 0}}));

  ZnSMBCLanman_ReqParams set;
  set.command(ZnSMBClientValues::IPCDOSPrintJobSetInfo);
  set.reqparams_enc("WWsTP");
  set.respdata_enc("WB21BB16B10zWWzDDz");
  set.job(9);
  set.infolevel(1);
  set.infofield(11);
  EXPECT_EQ(Image(set), Cat({{147, 0}, Text("WWsTP"), Text("WB21BB16B10zWWzDDz"), {9, 0, 1, 0, 11, 0}}));

  // An unknown function packs its head alone.
  set.command(5);
  // The job, level and field set above are still in the object but are left out, because the
  // command picks what is packed.
  EXPECT_EQ(Image(set), Cat({{5, 0}, Text("WWsTP"), Text("WB21BB16B10zWWzDDz")}));
}

TEST(RAPRequest, DataBlockCarriesTheCommentOfAJobOnly) {
  ZnSMBCLanman_ReqData comment(ZnSMBClientValues::IPCDOSPrintJobSetInfo);
  comment.name(ZnSMBCUniString<true, true>("hi", 30));
  EXPECT_EQ(Image(comment), Text("hi"));
  comment.name(ZnSMBCUniString<true, true>("hi", 44));
  EXPECT_EQ(Image(comment), (Bytes{'h', 0, 'i', 0, 0, 0}));
  // The name is set in each of these records and still takes no room: the command given to the
  // constructor decides whether it is packed.
  for (uint32_t command : {0u, 56u, 70u, 81u, 91u, 104u}) {
    ZnSMBCLanman_ReqData other(command);
    other.name(ZnSMBCUniString<true, true>("hi", 30));
    EXPECT_EQ(other.HowBig(), 0u) << command;
  }
}

TEST(RAPReplyParams, StatusThenTheFunctionsWords) {
  struct Case {
    uint32_t command;
    Bytes bytes;
    bool valid;
    uint32_t consumed;
  };
  // Two steps are tested: the status word is read first, then the function's words are taken
  // together or not at all. Function 104 needs 6 bytes after the status and finds 4, so it fails
  // with 2 consumed. A status other than 0 and 234 ends the block after those 2 bytes, which is
  // why even the unknown function 12 reads valid with an error.
  const Case cases[] = {
      {0, {5, 0}, true, 2},                          // an error status stands alone
      {0, {0x4B, 0x08, 1, 2, 3, 4, 5, 6}, true, 2},  // 2123, whatever follows
      {0, {0, 0}, false, 2},                         // success needs its words
      {0, {0xEA, 0, 0x10, 0, 2, 0, 3, 0}, true, 8},  // more data: converter, entries, total
      {104, {0, 0, 0x10, 0, 2, 0}, false, 2},
      {56, {0, 0, 0x20, 0, 0x56, 0}, true, 6},  // converter, bytes
      {70, {0, 0, 0x20, 0}, false, 2},
      {91, {0, 0, 0x99, 0x99}, true, 4},  // converter skipped
      {147, {0, 0}, false, 2},
      {81, {0, 0}, true, 2},
      {83, {0, 0, 9, 9}, true, 2},
      {12, {0, 0, 0, 0, 0, 0, 0, 0}, false, 2},  // unknown function
      {12, {0x32, 0}, true, 2},                  // ... with an error status
      {0, {}, false, 0},
      {0, {5}, false, 0},
  };
  for (const Case& c : cases) {
    bool valid = false;
    ZnSMBCLanman_RespParams params;
    const uint32_t consumed = Consumed(
        c.bytes, c.bytes.size(), [&](auto& cur, auto& rem) { return params.Read(cur, rem, c.command) != 0; }, &valid);
    EXPECT_EQ(valid, c.valid) << c.command << " " << c.bytes.size();
    EXPECT_EQ(consumed, c.consumed) << c.command << " " << c.bytes.size();
  }

  // 0xEA is 234, more data: the one non-zero status here that still brings the function's words.
  ZnSMBCLanman_RespParams more(Block({0xEA, 0, 0x10, 0, 2, 0, 3, 0}), ZnSMBClientValues::IPCNetShareEnum);
  EXPECT_EQ(more.status(), 234);
  EXPECT_EQ(more.convertor(), 0x10);
  EXPECT_EQ(more.entries(), 2);
  EXPECT_EQ(more.totalentries(), 3);
  EXPECT_EQ(Image(more), (Bytes{0xEA, 0, 0x10, 0, 2, 0, 3, 0}));

  ZnSMBCLanman_RespParams tod(Block({0, 0, 0x99, 0x99}), ZnSMBClientValues::IPCNetRemoteTOD);
  // The 0x9999 that was read is not kept, so the converter packs as zero and the image differs
  // from the input.
  EXPECT_EQ(Image(tod), (Bytes{0, 0, 0, 0}));
  ZnSMBCLanman_RespParams denied(Block({5, 0}), ZnSMBClientValues::IPCNetUserGetInfo);
  // An error status packs alone, as it was read, without the converter and byte count that a
  // success carries.
  EXPECT_EQ(Image(denied), (Bytes{5, 0}));
  ZnSMBCLanman_RespParams user(Block({0, 0, 0x20, 0, 0x56, 0}), ZnSMBClientValues::IPCNetUserGetInfo);
  EXPECT_EQ(Image(user), (Bytes{0, 0, 0x20, 0, 0x56, 0}));
}

// 21 bytes, ending in the single weekday byte. The time zone 0xFFC4 is -60 as a signed 16-bit
// number, but the accessor is checked against the unsigned value.
const Bytes kTOD =
    Cat({LE(0x5F5E1000, 4), LE(250000, 4), {13, 45, 30, 25}, LE(0xFFC4, 2), LE(310, 2), {14, 12}, LE(2026, 2), {1}});
// 16 bytes of name, 2 of version and three four-byte fields: 30 in all. Lower levels read a
// shorter part of the same bytes.
const Bytes kServer100 = Cat({Text("HOST", 16), {6, 1}, LE(0x00051003, 4), LE(0x0100007F, 4), LE(0x00010080, 4)});
// 86 bytes in all. The units per week, 168, stand at offset 78, which a later test patches by
// number, so a change to the fields before it must move that offset too.
const Bytes kUser =
    Cat({Text("alice", 21), {0},         LE(0x10, 4), LE(0x11, 4),       LE(0x12, 4), LE(1, 2),    LE(0, 4),
         LE(3600, 4),       LE(0x13, 4), LE(0x14, 4), LE(1700000000, 4), LE(0, 4),    LE(2, 2),    LE(42, 2),
         LE(0x15, 4),       LE(0, 2),    LE(0x16, 4), LE(0xFFFFFFFF, 4), LE(168, 2),  LE(0x17, 4), LE(850, 2)});
// 44 bytes, with the job count in the last word at offset 42. Tests below overwrite that byte to
// claim other counts.
const Bytes kQueue = Cat({Text("lp", 13),
                          {0},
                          LE(5, 2),
                          LE(0, 2),
                          LE(0, 2),
                          LE(0x20, 4),
                          LE(0x21, 4),
                          LE(0x22, 4),
                          LE(0x23, 4),
                          LE(0x24, 4),
                          LE(0, 2),
                          LE(2, 2)});
// One 74-byte job entry. The id is written twice, at offset 0 and again at 54, so entries with
// different ids also differ further in.
Bytes Job(uint16_t id) {
  return Cat({LE(id, 2),
              Text("bob", 21),
              {0},
              Text("WS1", 16),
              Text("RAW", 10),
              LE(0x30, 4),
              LE(id, 2),
              LE(0, 2),
              LE(0x31, 4),
              LE(1700000000, 4),
              LE(4096, 4),
              LE(0x32, 4)});
}

TEST(RAPStructures, GoldenEntriesReadAndPackBack) {
  // The second argument is the information level; each structure is read at a level it knows, then
  // packed again to show that no field was lost or moved.
  ZnSMBCLanman_TOD tod(Block(kTOD), 0);
  ASSERT_TRUE(tod.IsValid());
  EXPECT_EQ(tod.epocseconds(), 0x5F5E1000u);
  EXPECT_EQ(tod.microseconds(), 250000u);
  EXPECT_EQ(tod.timezone(), 0xFFC4);
  EXPECT_EQ(tod.year(), 2026);
  EXPECT_EQ(tod.weekday(), 1);
  EXPECT_EQ(Image(tod), kTOD);

  ZnSMBCLanman_SHAREINFO share(Block(kShare2), 1);
  ASSERT_TRUE(share.IsValid());
  // The name keeps the whole field of 13 bytes, zero filling included, though the text has 4
  // characters.
  EXPECT_EQ(share.name().data.Length(), 13u);
  EXPECT_EQ(share.service(), 3);
  EXPECT_EQ(share.comment_offset(), 0x0001006Bu);
  EXPECT_EQ(Image(share), kShare2);

  ZnSMBCLanman_SERVERINFO server(Block(kServer100), 100);
  ASSERT_TRUE(server.IsValid());
  EXPECT_EQ(server.version_major(), 6);
  EXPECT_EQ(server.service(), 0x00051003u);
  EXPECT_EQ(server.ipv4_address(), 0x0100007Fu);
  EXPECT_EQ(server.comment_offset(), 0x00010080u);
  EXPECT_EQ(Image(server), kServer100);

  ZnSMBCLanman_USERINFO user(Block(kUser), 11);
  ASSERT_TRUE(user.IsValid());
  EXPECT_EQ(user.priv(), 1);
  EXPECT_EQ(user.num_logons(), 42);
  EXPECT_EQ(user.logon_hours_offset(), 0x17u);
  EXPECT_EQ(user.code_page(), 850);
  EXPECT_EQ(Image(user), kUser);

  ZnSMBCLanman_PRQINFO queue(Block(kQueue), 2);
  ASSERT_TRUE(queue.IsValid());
  EXPECT_EQ(queue.priority(), 5);
  EXPECT_EQ(queue.comment_offset(), 0x24u);
  EXPECT_EQ(queue.jobs(), 2);
  EXPECT_EQ(Image(queue), kQueue);

  ZnSMBCLanman_PRJINFO job(Block(Job(7)), 2);
  ASSERT_TRUE(job.IsValid());
  EXPECT_EQ(job.jobid(), 7);
  EXPECT_EQ(job.size(), 4096u);
  EXPECT_EQ(job.comment_offset(), 0x32u);
  EXPECT_EQ(Image(job), Job(7));
}

TEST(RAPStructures, LevelsDecideTheLayout) {
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t level;
    bool valid;
    uint32_t consumed;
  };
  // 26 bytes are a complete level 1 entry but 4 short of level 100.
  const Bytes server1 = Bytes(kServer100.begin(), kServer100.begin() + 26);
  // The name is consumed first and the remaining fields as one piece: level 100 needs 14 bytes
  // after the 16 of the name, finds 10 in the short row, and stops at 16. A level the structure
  // does not know consumes nothing at all.
  const Case cases[] = {
      {"server 0", kServer100, 0, true, 16},
      {"server 1", kServer100, 1, true, 26},
      {"server 100", kServer100, 100, true, 30},
      {"server 10", kServer100, 10, true, 22},
      {"server 100 short", server1, 100, false, 16},
      {"server 2", kServer100, 2, false, 0},
      {"share 2", kShare1, 2, false, 0},
      {"user 1", kUser, 1, false, 0},
      {"queue 1", kQueue, 1, false, 0},
      {"job 1", Job(1), 1, false, 0},
  };
  for (const Case& c : cases) {
    bool valid = false;
    uint32_t consumed = 0;
    // rfind with position 0 tests for a prefix, so the label of a row chooses the structure to
    // read. A label with none of the four prefixes is read as a job.
    if (std::string(c.what).rfind("server", 0) == 0) {
      ZnSMBCLanman_SERVERINFO r;
      consumed = Consumed(
          c.bytes, c.bytes.size(), [&](auto& cur, auto& rem) { return r.Read(cur, rem, c.level); }, &valid);
    } else if (std::string(c.what).rfind("share", 0) == 0) {
      ZnSMBCLanman_SHAREINFO r;
      consumed = Consumed(
          c.bytes, c.bytes.size(), [&](auto& cur, auto& rem) { return r.Read(cur, rem, c.level); }, &valid);
    } else if (std::string(c.what).rfind("user", 0) == 0) {
      ZnSMBCLanman_USERINFO r;
      consumed = Consumed(
          c.bytes, c.bytes.size(), [&](auto& cur, auto& rem) { return r.Read(cur, rem, c.level); }, &valid);
    } else if (std::string(c.what).rfind("queue", 0) == 0) {
      ZnSMBCLanman_PRQINFO r;
      consumed = Consumed(
          c.bytes, c.bytes.size(), [&](auto& cur, auto& rem) { return r.Read(cur, rem, c.level); }, &valid);
    } else {
      ZnSMBCLanman_PRJINFO r;
      consumed = Consumed(
          c.bytes, c.bytes.size(), [&](auto& cur, auto& rem) { return r.Read(cur, rem, c.level); }, &valid);
    }
    EXPECT_EQ(valid, c.valid) << c.what;
    EXPECT_EQ(consumed, c.consumed) << c.what;
  }

  // A level the record does not know packs to nothing; so does no level.
  ZnSMBCLanman_SHAREINFO unknown(2);
  EXPECT_EQ(unknown.HowBig(), 0u);
  ZnSMBCLanman_SHAREINFO none;
  EXPECT_EQ(none.HowBig(), 0u);
  // Level 0 packs the name alone.
  ZnSMBCLanman_SERVERINFO server(Block(kServer100), 0);
  // Although the block held all 30 bytes, the level used for reading also governs packing, which
  // gives 16.
  EXPECT_EQ(Image(server), Text("HOST", 16));
}

TEST(RAPStructures, UnitsPerWeekAndFixedNames) {
  Bytes bad = kUser;
  // Offset 78 is the low byte of the units-per-week word; 169 is one more than the 7 * 24 = 168
  // hours of a week, the value the record requires.
  bad[78] = 169;
  ZnSMBCLanman_USERINFO user(Block(bad), 11);
  EXPECT_FALSE(user.IsValid());
  // A user entry always packs 168 there.
  EXPECT_EQ(Image(user)[78], 168);
  EXPECT_EQ(Image(user)[79], 0);

  // A name shorter or longer than its field packs to the field's width.
  ZnSMBCLanman_SHAREINFO share(1);
  share.name(Block(Text("AB")));
  share.service(1);
  // The three bytes of the short name are zero-filled to 13, and the comment offset, which was not
  // set, packs as four zeros.
  EXPECT_EQ(Image(share), Cat({Text("AB", 13), {0}, LE(1, 2), LE(0, 4)}));
  share.name(Block(Text("ABCDEFGHIJKLMNOPQRSTUVWXYZ")));
  EXPECT_EQ(Image(share).size(), 20u);
  // The long name is cut after its 13th letter, M, so the field has no closing zero.
  EXPECT_EQ(Image(share)[12], 'M');
}

// Every prefix of a valid reply block reads no further than its end, reads as
// many whole entries as it holds, and is valid only when complete.
TEST(RAPReplyData, EveryPrefixOfAValidReply) {
  struct Case {
    const char* what;
    uint32_t command;
    uint32_t level;
    uint32_t count;
    Bytes bytes;
    std::vector<uint32_t> entry_ends;  // where each entry of the block ends
  };
  // The text after the last entry stands for the string area and is not consumed. Ends add up from
  // the entry sizes: the queue is 44, its jobs end at 44 + 74 = 118 and 118 + 74 = 192. The queue
  // row passes count 0 because its own entry says 2 jobs.
  const Case cases[] = {
      {"shares", ZnSMBClientValues::IPCNetShareEnum, 1, 2, Cat({kShare1, kShare2, Text("comment")}), {20, 40}},
      {"servers", ZnSMBClientValues::IPCNetServerEnum, 100, 1, Cat({kServer100, Text("a server")}), {30}},
      {"user", ZnSMBClientValues::IPCNetUserGetInfo, 11, 0, Cat({kUser, Text("strings")}), {86}},
      {"time", ZnSMBClientValues::IPCNetRemoteTOD, 0, 0, kTOD, {21}},
      {"queue", ZnSMBClientValues::IPCDOSPrintGetInfo, 2, 0, Cat({kQueue, Job(1), Job(2), Text("lp")}), {44, 118, 192}},
  };
  for (const Case& c : cases) {
    for (size_t n = 0; n <= c.bytes.size(); ++n) {
      bool valid = false;
      ZnSMBCLanman_RespData data;
      const uint32_t consumed = Consumed(
          c.bytes, n, [&](auto& cur, auto& rem) { return data.Read(cur, rem, c.command, c.level, c.count) != 0; },
          &valid);
      uint32_t whole = 0;
      // Counts the entries that end within the first n bytes: for the shares, n = 39 gives 1 and n
      // = 40 gives 2, which is the first valid prefix.
      for (uint32_t end : c.entry_ends) whole += n >= end ? 1 : 0;
      EXPECT_EQ(valid, whole == c.entry_ends.size()) << c.what << " " << n;
      EXPECT_LE(consumed, n);
      if (valid) {
        // A valid read stops at the end of the last entry, even when string bytes follow.
        EXPECT_EQ(consumed, c.entry_ends.back()) << c.what;
      }
      if (c.command == ZnSMBClientValues::IPCNetShareEnum) {
        EXPECT_EQ(data.shares().Length(), whole) << n;
      }
      if (c.command == ZnSMBClientValues::IPCNetServerEnum) {
        EXPECT_EQ(data.servers().Length(), whole) << n;
      }
      // The first entry is the queue itself, so the jobs are one fewer; requiring whole > 0 keeps
      // the unsigned subtraction from wrapping.
      if (c.command == ZnSMBClientValues::IPCDOSPrintGetInfo && whole > 0) {
        EXPECT_EQ(data.printqjobs().Length(), whole - 1) << n;
      }
    }
  }
}

TEST(RAPReplyData, ListsGrowOnlyByEntriesRead) {
  // A wire count far beyond the data: two entries, nothing reserved.
  ZnSMBCLanman_RespData huge(Block(Cat({kShare1, kShare2})), ZnSMBClientValues::IPCNetShareEnum, 1, 65535);
  EXPECT_FALSE(huge.IsValid());
  EXPECT_EQ(huge.shares().Length(), 2u);
  // The list reports the shortfall as well as the record, while its two whole entries stay
  // readable.
  EXPECT_FALSE(huge.shares().IsValid());

  // A queue claiming 3 jobs over data for 2 keeps the 2.
  Bytes three = kQueue;
  // Offset 42 is the low byte of the queue's job count, here raised from 2 to 3.
  three[42] = 3;
  ZnSMBCLanman_RespData queue(Block(Cat({three, Job(1), Job(2)})), ZnSMBClientValues::IPCDOSPrintGetInfo, 2, 0);
  EXPECT_FALSE(queue.IsValid());
  EXPECT_EQ(queue.printqjobs().Length(), 2u);
  Bytes none = kQueue;
  none[42] = 0;
  ZnSMBCLanman_RespData empty(Block(none), ZnSMBClientValues::IPCDOSPrintGetInfo, 2, 0);
  // Zero jobs is a complete reply: the queue entry alone satisfies it.
  EXPECT_TRUE(empty.IsValid());
  EXPECT_EQ(empty.printqjobs().Length(), 0u);
  // A queue that does not read stops before its jobs.
  ZnSMBCLanman_RespData noqueue(Block(Cat({Bytes(kQueue.begin(), kQueue.begin() + 30)})),
                                ZnSMBClientValues::IPCDOSPrintGetInfo, 2, 0);
  // Only 30 of the 44 queue bytes are there, so there is no job count to go by.
  EXPECT_FALSE(noqueue.IsValid());

  // Reading 2 into a list of 5 empties it first; 5 into 2 reads over and appends.
  Bytes five;
  for (int i = 0; i < 5; ++i) five = Cat({five, i % 2 ? kShare2 : kShare1});
  // The entries alternate, starting and ending with kShare1, so the first one has type 0; the
  // two-entry block below starts with type 3. That difference shows whether old entries were
  // replaced.
  ZnSMBCLanman_RespData list(Block(five), ZnSMBClientValues::IPCNetShareEnum, 1, 5);
  ASSERT_EQ(list.shares().Length(), 5u);
  const Bytes two = Cat({kShare2, kShare2});
  const unsigned char* cursor = two.data();
  // Two entries of 20 bytes.
  uint32_t remaining = 40;
  EXPECT_EQ(list.Read(cursor, remaining, ZnSMBClientValues::IPCNetShareEnum, 1, 2), 1u);
  ASSERT_EQ(list.shares().Length(), 2u);
  EXPECT_EQ(Member(0, list.shares())->service(), 3);
  cursor = five.data();
  remaining = static_cast<uint32_t>(five.size());
  EXPECT_EQ(list.Read(cursor, remaining, ZnSMBClientValues::IPCNetShareEnum, 1, 5), 1u);
  ASSERT_EQ(list.shares().Length(), 5u);
  // The type is back from 3 to 0, so the entry kept from the shorter read was overwritten and not
  // left in front of the new ones.
  EXPECT_EQ(Member(0, list.shares())->service(), 0);
  EXPECT_EQ(Image(list), five);
}

TEST(RAPReplyData, FunctionsWithoutDataAndUnknownOnes) {
  for (uint32_t command : {81u, 82u, 83u, 147u}) {
    // For these functions an empty block is the whole answer, and count 0 asks for no entries.
    ZnSMBCLanman_RespData data(Block({}), command, 1, 0);
    EXPECT_TRUE(data.IsValid()) << command;
    EXPECT_EQ(data.HowBig(), 0u);
  }
  ZnSMBCLanman_RespData unknown(Block(kTOD), 5, 0, 0);
  // The bytes are a good time structure, but without a known function there is no layout to read
  // them by.
  EXPECT_FALSE(unknown.IsValid());
  // Equality is the fields', whatever the kept function or level.
  ZnSMBCLanman_RespData a(Block(kTOD), ZnSMBClientValues::IPCNetRemoteTOD, 0, 0);
  ZnSMBCLanman_RespData b(Block(kTOD), ZnSMBClientValues::IPCNetRemoteTOD, 7, 3);
  ZnSMBCLanman_RespData c(Block(kTOD), ZnSMBClientValues::IPCNetShareEnum, 1, 0);
  // Level 7 and count 3 make no difference to reading the time, so both hold the same fields.
  EXPECT_TRUE(a == b);
  // With the share function and count 0 the time was not read from the same bytes, so the fields
  // differ.
  EXPECT_FALSE(a == c);
  ZnSMBCLanman_RespData copy = a;
  // What is packed depends on the kept function, so a copy must carry it along with the fields to
  // give these 21 bytes.
  EXPECT_EQ(Image(copy), kTOD);
}

}  // namespace rap_test
