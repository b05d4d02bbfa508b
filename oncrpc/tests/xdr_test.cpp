// Wire images of the XDR records: golden bytes, short and lying input, and
// what a failed decode leaves consumed.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "oncrpc/ZnNFSControl.h"
#include "oncrpc/ZnNFSMount.h"
#include "oncrpc/ZnNFSRecords.h"
#include "oncrpc/ZnRPCMessages.h"

namespace xdr_test {

using Bytes = std::vector<unsigned char>;

// Anything that is not a hex digit is skipped, so the images can be grouped into words with
// blanks. Digits are taken in pairs, and an odd one at the end is dropped.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    // The cast matters: isxdigit is undefined for a negative char.
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <class R>
Bytes Image(R& record) {
  const uint32_t n = record.HowBig();
  const unsigned char* p = record.Where();
  return p == nullptr ? Bytes() : Bytes(p, p + n);
}

// Decodes R from bytes; gives the valid flag and the bytes consumed.
template <class R>
std::pair<bool, uint32_t> Decode(const Bytes& bytes, R& record) {
  const unsigned char* cursor = bytes.data();
  uint32_t remaining = static_cast<uint32_t>(bytes.size());
  const bool ok = record.Read(cursor, remaining) != 0;
  // What was consumed follows from what Read left over, so a decode that fails halfway still
  // reports the bytes its earlier parts took.
  return {ok, static_cast<uint32_t>(bytes.size()) - remaining};
}

ZnPacket Packet(const Bytes& bytes) {
  ZnPacket p;
  p.data = ZnByteBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return p;
}

// The default is the 32 bytes of a handle on the wire; another n builds a handle that only code,
// not a decoder, would produce.
ZnNFSFileHandle Handle(unsigned char fill, uint32_t n = 32) {
  ZnNFSFileHandle h;
  h.bytes(Packet(Bytes(n, fill)));
  return h;
}

// Drops the flag and the count from Decode; callers ask the record itself through IsValid.
template <class R>
R Decoded(const Bytes& bytes) {
  R r;
  Decode(bytes, r);
  return r;
}

TEST(XdrStrings, GoldenImagesAndRefusals) {
  struct Case {
    const char* text;
    const char* wire;
  } cases[] = {{"", "00000000"}, {"abc", "00000003 61626300"}, {"abcd", "00000004 61626364"}};
  for (const Case& c : cases) {
    ZnNFSMountargs args;
    args.dir(ZnRPCString(c.text));
    EXPECT_EQ(Image(args), Hex(c.wire)) << c.text;
    ZnNFSMountargs back;
    // The expected count includes the padding: "abc" takes 4 + 3 + 1 = 8 bytes, the same as "abcd"
    // with none.
    EXPECT_EQ(Decode(Hex(c.wire), back), std::make_pair(true, static_cast<uint32_t>(Hex(c.wire).size())));
    EXPECT_EQ(back, args);
  }
  ZnNFSMountargs big;
  big.dir(ZnRPCString(std::string(300, 'x').c_str()));
  const Bytes image = Image(big);
  // 300 is a multiple of four, so there is no padding and the size is 4 + 300. The check is fatal
  // because the next line slices the image. 300 is 0x12C, which needs more than the lowest byte of
  // the length word.
  ASSERT_EQ(image.size(), 304u);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 4), Hex("0000012C"));

  // Lying lengths consume nothing, including one near 2^32 that would wrap.
  for (const char* wire : {"00000005 616263646566", "FFFFFFFF 00000000 00000000", "FFFFFFFD 00", "000000"}) {
    ZnNFSMountargs args;
    // The first length needs 5 bytes rounded up to 8, but 6 are there. Rounding 0xFFFFFFFF or
    // 0xFFFFFFFD up to a multiple of four wraps to 0 in 32 bits, which would seem to fit. The last
    // input is too short even for the length word.
    EXPECT_EQ(Decode(Hex(wire), args), std::make_pair(false, 0u)) << wire;
  }
  // The path of the mount argument: seven characters, all 12 bytes taken.
  ZnNFSMountargs path;
  EXPECT_EQ(Decode(Hex("00000007 2F6578706F727400"), path), std::make_pair(true, 12u));
  EXPECT_EQ(path.dir(), ZnRPCString("/export"));
}

TEST(XdrLists, OptionalDataListWireAndFailures) {
  ZnNFSMountExport exp;
  // An empty path is a length of 0 and an empty list is just its final flag, which gives two zero
  // words.
  EXPECT_EQ(Image(exp), Hex("00000000 00000000"));
  ZnNFSMountGroup a, b;
  a.name(ZnRPCString("a"));
  b.name(ZnRPCString("bc"));
  exp.groups().Insert(a);
  exp.groups().Insert(b);
  exp.Pack();
  const Bytes groups = Hex("00000001 00000001 61000000 00000001 00000002 62630000 00000000");
  // Each group takes a flag, a length and one padded word, 12 bytes, and the final flag adds 4: 12
  // + 12 + 4 = 28. With the empty path in front the export has 32.
  EXPECT_EQ(exp.groups().HowBig(), 28u);
  Bytes all = Hex("00000000");
  all.insert(all.end(), groups.begin(), groups.end());
  EXPECT_EQ(Image(exp), all);
  ZnNFSMountExport back;
  Bytes wire = Image(exp);
  EXPECT_EQ(Decode(wire, back), std::make_pair(true, 32u));
  EXPECT_EQ(back, exp);
  EXPECT_EQ(back.groups().Length(), 2u);

  // No final flag; an element that does not decode (its string is cut)
  // makes the list invalid rather than reading a flag out of its middle.
  for (const char* bad : {"00000000 00000001 00000001 61000000", "00000000 00000001 00000009 61000000 00000000"}) {
    ZnNFSMountExport broken;
    // In the second input the string claims 9 bytes where 8 are left. The zero word at its end
    // would pass for a final flag if the reader went on after the failure.
    EXPECT_FALSE(Decode(Hex(bad), broken).first) << bad;
  }
}

TEST(NfsRecords, HandleSizesAndEquality) {
  ZnNFSFileHandle h;
  EXPECT_EQ(Decode(Bytes(31, 1), h), std::make_pair(false, 0u));
  // Decoding takes exactly 32 bytes and leaves the other 8 for whatever follows the handle; with
  // 31 it takes none.
  EXPECT_EQ(Decode(Bytes(40, 1), h), std::make_pair(true, 32u));
  EXPECT_EQ(Image(h), Bytes(32, 1));
  ZnNFSFileHandle twenty = Handle(7, 20);
  EXPECT_EQ(Image(twenty).size(), 20u);
  ZnNFSFileHandle empty;
  EXPECT_EQ(empty.HowBig(), 0u);
  // A handle without bytes differs from one with 32 zero bytes, so the length counts in the
  // comparison as well as the content.
  EXPECT_FALSE(Handle(0) == empty);
  EXPECT_TRUE(Handle(0) == Handle(0));
  EXPECT_FALSE(Handle(0) == Handle(1));
}

TEST(NfsRecords, CopiesShareTheImageAssignmentsRepack) {
  ZnNFSDiropres res;
  res.file(Handle(4));
  res.attributes().fileid(9);
  // The image is taken before the copy is made, so that there is a packed image for the copy to
  // share.
  const Bytes image = Image(res);
  ZnNFSDiropres copy(res);
  EXPECT_FALSE(copy.IsDirty());
  EXPECT_EQ(Image(copy), image);
  ZnNFSDiropres assigned;
  assigned = res;
  EXPECT_TRUE(assigned.IsDirty());
  EXPECT_EQ(Image(assigned), image);
  // A copy changed afterwards is packed anew; the original keeps its image.
  copy.status(2);
  EXPECT_EQ(Image(copy), Hex("00000002"));
  EXPECT_EQ(Image(res), image);
}

TEST(NfsRecords, ResultsCarryFieldsOnlyForOk) {
  ZnNFSAttrstat attr;
  attr.status(13);
  // The size is set although the status is an error; it must not reach the image, which is the
  // status word alone.
  attr.attributes().size(99);
  EXPECT_EQ(Image(attr), Hex("0000000D"));
  ZnNFSFattr f;
  f.type(1);
  f.mode(0100644);
  f.fileid(11);
  ZnNFSTimeVal t;
  t.seconds(0x01020304);
  t.useconds(5);
  f.mtime(t);
  attr.status(0);
  attr.attributes(f);
  const Bytes ok = Image(attr);
  ASSERT_EQ(ok.size(), 72u);
  // The second word is the mode: octal 0100644 is 0x81A4.
  EXPECT_EQ(Bytes(ok.begin() + 4, ok.begin() + 12), Hex("00000001 000081A4"));
  // mtime sits at bytes 52..59 of the attributes.
  EXPECT_EQ(Bytes(ok.begin() + 4 + 52, ok.begin() + 4 + 60), Hex("01020304 00000005"));

  EXPECT_TRUE(Decoded<ZnNFSAttrstat>(Hex("00000046")).IsValid());
  EXPECT_FALSE(Decoded<ZnNFSAttrstat>(Hex("00000000")).IsValid());

  ZnNFSFattr fattr;
  // The eleven plain words are taken as one block of 44 bytes, so 43 bytes consume nothing. With
  // 64 the block and two times fit, 44 + 8 + 8 = 60, and the third time finds only 4 bytes. What
  // was read before the failure stays consumed.
  EXPECT_EQ(Decode(Bytes(43, 0), fattr), std::make_pair(false, 0u));
  EXPECT_EQ(Decode(Bytes(64, 0), fattr), std::make_pair(false, 60u));
  ZnNFSSattr keep;
  EXPECT_EQ(Decode(Bytes(32, 0xFF), keep), std::make_pair(true, 32u));
  EXPECT_EQ(keep.mode(), 0xFFFFFFFFu);
  EXPECT_EQ(keep.mtime().useconds(), 0xFFFFFFFFu);

  struct Sized {
    const char* what;
    uint32_t status;
    uint32_t size;
  };
  ZnNFSDiropres dirop;
  ZnNFSStatfsres statfs;
  ZnNFSReadres read;
  ZnNFSMountres mount;
  // One record serves both rounds, so its size has to follow the status each time it changes. The
  // full result is 4 + 32 + 68 = 104 bytes.
  for (const Sized& s : {Sized{"diropres", 2, 4}, Sized{"diropres", 0, 104}}) {
    dirop.status(s.status);
    dirop.file(Handle(3));
    EXPECT_EQ(dirop.HowBig(), s.size) << s.what << s.status;
  }
  statfs.tsize(8192);
  statfs.bavail(5);
  EXPECT_EQ(Image(statfs), Hex("00000000 00002000 00000000 00000000 00000000 00000005"));
  // One byte short of the status and its five words, 24 bytes.
  EXPECT_FALSE(Decoded<ZnNFSStatfsres>(Bytes(4 + 19, 0)).IsValid());
  // A new result counts as successful: the status, 68 bytes of attributes and the length word of
  // empty data.
  EXPECT_EQ(read.HowBig(), 4u + 68 + 4);
  mount.status(13);
  EXPECT_EQ(Image(mount), Hex("0000000D"));
  EXPECT_FALSE(Decoded<ZnNFSMountres>(Bytes(4 + 31, 0)).IsValid());
}

TEST(NfsRecords, ReaddirAndArguments) {
  ZnNFSReaddirres res;
  res.eof(1);
  EXPECT_EQ(Image(res), Hex("00000000 00000000 00000001"));
  ZnNFSDirEntry e;
  e.fileid(5);
  e.name(ZnRPCString("x"));
  e.cookie(1);
  EXPECT_EQ(e.HowBig(), 16u);
  res.entries().Insert(e);
  res.Pack();
  EXPECT_EQ(Image(res), Hex("00000000 00000001 00000005 00000001 78000000 00000001 00000000 00000001"));

  Bytes lookup(32, 9);
  for (unsigned char c : Hex("00000001 78000000")) lookup.push_back(c);
  ZnNFSDiropargs dirop;
  EXPECT_EQ(Decode(lookup, dirop), std::make_pair(true, 40u));
  EXPECT_EQ(dirop.name(), ZnRPCString("x"));
  // 37 bytes hold the handle, the length and the "x", and lack only the three padding bytes. That
  // is already enough to make the record invalid.
  lookup.resize(37);
  EXPECT_FALSE(Decoded<ZnNFSDiropargs>(lookup).IsValid());

  EXPECT_FALSE(Decoded<ZnNFSReadargs>(Bytes(43, 0)).IsValid());
  Bytes read(44, 0);
  // Byte 43 is the lowest byte of the last word, since words are sent with the high byte first.
  read[43] = 7;
  EXPECT_EQ(Decoded<ZnNFSReadargs>(read).totalcount(), 7u);

  Bytes write(44, 0);
  // The handle and three words fill 44 bytes; then the data promises 10 bytes and 8 follow.
  for (unsigned char c : Hex("0000000A 0102030405060708")) write.push_back(c);
  EXPECT_FALSE(Decoded<ZnNFSWriteargs>(write).IsValid());

  Bytes symlink(32, 1);
  // The name "a" is complete, but the target claims 8 characters and has 4, so decoding fails
  // before the attributes.
  for (unsigned char c : Hex("00000001 61000000 00000008 2F746D70")) symlink.push_back(c);
  EXPECT_FALSE(Decoded<ZnNFSSymlinkargs>(symlink).IsValid());
}

TEST(RpcMessages, CredentialsAndCalls) {
  const Bytes null_auth = Hex("00000000 00000000");
  // Flavour 1, body length, stamp 7, machine name "h", uid 1000 and gid 100. The group count is
  // left off so that each case can append its own.
  const Bytes unix_head = Hex("00000001 00000018 00000007 00000001 68000000 000003E8 00000064");
  struct Case {
    const char* what;
    Bytes wire;
    bool valid;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Case cases[] = {
      {"null", null_auth, true},
      {"null with a length", Hex("00000000 00000004 00000000"), false},
      {"unix, no groups", cat({unix_head, Hex("00000000")}), true},
      {"unix, two groups", cat({unix_head, Hex("00000002 00000005 00000006")}), true},
      {"unix, groups promised", cat({unix_head, Hex("FFFFFFFF 00000005")}), false},
      {"flavour 2", Hex("00000002 00000000"), false},
      {"flavour 3", Hex("00000003 00000000"), false},
  };
  for (const Case& c : cases) {
    ZnRPCAuthBlock auth;
    EXPECT_EQ(Decode(c.wire, auth).first, c.valid) << c.what;
    // Only accepted input is packed again; it must give back the very bytes it was read from.
    if (c.valid) {
      EXPECT_EQ(Image(auth), c.wire) << c.what;
    }
  }
  ZnRPCAuthBlock two = Decoded<ZnRPCAuthBlock>(cat({unix_head, Hex("00000002 00000005 00000006")}));
  EXPECT_EQ(two.auth_body().uid(), 1000u);
  EXPECT_EQ(two.auth_body().grouplist().Length(), 2u);

  // The words are the xid, 0 for a call, RPC version 2, program 100003 (NFS), its version 2 and
  // procedure 0. No arguments follow, so the call data is empty.
  const Bytes head = Hex("00000009 00000000 00000002 000186A3 00000002 00000000");
  ZnRPCMessageFromClient call = Decoded<ZnRPCMessageFromClient>(cat({head, null_auth, null_auth}));
  ASSERT_TRUE(call.IsValid());
  EXPECT_EQ(call.call_body().rpc_data().HowBig(), 0u);
  Bytes reply_type = head;
  // Byte 7 is the low byte of the message type, so this turns the call into a reply, which the
  // client message must refuse.
  reply_type[7] = 1;
  EXPECT_FALSE(Decoded<ZnRPCMessageFromClient>(cat({reply_type, null_auth, null_auth})).IsValid());
  EXPECT_FALSE(Decoded<ZnRPCMessageFromClient>(cat({head, Hex("00000000 00000004 00000000"), null_auth})).IsValid());
}

TEST(RpcMessages, ReplyImages) {
  ZnRPCMessageFromServer denied;
  denied.xid(7);
  denied.reply_body().reply_stat(ZnRPCEnum::MSG_DENIED);
  denied.reply_body().rejected().low(2);
  denied.reply_body().rejected().high(2);
  // The test sets neither the message type nor the kind of rejection, so the second and fourth
  // words come from the defaults of the record.
  EXPECT_EQ(Image(denied), Hex("00000007 00000001 00000001 00000000 00000002 00000002"));
  ZnRPCMessageFromServer unavail;
  unavail.xid(7);
  unavail.reply_body().accepted().accept_stat(ZnRPCEnum::PROC_UNAVAIL);
  // An accepted reply carries a verifier before its status: the two zero words ahead of the 3 are
  // the null flavour and its length.
  EXPECT_EQ(Image(unavail), Hex("00000007 00000001 00000000 00000000 00000000 00000003"));
  ZnRPCMessageFromServer back;
  EXPECT_EQ(Decode(Image(denied), back), std::make_pair(true, 24u));
  EXPECT_EQ(back.reply_body().rejected().high(), 2u);
}

TEST(ControlRecords, UnalignedWordsAndStatusOnlyResponses) {
  ZnNFSConnectInfo info;
  info.flag(0xAB);
  info.value1(0x11111111);
  info.value4(0x44444444);
  info.ipaddress(ZnInetAddr(10, 1, 2, 3));
  const Bytes image = Image(info);
  ASSERT_EQ(image.size(), 49u);
  EXPECT_EQ(Bytes(image.begin() + 4, image.begin() + 8), Hex("0A010203"));
  // The flag is a single byte without padding, so the four values after it start at offset 33 and
  // lie off word boundaries: 33 + 4 * 4 = 49.
  EXPECT_EQ(image[32], 0xAB);
  EXPECT_EQ(Bytes(image.begin() + 33, image.begin() + 37), Hex("11111111"));
  EXPECT_EQ(Bytes(image.begin() + 45, image.begin() + 49), Hex("44444444"));
  ZnNFSConnectInfo back;
  EXPECT_EQ(Decode(image, back), std::make_pair(true, 49u));
  EXPECT_EQ(back, info);
  EXPECT_FALSE(Decoded<ZnNFSConnectInfo>(Bytes(image.begin(), image.end() - 1)).IsValid());

  ZnNFSClientConfigResponse refused;
  refused.status(1);
  refused.connectlist().Insert(info);
  refused.connectcount(1);
  // With a status other than 0 the list and its count stay out of the image, although both are
  // set. Status 0 brings them back as a 4-byte count and one 49-byte element.
  EXPECT_EQ(Image(refused).size(), 8u);
  refused.status(0);
  refused.Pack();
  ZnNFSClientConfigResponse again;
  EXPECT_EQ(Decode(Image(refused), again), std::make_pair(true, 8u + 4 + 49));
  EXPECT_EQ(again, refused);
  // A count that promises more elements than the bytes hold.
  EXPECT_FALSE(Decoded<ZnNFSClientUsageResponse>(Hex("00000000 00000000 7FFFFFFF")).IsValid());

  ZnNFSClientTestInfo test;
  EXPECT_EQ(test.HowBig(), 0u);
  ZnNFSClientTestInfo data = Decoded<ZnNFSClientTestInfo>(Hex("010203"));
  // The test data has no length word and no padding: the record takes all the bytes it is given,
  // here 3.
  EXPECT_EQ(data.testdata().HowBig(), 3u);
}

}  // namespace xdr_test
