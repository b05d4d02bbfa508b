// TRANSACTION2 for each subcommand the client sends, IOCTL and OPEN_ANDX, as
// the client engine builds them.

#include <string>
#include <vector>

#include "smbclient/ZnSMBCOpenX.h"
#include "smbclient/ZnSMBCTrans2.h"
#include "smbclient/tests/messages/message_table.h"

namespace trans2_messages {
// Builds transaction, IOCTL and open requests with fixed field values, together with what the
// script should read back. The transaction builders fill a parameter record and a data record and
// pass them to Trans2, which encodes both, lays them out in one block and derives the words and
// the expected padding from the resulting offsets. Ioctl and OpenX fill their own records and go
// straight to ZnEncoded. Make collects the lot in a fixed order. A builder's string encoding must
// match the unicode flag it passes on, since the header is made from that flag.
constexpr uint8_t kTrans2 = 0x32;
constexpr uint8_t kIoctl = 0x27;
constexpr uint8_t kOpenX = 0x2D;

ZnByteBuffer Bytes(std::initializer_list<uint8_t> bytes) {
  ZnByteBuffer out;
  for (uint8_t b : bytes) out.Append(b);
  return out;
}

// Packing comes first because data is read straight afterwards, so a record must have its fields
// set before it is passed in. Pack works on the caller's record, which is why the reference is not
// const.
ZnByteBuffer ImageOf(ZnSMBCPacket& record) {
  record.Pack();
  return record.data;
}

// Wraps bytes that are already encoded in the packet type a setter takes; nothing is packed again.
template <class T>
T BlockOf(const ZnByteBuffer& bytes) {
  T block;
  block.data = bytes;
  return block;
}

// One TRANSACTION2 request carrying the whole transaction, its block offsets
// set from the data record as the engine sets them.
ZnCheckedMessage Trans2(std::string name, uint16_t subcommand, ZnSMBCTrans2_ReqParams& params, ZnSMBCPacket& data,
                        bool unicode) {
  ZnSMBCHeader header = ZnRequestHeader(kTrans2, unicode, 1);
  // Both parts are encoded before the block is built, because the block has to contain them and
  // the words need their lengths.
  const ZnByteBuffer paramBytes = ImageOf(params);
  const ZnByteBuffer dataBytes = ImageOf(data);
  // The engine names no transaction: an empty 16-bit name, whatever the
  // session's string encoding.
  ZnSMBCTrans_ReqData block(unicode ? kUTF16LE : kLatin1);
  block.name(ZnSMBCUniString<true, true>("", kUTF16LE));
  block.params(BlockOf<ZnSMBCTransPacket>(paramBytes));
  block.data(BlockOf<ZnSMBCTransPacket>(dataBytes));
  // The offsets read next are those of the packed block, so the name, parameters and data must be
  // set before this call and the offsets read after it.
  block.Pack();
  const uint32_t paramAt = block.params().offset;
  const uint32_t dataAt = block.data().offset;
  // The subcommand travels as a two-byte setup block, low byte first: 0x0102 would become 02 01.
  ZnSMBCTrans_ReqWords words = ZnTransWords(
      paramBytes.Length(), paramAt, dataBytes.Length(), dataAt,
      BlockOf<ZnSMBCPacket>(Bytes({static_cast<uint8_t>(subcommand), static_cast<uint8_t>(subcommand >> 8)})));
  // The padding between the parts is whatever lies between the end of the parameters and the start
  // of the data: with paramAt 4, ten parameter bytes and dataAt 16 it is 16 - 14 = 2. What stands
  // before the parameters, the name included, counts as Pad1, so paramAt itself serves as its
  // length.
  const uint32_t paramEnd = paramAt + paramBytes.Length();
  ZnJson expect;
  expect.Text("params_class", "SMBTransaction2_Parameters")
      .Object("params", ZnTransWordsExpect(words).Int("Flags", 0).Hex("Setup", words.setup().data))
      .Text("data_class", "SMBTransaction2_Data")
      .Object("data_preset", ZnJson()
                                 .Int("Pad1Length", paramAt)
                                 .Int("Trans_ParametersLength", paramBytes.Length())
                                 .Int("Pad2Length", dataAt - paramEnd)
                                 .Int("Trans_DataLength", dataBytes.Length()))
      .Object("data", ZnJson().Hex("Trans_Parameters", paramBytes).Hex("Trans_Data", dataBytes));
  return ZnEncoded(std::move(name), header, words, block, expect);
}

void FindFirst(std::vector<ZnCheckedMessage>& out, bool unicode) {
  ZnSMBCTrans2_ReqParams params(ZnSMBClientValues::Trans2FindFirst2);
  params.attribs().hidden(1);
  params.attribs().system(1);
  params.attribs().directory(1);
  // The attributes were set one by one through the getter; here the whole set is also passed
  // through the setter.
  params.attribs(ZnSMBCFileAttributes(params.attribs()));
  params.count(1366);
  params.close_after_this(0);
  params.close_if_end(1);
  params.want_resume_keys(1);
  params.continue_from_last_end(0);
  params.backup(0);
  params.infolevel(0x104);
  params.storage_type(0);
  // The pattern's encoding follows the same flag that goes to Trans2, so header and string agree.
  params.filename(ZnSMBCUniString<true, true>("\\docs\\*", unicode ? kUTF16LE : kLatin1));
  // A search sends no data part, so a bare packet with nothing set takes its place.
  ZnSMBCPacket none;
  out.push_back(Trans2(unicode ? "TRANSACTION2 FIND_FIRST2 unicode" : "TRANSACTION2 FIND_FIRST2",
                       ZnSMBClientValues::Trans2FindFirst2, params, none, unicode));
}

void FindNext(std::vector<ZnCheckedMessage>& out) {
  ZnSMBCTrans2_ReqParams params(ZnSMBClientValues::Trans2FindNext2);
  params.sid(0x0101);
  params.count(20);
  params.infolevel(0x104);
  // The request names its place in the listing by resume key and by file name, and sets
  // continue_from_last_end as well, which FindFirst leaves at 0.
  params.resume(0x00000A2B);
  params.close_after_this(0);
  params.close_if_end(1);
  params.want_resume_keys(1);
  params.continue_from_last_end(1);
  params.backup(0);
  params.filename(ZnSMBCUniString<true, true>("\\docs\\*", kUTF16LE));
  ZnSMBCPacket none;
  out.push_back(Trans2("TRANSACTION2 FIND_NEXT2", ZnSMBClientValues::Trans2FindNext2, params, none, true));
}

void QueryFS(std::vector<ZnCheckedMessage>& out) {
  for (uint16_t level : {1, 2}) {
    ZnSMBCTrans2_ReqParams params(ZnSMBClientValues::Trans2QueryFSInfo);
    params.infolevel(level);
    ZnSMBCPacket none;
    // Each level gets its own message, and the level in the name is what tells them apart.
    out.push_back(Trans2("TRANSACTION2 QUERY_FS_INFORMATION " + std::to_string(level),
                         ZnSMBClientValues::Trans2QueryFSInfo, params, none, true));
  }
}

void QueryPath(std::vector<ZnCheckedMessage>& out) {
  for (uint16_t level : {0x001, 0x101, 0x102, 0x104, 0x107, 0x108}) {
    ZnSMBCTrans2_ReqParams params(ZnSMBClientValues::Trans2QueryPathInfo);
    params.infolevel(level);
    params.filename(ZnSMBCUniString<true, true>("\\docs\\report.txt", kUTF16LE));
    ZnSMBCPacket none;
    // std::to_string writes decimal, so level 0x104 appears in the message name as 260 and level
    // 0x101 as 257.
    out.push_back(Trans2("TRANSACTION2 QUERY_PATH_INFORMATION " + std::to_string(level),
                         ZnSMBClientValues::Trans2QueryPathInfo, params, none, true));
  }
}

// The set requests carry a file-information block as their data.
void SetPath(std::vector<ZnCheckedMessage>& out) {
  ZnSMBCTrans2_ReqParams params(ZnSMBClientValues::Trans2SetPathInfo);
  params.infolevel(1);
  params.filename(ZnSMBCUniString<true, true>("OLDNAME.TXT", kLatin1));
  // The level is given twice, to the parameters and to this record, and the two must match: level
  // 1 is filled with separate dates and times, while SetFile fills level 0x101 with 64-bit times.
  ZnSMBCTrans2_FILEINFO info(kLatin1, 1);
  info.old_create_date().day(14);
  info.old_create_date().month(12);
  info.old_create_date().year(46);
  info.old_create_time().hours(15);
  info.old_create_time().minutes(42);
  // Seconds are held in units of two, so 26 stands for 52 seconds and the time is 15:42:52.
  info.old_create_time().twosecs(26);
  // Access and change times are copied from the creation fields, so those must be complete by this
  // point.
  info.old_access_date(info.old_create_date());
  info.old_access_time(info.old_create_time());
  info.old_change_date(info.old_create_date());
  info.old_change_time(info.old_create_time());
  info.old_size(0);
  info.old_alloc_size(0);
  info.attribs().archive(1);
  info.attribs(ZnSMBCFileAttributes(info.attribs()));
  out.push_back(
      Trans2("TRANSACTION2 SET_PATH_INFORMATION 1", ZnSMBClientValues::Trans2SetPathInfo, params, info, false));
}

void SetFile(std::vector<ZnCheckedMessage>& out) {
  ZnSMBCTrans2_ReqParams params(ZnSMBClientValues::Trans2SetFileInfo);
  // The file is named by its handle here, so no filename is set, unlike in SetPath.
  params.fid(0x4001);
  params.infolevel(0x101);
  ZnSMBCTrans2_FILEINFO info(kUTF16LE, 0x101);
  // These times count units of 100 nanoseconds. The access time is 10,000,000 units later, which
  // is one second, and the write and change times are two seconds later, so an exchanged field can
  // be noticed except between the last two.
  info.create_time().time(133000000000000000ULL);
  info.last_access_time().time(133000000010000000ULL);
  info.last_write_time().time(133000000020000000ULL);
  info.last_change_time().time(133000000020000000ULL);
  info.create_time(ZnSMBCLongTimeEncoding(info.create_time()));
  info.attribs().readonly(1);
  info.ea_size(0);
  out.push_back(
      Trans2("TRANSACTION2 SET_FILE_INFORMATION 0x101", ZnSMBClientValues::Trans2SetFileInfo, params, info, true));
}

void Ioctl(std::vector<ZnCheckedMessage>& out) {
  ZnSMBCHeader header = ZnRequestHeader(kIoctl, false, 1);
  ZnSMBCIoctl_ReqWords words;
  ZnSMBCIoctl_ReqData data(kLatin1);
  words.fid(0x4001);
  words.category(0x53);
  words.function(0x60);
  // The request carries no parameter or data bytes, so its totals, counts and offsets are all
  // zero; the two 4096 limits concern the reply.
  words.totalparams(0);
  words.totaldata(0);
  words.maxparams(4096);
  words.maxdatas(4096);
  words.timeout(1000);
  words.params(0);
  words.paramoffset(0);
  words.datas(0);
  words.dataoffset(0);
  // The expectation is an empty object, so unlike the other messages here this one names no class
  // or field values for the script.
  out.push_back(ZnEncoded("IOCTL", header, words, data, ZnJson()));
}

void OpenX(std::vector<ZnCheckedMessage>& out, bool unicode) {
  ZnSMBCHeader header = ZnRequestHeader(kOpenX, unicode, 1);
  ZnSMBCOpenX_ReqWords words;
  // The expected numbers below are these fields put together. Flags is ret_addinfo in bit 0 plus
  // batch_oplock in bit 2, 1 + 4 = 0x0005. DesiredAccess is access 2 plus sharing 3 shifted left
  // by four, 0x0032. SearchAttributes is hidden 2 plus system 4, FileAttributes is archive 0x20,
  // and OpenMode is func_open 1 plus func_create shifted left by four, 0x0011. A value changed
  // here must be changed there too.
  words.ret_addinfo(1);
  words.exc_oplock(0);
  words.batch_oplock(1);
  words.access().access(2);
  words.access().sharing(3);
  words.attribs().hidden(1);
  words.attribs().system(1);
  words.create_attribs().archive(1);
  words.create_time(0);
  words.func_open(1);
  words.func_create(1);
  words.alloc_size(4096);
  words.timeout(0);
  ZnSMBCOpenX_ReqData data(unicode ? kUTF16LE : kLatin1);
  data.path(ZnSMBCUniString<true, true>("\\docs\\report.txt", unicode ? kUTF16LE : kLatin1));
  ZnJson expect;
  expect.Text("params_class", "SMBOpenAndX_Parameters")
      .Object("params", ZnJson()
                            .Int("AndXCommand", 0xFF)
                            .Int("Flags", 0x0005)
                            .Int("DesiredAccess", 0x0032)
                            .Int("SearchAttributes", 0x0006)
                            .Int("FileAttributes", 0x0020)
                            .Int("CreationTime", 0)
                            .Int("OpenMode", 0x0011)
                            .Int("AllocationSize", 4096))
      .Text("data_class", "SMBOpenAndX_Data")
      .Int("data_flags", unicode ? 0x8000 : 0)
      .Object("data", ZnJson().Text("FileName", "\\docs\\report.txt"));
  out.push_back(ZnEncoded(unicode ? "OPEN_ANDX unicode" : "OPEN_ANDX", header, words, data, expect));
}

// FindFirst and OpenX run once with 8-bit and once with 16-bit strings, so both sides of their
// encoding choices are built.
void Make(std::vector<ZnCheckedMessage>& out) {
  FindFirst(out, false);
  FindFirst(out, true);
  FindNext(out);
  QueryFS(out);
  QueryPath(out);
  SetPath(out);
  SetFile(out);
  Ioctl(out);
  OpenX(out, false);
  OpenX(out, true);
}

const ZnMessageRegistrar kRegistered(Make);

}  // namespace trans2_messages
