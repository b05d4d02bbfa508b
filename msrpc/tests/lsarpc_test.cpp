/*
 * Checks the lsarpc service at three depths: how the SID setting becomes sub-authorities, how
 * single records read and pack, and what whole calls return byte for byte. Expected stubs are
 * assembled from the ndr_bytes helpers, so a failure points at a wire difference rather than at a
 * field. The profile is global to these tests, which is why it is reloaded before service calls
 * and after the SID cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/tests/ipc_fixture.h"
#include "msrpc/ZnDomainInfo.h"
#include "msrpc/ZnLsarpc.h"
#include "msrpc/ZnMsrpcPDU.h"
#include "msrpc/tests/ndr_bytes.h"

namespace lsarpc_test {
namespace {

using ndr_bytes::Bytes;
using ndr_bytes::Cat;
using ndr_bytes::Le32;
using ndr_bytes::Str;
using ndr_bytes::Utf16;

// Flattens the list that DoSID fills into plain numbers, so that a whole SID compares with one
// expectation.
std::vector<uint32_t> SubAuthorities() {
  std::vector<SIDSubAuth> list;
  ZnDomainInfo::DoSID(list);
  std::vector<uint32_t> values;
  for (const SIDSubAuth& s : list) values.push_back(s.subauth());
  return values;
}

TEST(LsaDomainSID, ComesFromTheSidSetting) {
  struct Case {
    std::string profile;
    std::vector<uint32_t> expected;
  };
  // The expected lists start with 21, which the setting does not contain. In "7--9x-" the empty
  // piece between the hyphens and the one after the last hyphen both count as 0, and 9x reads as
  // 9. Of sixteen values only the first fourteen are kept, which makes fifteen sub-authorities
  // with the leading 21.
  const Case cases[] = {
      {"", {21, 123, 456, 789}},  // the built-in default
      {"[smbserver/server/netlogon/sid={(1-2)}]\n", {21, 1, 2}},
      {"[smbserver/server/netlogon/sid={(7--9x-)}]\n", {21, 7, 0, 9, 0}},
      {"[smbserver/server/netlogon/sid={(1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16)}]\n",
       {21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ipc_fixture::LoadProfile(c.profile)) << c.profile;
    EXPECT_EQ(SubAuthorities(), c.expected) << c.profile;
  }
  // Still uses the sixteen-value profile, the last one the loop loaded, so a case added at the end
  // of the table changes these numbers.
  Domsid2 sid = ZnDomainInfo::DomainSID();
  EXPECT_EQ(sid.subauth_count(), 15);
  // Eight bytes of revision, count and authority, then four for each sub-authority: 8 + 60 = 68.
  EXPECT_EQ(sid.HowBig(), 8u + 4 * 15);
  // Puts the default SID back for tests that run later in the same process.
  ASSERT_TRUE(ipc_fixture::LoadProfile(""));
}

// A session that knows its netlogon names, or none.
class DomainSession : public ipc_fixture::PipeSession, public ZnDomainHost {
 public:
  std::string server = "QSERVER";
  std::string domain = "WORKGROUP";
  // When cleared, both queries below come back without a result: no names, and an empty policy
  // handle.
  bool named = true;
  bool DomainNames(ZnUniString& s, ZnUniString& d) override {
    if (!named) return false;
    s = ZnUniString(server.c_str());
    d = ZnUniString(domain.c_str());
    return true;
  }
  ZnByteBuffer DomainPolicyHandle() override {
    if (!named) return ZnByteBuffer();
    // The length is passed explicitly because the bytes are zeros, which would end a C string at
    // once. With the 16 bytes appended the handle is 20 long, the size a policy handle has on the
    // wire.
    ZnByteBuffer handle("\0\0\0\0", 4);
    handle.Append("0123456789abcdef", 16);
    return handle;
  }
};

// Puts the opnum in front of the arguments, low byte first, as the request reader expects: 253
// becomes FD 00.
Bytes Stub(uint16_t opnum, const Bytes& args) { return Cat({{uint8_t(opnum), uint8_t(opnum >> 8)}, args}); }

// Twenty bytes: a zero word and eight UTF-16 characters of two bytes each.
const Bytes kHandle = Cat({Le32({0}), Utf16("01234567")});

class LsarpcService : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test in this fixture may leave its own SID setting loaded, so each one starts again from
    // the default profile.
    ASSERT_TRUE(ipc_fixture::LoadProfile(""));
    service.SetHost(&session);
  }

  Bytes Call(uint16_t opnum, const Bytes& args, unsigned int* result = nullptr) {
    return ndr_bytes::CallPipe(service, *bench.request, opnum, args, result);
  }

  ipc_fixture::PipeBench bench;
  // Declared before the service, which holds a pointer to it, so the session is destroyed after
  // the service.
  DomainSession session;
  ZnRPCLsarpcPipe service;
};

TEST(LsarpcRequestReader, TakesEachOperationsArguments) {
  const Bytes attribs = Le32({24, 0, 0, 0, 0});
  // Two zero bytes, the conformance count 1, then a SID with one sub-authority, 32.
  const Bytes sid = Cat({{0, 0}, Le32({1}), {1, 1, 0, 0, 0, 0, 0, 5}, Le32({32})});
  struct Case {
    const char* what;
    Bytes stub;
    bool valid;
  };
  // The reader accepts an operation it does not know from the opnum alone; refusing it is left to
  // the service. Counts are held against the bytes present: two SIDs announced with one sent
  // fails, and so does a count of 0xFFFFFFFF with 64 bytes behind it. The six characters of \\SRVX
  // plus terminator take 14 bytes, so two bytes of padding must follow, and the case without them
  // fails.
  const Case cases[] = {
      {"one byte", {7}, false},
      {"unknown operation", Stub(1, {}), true},
      {"query without level", Stub(7, kHandle), false},
      {"query", Stub(7, Cat({kHandle, {5, 0}})), true},
      {"close, short handle", Stub(0, Bytes(kHandle.begin(), kHandle.end() - 1)), false},
      {"open, null server", Stub(44, Cat({Le32({0}), attribs, Le32({0x02000000})})), true},
      {"open, named server", Stub(44, Cat({Le32({0x20000}), Str("\\\\SRV"), attribs, Le32({1})})), true},
      {"open, odd count pads", Stub(44, Cat({Le32({0x20000}), Str("\\\\SRVX"), attribs, Le32({1})})), true},
      {"open, pad missing",
       Stub(44, Cat({Le32({0x20000}), Le32({7, 0, 7}), Utf16("\\\\SRVX"), {0, 0}, attribs, Le32({1})})), false},
      {"open, server cut", Stub(44, Cat({Le32({0x20000}), Le32({6, 0, 6}), Utf16("\\\\S")})), false},
      {"open, no access word", Stub(44, Cat({Le32({0}), attribs})), false},
      {"sids, none", Stub(15, Cat({kHandle, Le32({0, 0x20000, 0}), {1, 0}})), true},
      {"sids, one", Stub(15, Cat({kHandle, Le32({1, 0x20000, 1, 0x20004}), sid, {1, 0}})), true},
      {"sids, fewer than counted", Stub(15, Cat({kHandle, Le32({2, 0x20000, 2, 0x20004, 0x20008}), sid, {1, 0}})),
       false},
      {"sids, huge count", Stub(15, Cat({kHandle, Le32({0xFFFFFFFF, 0x20000, 0xFFFFFFFF}), Bytes(64, 1)})), false},
      {"names, one", Stub(253, Cat({kHandle, Le32({1, 0, 0, 1}), Le32({4}), Utf16("bob"), {0, 0}})), true},
      {"names, unterminated", Stub(253, Cat({kHandle, Le32({1, 0, 0, 1}), Le32({4}), Utf16("bob")})), false},
  };
  for (const Case& c : cases) {
    ZnPacket block;
    block.data = ZnByteBuffer(c.stub.data(), uint32_t(c.stub.size()));
    LsarpcRequest request(block);
    EXPECT_EQ(request.IsValid(), c.valid) << c.what;
    if (!c.valid) continue;
    // A request packs back to the bytes it was read from.
    EXPECT_EQ(Bytes(request.Where(), request.Where() + request.HowBig()), c.stub) << c.what;
  }
}

TEST_F(LsarpcService, QueryInfoPolicyNamesTheDomainAndItsSid) {
  // Level 5, a 9-character name: the characters pad to four bytes and the
  // SID's conformance count follows.
  const Bytes sid = Cat({Le32({4}), {1, 4, 0, 0, 0, 0, 0, 5}, Le32({21, 123, 456, 789})});
  // The name is counted without its terminator: nine characters give length 18 and maximum 20 in
  // bytes, then 10, 0 and 9 in characters. The total is 4 + 8 + 8 + 12 + 18 + 2 + 28 + 4 = 84.
  const Bytes odd = Cat({Le32({2}),
                         {5, 0, 0xA1, 0xB0, 18, 0, 20, 0},
                         Le32({2, 2}),
                         Le32({10, 0, 9}),
                         Utf16("WORKGROUP"),
                         {0, 0},
                         sid,
                         Le32({0})});
  EXPECT_EQ(odd.size(), 84u);
  EXPECT_EQ(Call(7, Cat({kHandle, {5, 0}})), odd);

  session.domain = "WORKGROUPS";
  // Ten characters fill 20 bytes and need no padding, so this reply is also 84 bytes long: the
  // extra character takes the place of the pad. Level 3 has the same shape as level 5.
  const Bytes even = Cat({Le32({2}),
                          {3, 0, 0xA1, 0xB0, 20, 0, 22, 0},
                          Le32({2, 2}),
                          Le32({11, 0, 10}),
                          Utf16("WORKGROUPS"),
                          sid,
                          Le32({0})});
  EXPECT_EQ(even.size(), 84u);
  EXPECT_EQ(Call(7, Cat({kHandle, {3, 0}})), even);

  session.named = false;
  ASSERT_TRUE(ipc_fixture::LoadProfile("[smbserver/server/netlogon/sid={(1-2)}]\n"));
  // Without a domain name the call still succeeds: the length is 0, the maximum 2, and no
  // characters stand between the counts and the SID. The SID comes from the setting, not from the
  // session.
  EXPECT_EQ(Call(7, Cat({kHandle, {5, 0}})), Cat({Le32({2}),
                                                  {5, 0, 0xA1, 0xB0, 0, 0, 2, 0},
                                                  Le32({2, 2}),
                                                  Le32({1, 0, 0}),
                                                  Le32({3}),
                                                  {1, 3, 0, 0, 0, 0, 0, 5},
                                                  Le32({21, 1, 2}),
                                                  Le32({0})}));
}

TEST_F(LsarpcService, OtherLevelsGetANullPointer) {
  for (uint8_t level : {1, 2, 12}) {
    // The reply is just the null pointer word and the status. The unary plus makes the level print
    // as a number instead of a character.
    EXPECT_EQ(Call(7, Cat({kHandle, {level, 0}})), Le32({0, ZnRPCLsarpcPipe::STATUS_INVALID_INFO_CLASS})) << +level;
  }
}

TEST_F(LsarpcService, PolicyHandlesOpenAndClose) {
  const Bytes attribs = Le32({24, 0, 0, 0, 0});
  const Bytes handle =
      Cat({Le32({0}), Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}});
  EXPECT_EQ(Call(44, Cat({Le32({0}), attribs, Le32({1})})), Cat({handle, Le32({0})}));
  EXPECT_EQ(Call(44, Cat({Le32({0x20000}), Str("\\\\X"), attribs, Le32({1})})), Cat({handle, Le32({0})}));
  session.named = false;
  // Twenty zero bytes of handle and a status of 0: a session without a handle gives a null one,
  // not an error.
  EXPECT_EQ(Call(44, Cat({Le32({0}), attribs, Le32({1})})), Bytes(24, 0));

  // Closing returns the handle zeroed, followed by status 0, so the bytes equal those of the
  // failed open above.
  EXPECT_EQ(Call(0, kHandle), Bytes(24, 0));
  // Three zero words, then the status 0x8000001A with its low byte first.
  EXPECT_EQ(Call(13, Cat({kHandle, Le32({0, 0xFFFFFFFF})})),
            Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1A, 0, 0, 0x80}));
}

TEST_F(LsarpcService, CallsNotAnsweredFault) {
  struct Case {
    uint16_t opnum;
    Bytes args;
    unsigned int fault;
  };
  // The two faults separate a bad operation from bad arguments. Opnum 15 shows both: a well-formed
  // empty list gets the range error, while a stub that ends after its counts gets the bad stub
  // error, so arguments are decoded before the operation is refused.
  const Case cases[] = {
      {1, {}, ZnMsrpc::nca_s_op_rng_error},
      {6, Le32({0, 24, 0, 0, 0, 0, 1}), ZnMsrpc::nca_s_op_rng_error},
      {15, Cat({kHandle, Le32({0, 0, 0}), {1, 0}}), ZnMsrpc::nca_s_op_rng_error},
      {255, {}, ZnMsrpc::nca_s_op_rng_error},
      {15, Cat({kHandle, Le32({1, 0, 1})}), ZnMsrpc::rpc_x_bad_stub_data},
      {7, kHandle, ZnMsrpc::rpc_x_bad_stub_data},
      {44, Le32({0x20000, 3}), ZnMsrpc::rpc_x_bad_stub_data},
  };
  for (const Case& c : cases) {
    unsigned int result = 0;
    // A fault must come with no reply bytes at all.
    EXPECT_TRUE(Call(c.opnum, c.args, &result).empty()) << c.opnum;
    EXPECT_EQ(result, c.fault) << c.opnum;
  }
}

// Reads a record from bytes: valid or not, and how many bytes it took.
template <class R>
bool ReadFrom(R& record, const Bytes& bytes, uint32_t* used = nullptr) {
  const unsigned char* cursor = bytes.data();
  uint32_t remaining = uint32_t(bytes.size());
  // Reads into an existing record, so one object can be used for several inputs in turn.
  const bool ok = record.Read(cursor, remaining) != 0;
  if (used != nullptr) *used = uint32_t(bytes.size()) - remaining;
  return ok;
}

TEST(LsarpcReplyRecords, ReadWhatTheyPack) {
  const Bytes sid = Cat({{0, 0}, Le32({1}), {1, 1, 0, 0, 0, 0, 0, 5}, Le32({32})});
  const Bytes hdr = Cat({{8, 0, 10, 0}, Le32({0x20000, 2})});
  const Bytes domref = Cat({Le32({2, 2, 2, 0x20004, 2}), hdr, hdr, Str("DOM"), sid, sid});
  // Drops the two zero bytes and the conformance count, leaving the 12 bytes of the SID itself.
  const Bytes sid2 = Bytes(sid.begin() + 6, sid.end());
  struct Case {
    const char* what;
    Bytes bytes;
    bool valid;
  };
  // The first word has to be 2. A count of 0 still carries one header and one empty string, but no
  // SID.
  const Case domrefs[] = {
      {"two domains", domref, true},
      {"no domains", Cat({Le32({2, 0, 2, 0, 0}), hdr, Str("")}), true},
      {"referent not 2", Cat({Le32({3, 0, 2, 0, 0}), hdr, Str("")}), false},
      {"SID missing", Bytes(domref.begin(), domref.end() - 4), false},
  };
  for (const Case& c : domrefs) {
    Domref record;
    uint32_t used = 0;
    EXPECT_EQ(ReadFrom(record, c.bytes, &used), c.valid) << c.what;
    if (!c.valid) continue;
    EXPECT_EQ(used, c.bytes.size()) << c.what;
    EXPECT_EQ(Bytes(record.Where(), record.Where() + record.HowBig()), c.bytes) << c.what;
  }
  EXPECT_EQ(Domref(ZnPacket()).IsValid(), false);

  const Bytes lookup = Cat({domref, Le32({1, 2, 0x20008}), sid2, Le32({0x107})});
  LSLookupSIDs sids;
  ASSERT_TRUE(ReadFrom(sids, lookup));
  EXPECT_EQ(sids.dom_sid().size(), 1u);
  EXPECT_EQ(sids.status(), 0x107u);
  EXPECT_EQ(Bytes(sids.Where(), sids.Where() + sids.HowBig()), lookup);
  // One byte less cuts into the final status word, which must fail the read.
  EXPECT_FALSE(ReadFrom(sids, Bytes(lookup.begin(), lookup.end() - 1)));

  const Bytes secret = Cat({Le32({0, 0, 0, 0, 0}), {0x34, 0, 0, 0x0C}});
  LSOpenSecret open;
  // A record built with no fields set already packs to the complete reply.
  EXPECT_EQ(Bytes(open.Where(), open.Where() + open.HowBig()), secret);
  EXPECT_TRUE(ReadFrom(open, secret));
  Bytes wrong = secret;
  // Reading checks the fixed words too, so a single changed byte is refused.
  wrong[0] = 1;
  EXPECT_FALSE(ReadFrom(open, wrong));

  // The replies the service sends read back too.
  LSEnumTrustedDomains trusted;
  // A count of 1 is refused; the accepted form has three zero words before the status, as the
  // service sends it.
  EXPECT_FALSE(ReadFrom(trusted, Cat({Le32({0, 1, 0, 0})})));
  EXPECT_TRUE(ReadFrom(trusted, Cat({Le32({0, 0, 0, 0x8000001A})})));
  LSQueryInfo info;
  EXPECT_TRUE(ReadFrom(info, Cat({Le32({0, 0xC0000003})})));
  // A non-null pointer promises a body, and this one stops soon after the level.
  EXPECT_FALSE(ReadFrom(info, Cat({Le32({2}), {5, 0, 0, 0}, Le32({0})})));
}

}  // namespace
}  // namespace lsarpc_test
