// The three transaction forms, TRANSACTION, TRANSACTION2 and IOCTL, and the
// gathering of their replies, which may come in several pieces.

#include <algorithm>

#include "foundation/ZnEndian.h"
#include "smbclient/ZnSMBCTrans.h"
#include "smbclient/ZnSMBClient.h"

namespace {

using V = ZnSMBClientValues;

// The 32-byte header, the word count and the byte count.
constexpr uint32_t kFixedBytes = 35;

// Sets only the bytes. The offset that OffsetOf needs is read back from the area after the area
// has been packed.
ZnSMBCTransPacket TransBlock(const ZnByteBuffer& bytes) {
  ZnSMBCTransPacket p;
  p.data = bytes;
  return p;
}

// Where a block lies from the start of the header, 0 for an empty one.
uint16_t OffsetOf(const ZnSMBCTransPacket& block, uint32_t dataStart) {
  if (block.data.Length() == 0) return 0;
  // With request words of 28 bytes dataStart is 35 + 28 = 63, so a block 17 bytes into the area
  // gets offset 80.
  return static_cast<uint16_t>(dataStart + block.offset);
}

// Marks [disp, disp + count) as received; false when a byte of it already
// came. The range lies inside the map.
bool Mark(std::vector<uint8_t>& seen, uint32_t& end, uint32_t disp, uint32_t count) {
  if (count == 0) return true;
  const auto first = seen.begin() + disp;
  // The whole range is looked at before any of it is marked. With bytes 0 to 99 seen, a piece of
  // 20 at 90 is refused, while one at 100 is taken and moves end to 120.
  if (std::find(first, first + count, 1) != first + count) return false;
  std::fill_n(first, count, 1);
  end = std::max(end, disp + count);
  return true;
}

// The words and area of a TRANSACTION or TRANSACTION2 carrying the whole
// request; false when a block does not fit its count field.
bool BuildTrans(const ZnUniString& name, uint32_t nameCodeset, uint32_t codeset, ZnSMBCPacket& setup,
                ZnSMBCPacket& params, ZnSMBCPacket& data, bool noResponse, ZnSMBCTrans_ReqWords& words,
                ZnSMBCTrans_ReqData& area) {
  // The lengths checked and sent below are those of the packed bytes, so packing comes first.
  setup.Pack();
  params.Pack();
  data.Pack();
  // The setup is counted in 16-bit words by a single byte, hence an even length of at most 510
  // bytes.
  if (params.data.Length() > 0xFFFF || data.data.Length() > 0xFFFF || setup.data.Length() % 2 != 0 ||
      setup.data.Length() > 2 * 0xFF) {
    return false;
  }
  area = ZnSMBCTrans_ReqData(codeset);
  area.name(ZnSMBCUniString<true, true>(name, nameCodeset));
  area.params(TransBlock(params.data));
  area.data(TransBlock(data.data));
  area.Pack();
  // The whole request goes in one message, so each total equals the count beside it.
  words.totalparams(static_cast<uint16_t>(params.data.Length()));
  words.params(static_cast<uint16_t>(params.data.Length()));
  words.totaldata(static_cast<uint16_t>(data.data.Length()));
  words.datas(static_cast<uint16_t>(data.data.Length()));
  // Limits for the reply: 10 bytes of parameters, 16384 of data and no setup words.
  // PassthruSetupCB accordingly gives up on a reply that has setup words.
  words.maxparams(10);
  words.maxdatas(16384);
  words.maxsetups(0);
  words.disconnect(0);
  words.no_response(noResponse ? 1 : 0);
  words.timeout(1000);
  ZnSMBCPacket setupWords;
  setupWords.data = setup.data;
  words.setup(setupWords);
  // The setup must be in the words by now, because it lengthens them: one setup word moves the
  // area, and with it both offsets, by 2 bytes.
  const uint32_t dataStart = kFixedBytes + words.HowBig();
  words.paramoffset(OffsetOf(area.params(), dataStart));
  words.dataoffset(OffsetOf(area.data(), dataStart));
  return true;
}

// Places one reply piece by its displacements: 0 when the whole reply is
// there, 1 while pieces are missing, 2 for a piece past the totals, over
// another, or totals that grew.
int Gather(ZnSMBCTransGather& t, uint32_t totalParams, uint32_t totalData, const ZnByteBuffer& pieceParams,
           uint32_t paramDisp, const ZnByteBuffer& pieceData, uint32_t dataDisp, ZnByteBuffer& params,
           ZnByteBuffer& data) {
  // The first piece sizes everything from its totals. The reply goes after what the buffers
  // already hold: with 4 bytes present and a total of 10, the base is 4 and the new length 14.
  if (!t.active) {
    t = ZnSMBCTransGather();
    t.active = true;
    t.totalParams = totalParams;
    t.totalData = totalData;
    t.paramBase = params.Length();
    t.dataBase = data.Length();
    t.paramSeen.assign(totalParams, 0);
    t.dataSeen.assign(totalData, 0);
    params.SetLength(t.paramBase + totalParams);
    data.SetLength(t.dataBase + totalData);
    if (totalParams != 0) std::fill_n(params.WritableData() + t.paramBase, totalParams, 0);
    if (totalData != 0) std::fill_n(data.WritableData() + t.dataBase, totalData, 0);
  }
  const uint32_t pcount = pieceParams.Length();
  const uint32_t dcount = pieceData.Length();
  // Later pieces may lower the totals but not raise them, since the maps were sized by the first
  // piece.
  if (totalParams > t.totalParams || totalData > t.totalData) return 2;
  // Added in 64 bits so that a large displacement cannot wrap round. This must come before Mark,
  // which relies on the range lying inside the map.
  if (uint64_t{paramDisp} + pcount > totalParams || uint64_t{dataDisp} + dcount > totalData) return 2;
  // A lowered total may not cut off bytes already placed: after a piece ending at 100, a total of
  // 80 is refused.
  if (t.paramEnd > totalParams || t.dataEnd > totalData) return 2;
  if (!Mark(t.paramSeen, t.paramEnd, paramDisp, pcount) || !Mark(t.dataSeen, t.dataEnd, dataDisp, dcount)) return 2;
  t.totalParams = totalParams;
  t.totalData = totalData;
  params.SetLength(t.paramBase + totalParams);
  data.SetLength(t.dataBase + totalData);
  if (pcount != 0) std::copy_n(pieceParams.Data(), pcount, params.WritableData() + t.paramBase + paramDisp);
  if (dcount != 0) std::copy_n(pieceData.Data(), dcount, data.WritableData() + t.dataBase + dataDisp);
  t.gotParams += pcount;
  t.gotData += dcount;
  // Counting is enough here because Mark lets no byte in twice. Of 100 data bytes, 60 at 0 give 1,
  // and then 40 at 60 give 0.
  if (t.gotParams < t.totalParams || t.gotData < t.totalData) return 1;
  t.active = false;
  return 0;
}

}  // namespace

// Sends a named transaction in one message and packs the caller's three packets in place. The
// reply is to be read with RecvTrans until that stops returning kPending.
ZnSMBClient::Result ZnSMBClient::SendTrans(const ZnUniString& name, ZnSMBCPacket& setup, ZnSMBCPacket& params,
                                           ZnSMBCPacket& data, bool noResponse) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  ZnSMBCTrans_ReqWords words;
  ZnSMBCTrans_ReqData area;
  if (!BuildTrans(name, UnicodeOut(), UnicodeOut(), setup, params, data, noResponse, words, area)) {
    return Reason(V::ErrBadValue);
  }
  header_.command(V::CmdTrans);
  // Drops a gathering that was left half done, so that the first reply piece starts a new one.
  transPieces_.active = false;
  return SendRequest(words, area, true);
}

ZnSMBClient::Result ZnSMBClient::SendTrans2(V::Trans2Command command, ZnSMBCPacket& params, ZnSMBCPacket& data) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  ZnSMBCPacket setup;
  // The subcommand travels as the only setup word, 2 bytes, ahead of the parameters.
  ZnAppend(setup.data, static_cast<uint16_t>(command));
  ZnSMBCTrans_ReqWords words;
  ZnSMBCTrans_ReqData area;
  // TRANSACTION2 names nothing: an empty 16-bit name whatever the session's
  // strings.
  if (!BuildTrans(ZnUniString(), kUTF16LE, UnicodeOut(), setup, params, data, false, words, area)) {
    return Reason(V::ErrBadValue);
  }
  header_.command(V::CmdTrans2);
  transPieces_.active = false;
  return SendRequest(words, area, true);
}

// Builds its own words, as an IOCTL has a file id, category and function in place of a name and
// setup. Both blocks must fit 16-bit counts.
ZnSMBClient::Result ZnSMBClient::SendIoctl(uint16_t fid, uint16_t category, uint16_t function, ZnSMBCPacket& params,
                                           ZnSMBCPacket& data) {
  if (State() != NBTEstablished || dialect_ > V::DialectNT) return Reason(V::ErrNotConnected);
  params.Pack();
  data.Pack();
  if (params.data.Length() > 0xFFFF || data.data.Length() > 0xFFFF) return Reason(V::ErrBadValue);
  header_.command(V::CmdIoctl);
  ZnSMBCIoctl_ReqData area(UnicodeOut());
  area.params(TransBlock(params.data));
  area.data(TransBlock(data.data));
  area.Pack();
  ZnSMBCIoctl_ReqWords words;
  words.fid(fid);
  words.category(category);
  words.function(function);
  words.totalparams(static_cast<uint16_t>(params.data.Length()));
  words.params(static_cast<uint16_t>(params.data.Length()));
  words.totaldata(static_cast<uint16_t>(data.data.Length()));
  words.datas(static_cast<uint16_t>(data.data.Length()));
  words.maxparams(4096);
  words.maxdatas(4096);
  words.timeout(1000);
  const uint32_t dataStart = kFixedBytes + words.HowBig();
  words.paramoffset(OffsetOf(area.params(), dataStart));
  words.dataoffset(OffsetOf(area.data(), dataStart));
  transPieces_.active = false;
  return SendRequest(words, area, true);
}

// Turns Gather's answer into a result. RecvPiece also passes 2 for a message it cannot parse, so
// that a broken reply always ends the gathering.
ZnSMBClient::Result ZnSMBClient::EndPiece(int gathered, uint32_t command) {
  if (gathered == 0) return kDone;
  if (gathered == 1) {
    // The next piece answers the same request, with the same mid.
    header_.command(static_cast<uint8_t>(command));
    return kPending;
  }
  transPieces_.active = false;
  return Reason(V::ErrRead);
}

// Reads one message, checks where its blocks lie and hands them to Gather. It returns kPending
// until the last piece is in, and the caller must pass the same buffers each time.
template <class Words, class Area>
ZnSMBClient::Result ZnSMBClient::RecvPiece(ZnByteBuffer* setup, ZnByteBuffer& params, ZnByteBuffer& data) {
  // Noted before the reply is decoded, for EndPiece to put back when another piece is due.
  const uint32_t command = header_.command();
  if (DecodeResponse(ReadMessage()) != kDone) {
    transPieces_.active = false;
    return kFailed;
  }
  Words words(decode_.words());
  if (!words.IsValid()) return EndPiece(2, command);
  // Offsets in the message count from its header, those given to Area from the start of the data.
  // With 10 words the base is 35 + 20 = 55, so an offset of 56 becomes 1.
  const uint32_t base = kFixedBytes + 2 * uint32_t{decode_.wordcount()};
  const bool hasParams = words.params() != 0;
  const bool hasData = words.datas() != 0;
  // An offset below the base would point into the words and make the subtraction below wrap. The
  // offset of an absent block is ignored.
  if ((hasParams && words.paramoffset() < base) || (hasData && words.dataoffset() < base)) {
    return EndPiece(2, command);
  }
  Area area(decode_.data(), hasParams ? words.paramoffset() - base : 0, words.params(),
            hasData ? words.dataoffset() - base : 0, words.datas());
  if (!area.IsValid()) return EndPiece(2, command);
  // Compiled in only for reply words that have a setup, which lets IOCTL replies share this code.
  if constexpr (requires { words.setup(); }) {
    if (setup != nullptr) setup->Append(words.setup().data);
  }
  return EndPiece(Gather(transPieces_, words.totalparams(), words.totaldata(), area.params().data, words.paramdisp(),
                         area.data().data, words.datadisp(), params, data),
                  command);
}

// Appends to all three buffers, so they must be emptied before the first piece, not between
// pieces.
ZnSMBClient::Result ZnSMBClient::RecvTrans(ZnByteBuffer& setup, ZnByteBuffer& params, ZnByteBuffer& data) {
  return RecvPiece<ZnSMBCTranss_RespWords, ZnSMBCTranss_RespData>(&setup, params, data);
}

ZnSMBClient::Result ZnSMBClient::RecvIoctl(ZnByteBuffer& params, ZnByteBuffer& data) {
  return RecvPiece<ZnSMBCIoctls_RespWords, ZnSMBCIoctls_RespData>(nullptr, params, data);
}
