/*
 * Decodes one SMB command block and calls the session or tree method that serves it. Run finds the
 * command's row, checks the word count, decodes the byte-area fields into a Call, and lets the
 * row's thunk turn words and fields into typed arguments. TRANSACTION2 goes through a second
 * table, keyed by the subcommand in its first setup word. For AndX commands Run then loads the
 * next block and returns kNextAndX, so state kept in the request carries over from one block to
 * the next.
 */
#include "smb/ZnSMBDispatch.h"

#include <array>
#include <optional>

#include "config/generated/logevents.h"
#include "foundation/ZnEndian.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRecords.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

namespace {

// How one byte-area field is found.
enum class Field : uint8_t {
  // Ends a row's field list. It is also the default, so the entries a row leaves out stop
  // DecodeFields.
  None,
  Buffer,       // the next field, of a buffer kind
  RawCount,     // the next field, a raw block counted by a 16-bit word
  PadRawCount,  // one pad byte, then a raw block counted by a 16-bit word
  AtOffset,     // a raw block at an offset from the header, with its count
  Dialects,     // the rest, NEGOTIATE's dialect list
  LockRanges,   // the rest, LOCKING_ANDX's unlock and lock ranges
};

// Describes one field of the byte area. The positions are byte offsets into the parameter words,
// not word indexes.
struct ByteField {
  Field how = Field::None;
  uint8_t kind = 0;      // buffer kind
  uint8_t countAt = 0;   // byte of the words holding the count
  uint8_t offsetAt = 0;  // byte of the words holding the offset (its low 16 bits)
  // Two bytes except for NT_TRANSACT, whose counts are 32-bit.
  uint8_t countWidth = 2;
};

constexpr ByteField Buf(uint8_t kind) { return {Field::Buffer, kind, 0, 0, 2}; }
constexpr ByteField RawCount(uint8_t countAt) { return {Field::RawCount, kBufRaw, countAt, 0, 2}; }
constexpr ByteField PadRawCount(uint8_t countAt) { return {Field::PadRawCount, kBufRaw, countAt, 0, 2}; }
// The count and offset are read from the words, so such a field can lie anywhere up to the end of
// the byte area and does not depend on the fields before it.
constexpr ByteField AtOffset(uint8_t countAt, uint8_t offsetAt, uint8_t width = 2) {
  return {Field::AtOffset, kBufRaw, countAt, offsetAt, width};
}
constexpr ByteField Dialects() { return {Field::Dialects, kBufDialect, 0, 0, 2}; }
constexpr ByteField LockRanges() { return {Field::LockRanges, kBufRaw, 0, 0, 2}; }

// SESSION_SETUP_ANDX uses all six, so its list has no None entry and only the loop bound in
// DecodeFields ends it. A longer row needs this raised, which also enlarges Call.
constexpr uint32_t kMaxFields = 6;
constexpr uint8_t kSessionSetupAndX = 0x73;
constexpr uint8_t kTreeConnectAndX = 0x75;
// The UID field of the SMB header.
constexpr uint32_t kUidAt = 28;
// The TID field of the SMB header, read back from a tree connect's reply.
constexpr uint32_t kTidAt = 24;
// What a command or TRANSACTION2 subcommand this server does not know gets;
// the connection and its open files stay.
constexpr uint32_t kBadCommand = ZnSMBErr::Value(ZnSMBErr::ERRSRV, 22);
constexpr uint32_t kBadFunction = ZnSMBErr::ERRDOS_ERRbadfunc;

// Logs the command and answers it with the error. The response is already sent when this returns
// kDone, so callers must pass that result up and not send again.
unsigned int Refuse(ZnSMBRequest& request, uint32_t error) {
  Log3500(request.Session().ClientName(), ZnScalar<unsigned int>(request.Command()));
  request.SetError(error);
  request.SendResponse();
  return ZnSMBRequest::kDone;
}

// The decoded block a handler thunk builds its arguments from.
struct Call {
  // Binds only the request and session. DecodeFields fills the fields, Trans2Check the parameter
  // block, and Run the tree, in that order.
  Call(ZnSMBRequest& r, ZnSessionServices& s) : request(r), session(s) {}

  ZnSMBRequest& request;
  ZnSessionServices& session;
  // Stays null for rows marked kNoTree, whose thunks must therefore go through session instead.
  ZnConnectionTree* tree = nullptr;
  ZnSMBDataBuffer field[kMaxFields];
  // Optional because these lists are built straight from the byte area, and only for rows that
  // name a Dialects or LockRanges field. The thunks dereference them untested, so a row using them
  // has to list that field.
  std::optional<SMB_StringArray<SMB_DataBuffer<2>, 2>> dialects;
  std::optional<SMB_Array<SMB_LOCKSTRUCT>> unlocks;
  std::optional<SMB_Array<SMB_LOCKSTRUCT>> locks;
  // The TRANSACTION2 parameter block, once checked.
  const unsigned char* params = nullptr;
  // Trans2Dispatch subtracts the name's position from this to get the bytes left for the name.
  uint32_t paramsLength = 0;

  // A record at byte `at` of the parameter words (zero bytes beyond them;
  // the minimum word counts keep every read inside).
  template <class R>
  R W(uint32_t at) const {
    // Room for the widest record, so R::kWidth may not exceed 4. Bytes are fetched singly, which
    // lets a field start at an odd position, as in NT_TRANSACT.
    unsigned char b[4] = {};
    for (uint32_t i = 0; i < R::kWidth; ++i) b[i] = request.Word(static_cast<uint16_t>(at + i));
    return R::FromWire(b);
  }
  SMB_UINT8 U8(uint32_t at) const { return W<SMB_UINT8>(at); }
  // The FID field at byte `at`; behind an open of the same AndX chain, the
  // FID that open gave out, whatever the client wrote there.
  SMB_UINT16 Fid(uint32_t at) const {
    // Zero means that no earlier block of the chain opened a file, and the client's own word is
    // used.
    const uint16_t chained = request.ChainFid();
    return chained != 0 ? SMB_UINT16(chained) : U16(at);
  }
  SMB_UINT16 U16(uint32_t at) const { return W<SMB_UINT16>(at); }
  SMB_UINT32 U32(uint32_t at) const { return W<SMB_UINT32>(at); }
  template <unsigned K>
  SMB_DataBuffer<K> B(uint32_t i) const {
    // K must be the kind the row decoded at index i: the table pairs Buf(4) with B<4>, for
    // instance, and the raw blocks with B<6>.
    return SMB_DataBuffer<K>(field[i]);
  }
  // A record at byte `at` of the checked parameter block.
  template <class R>
  R P(uint32_t at) const {
    // Nothing is bounds-checked here, and params is null until Trans2Check has set it. The fixed
    // size in the subcommand's row has to cover what the thunk reads: OPEN2's last field is 4
    // bytes at 14, hence 18.
    return R::FromWire(params + at);
  }
};

using Handler = unsigned int (*)(Call&);
// Checks a block beyond its word count before the tree is looked up; a
// ZnSMBRequest::Result to stop with, or kGoOn.
using Check = unsigned int (*)(Call&);
// Has to differ from every result a check can return, because Run takes anything else as a reason
// to stop.
constexpr unsigned int kGoOn = 0xFFFFFFFF;

// One command: what to verify, how to find its fields, and the thunk that calls the handler. The
// thunk's word positions must fit within the row's minimum word count, unless it tests WordCount()
// itself as Offset64 does.
struct Row {
  ZnSMBCommandInfo info;
  std::array<ByteField, kMaxFields> fields;
  Handler handler;
  // Null for every command but TRANSACTION2.
  Check check = nullptr;
};

constexpr uint8_t kNoMin = 0;
constexpr uint8_t kNoSetup = ZnSMBCommandInfo::kNoSetup;
constexpr bool kTree = true;
constexpr bool kNoTree = false;
constexpr bool kAndX = true;
constexpr bool kPlain = false;

// Joins a 32-bit offset with its high half, which only the longer form of a command carries.
// READ_ANDX passes 6, 20 and 12: with 10 words the bytes from 20 on are absent and the offset
// stays 32-bit, while 12 words (24 bytes) hold them. A low half of 0x10 and a high half of 1 then
// give 0x100000010.
uint64_t Offset64(Call& c, uint32_t lowAt, uint32_t highAt, uint32_t highWords) {
  uint64_t offset = c.U32(lowAt);
  if (c.request.WordCount() >= highWords) offset |= uint64_t{c.U32(highAt)} << 32;
  return offset;
}

// Declared ahead because the TRANSACTION2 row points at both, while their bodies need the
// subcommand table further down.
unsigned int Trans2Check(Call& c);
unsigned int Trans2Dispatch(Call& c);

// The command table; the row order is the code order.
const Row kRows[] = {
    // Core file commands.
    {{0x00, "CREATE_DIRECTORY", kNoMin, kNoSetup, kTree, kPlain}, {Buf(4)},
     [](Call& c) { return c.tree->smbmkdir(c.request, c.B<4>(0)); }},
    {{0x01, "DELETE_DIRECTORY", kNoMin, kNoSetup, kTree, kPlain}, {Buf(4)},
     [](Call& c) { return c.tree->smbrmdir(c.request, c.B<4>(0)); }},
    {{0x02, "OPEN", 2, kNoSetup, kTree, kPlain}, {Buf(4)},
     [](Call& c) { return c.tree->smbopen(c.request, c.B<4>(0), c.W<SMB_FILEMODE>(0), c.W<SMB_FILEATTRIBUTE>(2)); }},
    {{0x03, "CREATE", 3, kNoSetup, kTree, kPlain}, {Buf(4)},
     [](Call& c) {
       // The attribute fills bytes 0 and 1 and the time bytes 2 to 5, which is exactly the three
       // words demanded.
       return c.tree->smbcreate(c.request, c.W<SMB_FILEATTRIBUTE>(0), c.W<SMB_TIME_1970>(2), c.B<4>(0));
     }},
    {{0x04, "CLOSE", 3, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smbclose(c.request, c.Fid(0), c.W<SMB_TIME_1970>(2)); }},
    {{0x05, "FLUSH", 1, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smbflush(c.request, c.Fid(0)); }},
    {{0x06, "DELETE", 1, kNoSetup, kTree, kPlain}, {Buf(4)},
     [](Call& c) { return c.tree->smbunlink(c.request, c.W<SMB_FILEATTRIBUTE>(0), c.B<4>(0)); }},
    {{0x07, "RENAME", 1, kNoSetup, kTree, kPlain}, {Buf(4), Buf(4)},
     [](Call& c) { return c.tree->smbmv(c.request, c.W<SMB_FILEATTRIBUTE>(0), c.B<4>(0), c.B<4>(1)); }},
    {{0x08, "QUERY_INFORMATION", kNoMin, kNoSetup, kTree, kPlain}, {Buf(4)},
     [](Call& c) { return c.tree->smbgetatr(c.request, c.B<4>(0)); }},
    {{0x09, "SET_INFORMATION", 8, kNoSetup, kTree, kPlain}, {Buf(4)},
     [](Call& c) {
       // Eight words are demanded although only the first three are used here.
       return c.tree->smbsetatr(c.request, c.W<SMB_FILEATTRIBUTE>(0), c.W<SMB_TIME_1970>(2), c.B<4>(0));
     }},
    {{0x0A, "READ", 5, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smbread(c.request, c.Fid(0), c.U16(2), c.U32(4), c.U16(8)); }},
    {{0x0B, "WRITE", 5, kNoSetup, kTree, kPlain}, {Buf(1)},
     [](Call& c) { return c.tree->smbwrite(c.request, c.Fid(0), c.U16(2), c.U32(4), c.U16(8), c.B<1>(0)); }},
    {{0x0C, "LOCK_BYTE_RANGE", 5, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smblock(c.request, c.Fid(0), c.U32(2), c.U32(6)); }},
    {{0x0D, "UNLOCK_BYTE_RANGE", 5, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smbunlock(c.request, c.Fid(0), c.U32(2), c.U32(6)); }},
    {{0x0E, "CREATE_TEMPORARY", 3, kNoSetup, kTree, kPlain}, {Buf(4)},
     [](Call& c) {
       return c.tree->smbctemp(c.request, c.W<SMB_FILEATTRIBUTE>(0), c.W<SMB_TIME_1970>(2), c.B<4>(0));
     }},
    {{0x0F, "CREATE_NEW", 3, kNoSetup, kTree, kPlain}, {Buf(4)},
     [](Call& c) {
       return c.tree->smbmknew(c.request, c.W<SMB_FILEATTRIBUTE>(0), c.W<SMB_TIME_1970>(2), c.B<4>(0));
     }},
    {{0x10, "CHECK_DIRECTORY", kNoMin, kNoSetup, kTree, kPlain}, {Buf(4)},
     [](Call& c) { return c.tree->smbchkpath(c.request, c.B<4>(0)); }},
    {{0x11, "PROCESS_EXIT", kNoMin, kNoSetup, kNoTree, kPlain}, {},
     [](Call& c) { return c.session.smbexit(c.request); }},
    {{0x12, "SEEK", 4, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smblseek(c.request, c.Fid(0), c.W<SMB_SEEK_MODE>(2), c.W<SMB_INT32>(4)); }},
    {{0x13, "LOCK_AND_READ", 5, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smblockread(c.request, c.Fid(0), c.U16(2), c.U32(4), c.U16(8)); }},
    {{0x14, "WRITE_AND_UNLOCK", 5, kNoSetup, kTree, kPlain}, {Buf(1)},
     [](Call& c) {
       return c.tree->smbwriteunlock(c.request, c.Fid(0), c.U16(2), c.U32(4), c.U16(8), c.B<1>(0));
     }},
    // Raw and multiplexed I/O.
    {{0x1A, "READ_RAW", 8, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smbreadbraw(c.request, c.Fid(0), Offset64(c, 2, 16, 10), c.U16(6), c.U16(8), c.U32(10)); }},
    {{0x1B, "READ_MPX", 8, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smbreadbmpx(c.request, c.Fid(0), c.U32(2), c.U16(6), c.U16(8), c.U32(10)); }},
    {{0x1C, "READ_MPX_SECONDARY", kNoMin, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smbreadbs(c.request); }},
    {{0x1D, "WRITE_RAW", 12, kNoSetup, kTree, kPlain}, {AtOffset(20, 22)},
     [](Call& c) {
       // Twelve words reach byte 23, the end of the data offset. The high half of the file offset
       // at 24 is taken only when 14 words came.
       return c.tree->smbwritebraw(c.request, c.Fid(0), c.U16(2), Offset64(c, 6, 24, 14), c.U32(10), c.W<SMB_WRITE_MODE>(14),
                                   c.B<6>(0));
     }},
    {{0x1E, "WRITE_MPX", 12, kNoSetup, kTree, kPlain}, {AtOffset(20, 22)},
     [](Call& c) {
       // Has the word positions of WRITE_RAW, but its offset is always 32-bit.
       return c.tree->smbwritebmpx(c.request, c.Fid(0), c.U16(2), c.U32(6), c.U32(10), c.U16(14), c.B<6>(0));
     }},
    {{0x1F, "WRITE_MPX_SECONDARY", kNoMin, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smbwritebs(c.request); }},
    {{0x22, "SET_INFORMATION2", 7, kNoSetup, kTree, kPlain}, {},
     [](Call& c) {
       // Three pairs of date and time, the date first in each, fill bytes 2 to 13 after the FID.
       return c.tree->smbsetattre(c.request, c.Fid(0), c.W<SMB_DATE_1980>(2), c.W<SMB_TIME_1980>(4),
                                  c.W<SMB_DATE_1980>(6), c.W<SMB_TIME_1980>(8), c.W<SMB_DATE_1980>(10),
                                  c.W<SMB_TIME_1980>(12));
     }},
    {{0x23, "QUERY_INFORMATION2", 1, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smbgetattre(c.request, c.Fid(0)); }},
    {{0x24, "LOCKING_ANDX", 8, kNoSetup, kTree, kAndX}, {LockRanges()},
     [](Call& c) {
       // The FID sits at 4 because bytes 0 to 3 of an AndX block hold the next command and its
       // offset. The range counts at 12 and 14 were already used by DecodeFields to build the two
       // lists.
       return c.tree->smblockingx(c.request, c.Fid(4), c.W<SMB_LOCKING_TYPE>(6), c.U32(8), *c.unlocks, *c.locks);
     }},
    // Transactions.
    {{0x25, "TRANSACTION", 14, 26, kTree, kPlain}, {Buf(0), AtOffset(18, 20), AtOffset(22, 24)},
     [](Call& c) {
       // The setup words start at byte 28, right after the 14 base words, and byte 26 gives their
       // number. Run has already required 14 plus that number, so a count of 3 means at least 17
       // words are present.
       SMB_WORDLIST setup(c.request.Words() + 28, c.U8(26));
       return c.tree->smbtrans(c.request, c.U16(0), c.U16(2), c.U16(4), c.U16(6), c.U8(8), c.U16(10), c.U32(12),
                               setup, c.B<0>(0), c.B<6>(1), c.B<6>(2));
     }},
    {{0x27, "IOCTL", 14, kNoSetup, kTree, kPlain}, {AtOffset(20, 22), AtOffset(24, 26)},
     [](Call& c) {
       // The handler gets the raw counts and offsets of both blocks as well as the decoded blocks.
       return c.tree->smbioctl(c.request, c.Fid(0), c.U16(2), c.U16(4), c.U16(6), c.U16(8), c.U16(10), c.U16(12),
                               c.U32(14), c.U16(20), c.U16(22), c.U16(24), c.U16(26), c.B<6>(0), c.B<6>(1));
     }},
    {{0x28, "IOCTL_SECONDARY", 8, kNoSetup, kTree, kPlain}, {AtOffset(4, 6), AtOffset(10, 12)},
     [](Call& c) {
       return c.tree->smbioctls(c.request, c.U16(0), c.U16(2), c.U16(4), c.U16(6), c.U16(8), c.U16(10), c.U16(12),
                                c.U16(14), c.B<6>(0), c.B<6>(1));
     }},
    {{0x29, "COPY", 3, kNoSetup, kTree, kPlain}, {Buf(3), Buf(3)},
     [](Call& c) {
       return c.tree->smbcopy(c.request, c.U16(0), c.W<SMB_OPENFUNCTION>(2), c.W<SMB_COPYMOVEFLAGS>(4), c.B<3>(0),
                              c.B<3>(1));
     }},
    {{0x2A, "MOVE", 3, kNoSetup, kTree, kPlain}, {Buf(0), Buf(0)},
     [](Call& c) {
       return c.tree->smbmove(c.request, c.U16(0), c.W<SMB_OPENFUNCTION>(2), c.W<SMB_COPYMOVEFLAGS>(4), c.B<0>(0),
                              c.B<0>(1));
     }},
    {{0x2B, "ECHO", 1, kNoSetup, kNoTree, kPlain}, {},
     [](Call& c) { return c.session.smbecho(c.request, c.U16(0)); }},
    {{0x2C, "WRITE_AND_CLOSE", 6, kNoSetup, kTree, kPlain}, {PadRawCount(2)},
     [](Call& c) {
       // Six words end after the time at 8 to 11. The data follow one pad byte in the byte area,
       // which is why the row uses PadRawCount.
       return c.tree->smbwriteclose(c.request, c.Fid(0), c.U16(2), c.U32(4), c.W<SMB_TIME_1970>(8), c.B<6>(0));
     }},
    // AndX commands.
    {{0x2D, "OPEN_ANDX", 15, kNoSetup, kTree, kAndX}, {Buf(0)},
     [](Call& c) {
       // The arguments are in the handler's order, not that of the wire. Bytes 18 to 21 are not
       // passed on.
       return c.tree->smbopenx(c.request, c.B<0>(0), c.W<SMB_FILEMODE>(6), c.W<SMB_FILEATTRIBUTE>(10),
                               c.W<SMB_OPENFUNCTION>(16), c.W<SMB_FILEATTRIBUTE>(8), c.W<SMB_ADDITIONAL>(4),
                               c.W<SMB_TIME_1970>(12), c.U32(22));
     }},
    {{0x2E, "READ_ANDX", 10, kNoSetup, kTree, kAndX}, {},
     [](Call& c) {
       // The minimum of 10 words admits the short form, which ends at byte 19 and has no high
       // offset half.
       return c.tree->smbreadx(c.request, c.Fid(4), Offset64(c, 6, 20, 12), c.U16(18), c.U32(14), c.U16(10),
                               c.U16(12));
     }},
    {{0x2F, "WRITE_ANDX", 12, kNoSetup, kTree, kAndX}, {AtOffset(20, 22)},
     [](Call& c) {
       return c.tree->smbwritex(c.request, c.Fid(4), Offset64(c, 6, 24, 14), c.U32(10), c.W<SMB_WRITE_MODE>(14),
                                c.U16(16), c.B<6>(0));
     }},
    {{0x32, "TRANSACTION2", 15, kNoSetup, kTree, kPlain}, {AtOffset(18, 20), AtOffset(22, 24)}, Trans2Dispatch,
     Trans2Check},
    {{0x33, "TRANSACTION2_SECONDARY", 9, kNoSetup, kTree, kPlain}, {AtOffset(4, 6), AtOffset(10, 12)},
     [](Call& c) { return c.tree->smbtranss2(c.request, c.U16(0), c.U16(2), c.U16(16), c.B<6>(0), c.B<6>(1)); }},
    {{0x34, "FIND_CLOSE2", 1, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smbfindclose(c.request, c.U16(0)); }},
    {{0x35, "FIND_NOTIFY_CLOSE", 1, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smbfindnclose(c.request, c.U16(0)); }},
    // Session and message commands.
    {{0x70, "TREE_CONNECT", kNoMin, kNoSetup, kNoTree, kPlain}, {Buf(4), Buf(4), Buf(7)},
     [](Call& c) { return c.session.smbtcon(c.request, c.B<4>(0), c.B<4>(1), c.B<7>(2)); }},
    {{0x71, "TREE_DISCONNECT", kNoMin, kNoSetup, kNoTree, kPlain}, {},
     [](Call& c) { return c.session.smbtdis(c.request); }},
    {{0x72, "NEGOTIATE", kNoMin, kNoSetup, kNoTree, kPlain}, {Dialects()},
     [](Call& c) { return c.session.smbnegprot(c.request, *c.dialects); }},
    {{0x73, "SESSION_SETUP_ANDX", 13, kNoSetup, kNoTree, kAndX},
     // The case-sensitive password takes its length whether or not passwords
     // are encrypted: a clear-text client may send its password there, and
     // the names follow it.
     {RawCount(14), RawCount(16), Buf(0), Buf(0), Buf(0), Buf(0)},
     [](Call& c) {
       // Thirteen words end with the 32-bit field at 22. The two passwords come first in the byte
       // area with their lengths at 14 and 16, so a wrong length would shift all four strings
       // behind them.
       return c.session.smbsesssetupx_nt_lm(c.request, c.U16(4), c.U16(6), c.U16(8), c.U32(10), c.U32(22),
                                            c.B<6>(0), SMB_NT_UNICODE_PASSWORD(c.field[1]), c.B<0>(2), c.B<0>(3),
                                            c.B<0>(4), c.B<0>(5));
     }},
    {{0x74, "LOGOFF_ANDX", 2, kNoSetup, kNoTree, kAndX}, {},
     [](Call& c) { return c.session.smbuloggoffx(c.request); }},
    {{0x75, "TREE_CONNECT_ANDX", 4, kNoSetup, kNoTree, kAndX}, {RawCount(6), Buf(0), Buf(8)},
     [](Call& c) {
       // The password's length is at byte 6, the last of the four words. The two strings are
       // decoded from wherever the password ends.
       return c.session.smbtconx(c.request, c.W<SMB_ADDITIONAL>(4), c.B<6>(0), c.B<0>(1), c.B<8>(2));
     }},
    {{0x80, "QUERY_INFORMATION_DISK", kNoMin, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smbdskattr(c.request); }},
    {{0x81, "SEARCH", 2, kNoSetup, kTree, kPlain}, {Buf(4), Buf(5)},
     [](Call& c) {
       return c.tree->smbsearch(c.request, c.U16(0), c.W<SMB_FILEATTRIBUTE>(2), c.B<4>(0), c.B<5>(1));
     }},
    {{0x82, "FIND", 2, kNoSetup, kTree, kPlain}, {Buf(4), Buf(5)},
     [](Call& c) {
       // Same words and fields as SEARCH, but the handler takes them in another order.
       return c.tree->smbffirst(c.request, c.B<4>(0), c.W<SMB_FILEATTRIBUTE>(2), c.U16(0), c.B<5>(1));
     }},
    {{0x83, "FIND_UNIQUE", 2, kNoSetup, kTree, kPlain}, {Buf(4), Buf(5)},
     [](Call& c) {
       return c.tree->smbfunique(c.request, c.B<4>(0), c.W<SMB_FILEATTRIBUTE>(2), c.U16(0), c.B<5>(1));
     }},
    {{0x84, "FIND_CLOSE", 2, kNoSetup, kTree, kPlain}, {Buf(4), Buf(5)},
     [](Call& c) {
       return c.tree->smbfclose(c.request, c.B<4>(0), c.W<SMB_FILEATTRIBUTE>(2), c.U16(0), c.B<5>(1));
     }},
    {{0xA0, "NT_TRANSACT", 19, 35, kTree, kPlain}, {AtOffset(19, 23, 4), AtOffset(27, 31, 4)},
     [](Call& c) {
       // The first field is a single byte, so the ones after it sit at odd positions. The 19 base
       // words end at byte 38, where the setup words start. Byte 35 counts them, and Run has added
       // it to the minimum: a count of 4 demands 23 words.
       SMB_WORDLISTEXACT setup(c.request.Words() + 38, c.U8(35));
       return c.tree->smbnttrans(c.request, c.U8(0), c.U16(1), c.U32(3), c.U32(7), c.U32(11), c.U32(15), c.U16(36),
                                 setup, c.B<6>(0), c.B<6>(1));
     }},
    {{0xA2, "NT_CREATE_ANDX", 24, kNoSetup, kTree, kAndX}, {Buf(0)},
     [](Call& c) {
       // The fields lie at odd positions, from 7 up to the single byte at 47, which is the last of
       // the 24 words. The name is decoded from the byte area as a string, and bytes 5 and 6 are
       // not consulted.
       return c.tree->smbntcreatex(c.request, c.W<SMB_ADDITIONAL>(7), c.U32(11), c.W<SMB_ACCESSMASK>(15), c.U32(19),
                                   c.U32(23), c.W<SMB_FILEATTRIBUTE>(27), c.U32(31), c.U32(35), c.U32(39),
                                   c.U32(43), c.U8(47), c.B<0>(0));
     }},
    {{0xA4, "NT_CANCEL", kNoMin, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smbntcancel(c.request); }},
    // Printing.
    {{0xC0, "OPEN_PRINT_FILE", 2, kNoSetup, kTree, kPlain}, {Buf(4)},
     [](Call& c) { return c.tree->smbsplopen(c.request, c.U16(0), c.W<SMB_PRINT_MODE>(2), c.B<4>(0)); }},
    {{0xC1, "WRITE_PRINT_FILE", 1, kNoSetup, kTree, kPlain}, {Buf(1)},
     [](Call& c) { return c.tree->smbsplwr(c.request, c.Fid(0), c.B<1>(0)); }},
    {{0xC2, "CLOSE_PRINT_FILE", 1, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smbsplclose(c.request, c.Fid(0)); }},
    {{0xC3, "GET_PRINT_QUEUE", 2, kNoSetup, kTree, kPlain}, {},
     [](Call& c) { return c.tree->smbsplretq(c.request, c.U16(0), c.U16(2)); }},
    {{0xD0, "SEND_MESSAGE", kNoMin, kNoSetup, kNoTree, kPlain}, {Buf(4), Buf(4), Buf(1)},
     [](Call& c) { return c.session.smbsends(c.request, c.B<4>(0), c.B<4>(1), c.B<1>(2)); }},
    {{0xD1, "SEND_BROADCAST_MESSAGE", kNoMin, kNoSetup, kNoTree, kPlain}, {Buf(4), Buf(4), Buf(1)},
     [](Call& c) { return c.session.smbsendb(c.request, c.B<4>(0), c.B<1>(2)); }},
    {{0xD2, "FORWARD_USER_NAME", kNoMin, kNoSetup, kNoTree, kPlain}, {Buf(4)},
     [](Call& c) { return c.session.smbfwdname(c.request, c.B<4>(0)); }},
    {{0xD3, "CANCEL_FORWARD", kNoMin, kNoSetup, kNoTree, kPlain}, {Buf(4)},
     [](Call& c) { return c.session.smbcancelf(c.request, c.B<4>(0)); }},
    {{0xD4, "GET_MACHINE_NAME", kNoMin, kNoSetup, kNoTree, kPlain}, {},
     [](Call& c) { return c.session.smbgetmac(c.request); }},
    {{0xD5, "SEND_START_MB_MESSAGE", kNoMin, kNoSetup, kNoTree, kPlain}, {Buf(4), Buf(4)},
     [](Call& c) { return c.session.smbsendstrt(c.request, c.B<4>(0), c.B<4>(1)); }},
    {{0xD6, "SEND_END_MB_MESSAGE", 1, kNoSetup, kNoTree, kPlain}, {},
     [](Call& c) { return c.session.smbsendend(c.request, c.U16(0)); }},
    {{0xD7, "SEND_TEXT_MB_MESSAGE", 1, kNoSetup, kNoTree, kPlain}, {Buf(1)},
     [](Call& c) { return c.session.smbsendtxt(c.request, c.U16(0), c.B<1>(0)); }},
};

// SESSION_SETUP_ANDX after any dialect but "NT LM 0.12".
const Row kSessionSetupOld = {{0x73, "SESSION_SETUP_ANDX", 10, kNoSetup, kNoTree, kAndX},
                              {RawCount(14), Buf(0), Buf(0), Buf(0), Buf(0)},
                              [](Call& c) {
                                // This form has one password, so a single length word at 14 and
                                // five fields. It asks for 10 words where the newer one asks for
                                // 13.
                                return c.session.smbsesssetupx(c.request, c.U16(4), c.U16(6), c.U16(8), c.U32(10),
                                                               c.B<6>(0), c.B<0>(1), c.B<0>(2), c.B<0>(3), c.B<0>(4));
                              }};

// TRANSACTION2 subcommands. Fixed fields are read from the parameter block,
// which must hold them (and reach the name, where there is one).
struct Trans2Row {
  // Must equal the row's position in kTrans2Rows, which is indexed directly by subcommand.
  uint8_t sub;
  const char* name;
  uint8_t fixed;   // bytes of fixed fields
  // May lie beyond the fixed fields: OPEN2 reads 18 bytes, but its name starts at 28 and the bytes
  // between are skipped.
  uint8_t nameAt;  // start of the name, or kNoName
  unsigned int (*handler)(Call&, const ZnTrans2Common&, const SMB_DataBuffer<0>& name);
};
// Can't be a real start, so code has to test for it before using nameAt as a number.
constexpr uint8_t kNoName = 0xFF;

// The data block is the second field of the TRANSACTION2 row; the first is the parameter block.
SMB_DataBuffer<6> Trans2Data(const Call& c) { return SMB_DataBuffer<6>(c.field[1]); }

const Trans2Row kTrans2Rows[] = {
    {0, "OPEN2", 18, 28,
     [](Call& c, const ZnTrans2Common& t, const SMB_DataBuffer<0>& name) {
       return c.tree->smbtrans2open(c.request, t, c.P<SMB_ADDITIONAL>(0), c.P<SMB_FILEMODE>(2),
                                    c.P<SMB_FILEATTRIBUTE>(4), c.P<SMB_FILEATTRIBUTE>(6), c.P<SMB_TIME_1970>(8),
                                    c.P<SMB_OPENFUNCTION>(12), c.P<SMB_UINT32>(14), name);
     }},
    {1, "FIND_FIRST2", 8, 12,
     [](Call& c, const ZnTrans2Common& t, const SMB_DataBuffer<0>& name) {
       return c.tree->smbtrans2findfirst(c.request, t, c.P<SMB_FILEATTRIBUTE>(0), c.P<SMB_UINT16>(2),
                                         c.P<SMB_FINDFLAGS>(4), c.P<SMB_UINT16>(6), name);
     }},
    {2, "FIND_NEXT2", 11, 12,
     [](Call& c, const ZnTrans2Common& t, const SMB_DataBuffer<0>& name) {
       // FIND_NEXT2 has its own flags at byte 10 of the parameter block. They replace the
       // transaction's flags in a copy, since t is shared and const.
       ZnTrans2Common next = t;
       next.flags = SMB_UINT16(c.P<SMB_FINDFLAGS>(10));
       return c.tree->smbtrans2findnext(c.request, next, c.P<SMB_UINT16>(0), c.P<SMB_UINT16>(2), c.P<SMB_UINT16>(4),
                                        c.P<SMB_UINT32>(6), name);
     }},
    {3, "QUERY_FS_INFORMATION", 2, kNoName,
     [](Call& c, const ZnTrans2Common& t, const SMB_DataBuffer<0>&) {
       return c.tree->smbtrans2qfsinfo(c.request, t, c.P<SMB_UINT16>(0));
     }},
    {4, "SET_FS_INFORMATION", 2, kNoName,
     [](Call& c, const ZnTrans2Common& t, const SMB_DataBuffer<0>&) {
       return c.tree->smbtrans2setfsinfo(c.request, t, c.P<SMB_UINT16>(0));
     }},
    {5, "QUERY_PATH_INFORMATION", 2, 6,
     [](Call& c, const ZnTrans2Common& t, const SMB_DataBuffer<0>& name) {
       return c.tree->smbtrans2qpathinfo(c.request, t, c.P<SMB_UINT16>(0), name);
     }},
    {6, "SET_PATH_INFORMATION", 2, 6,
     [](Call& c, const ZnTrans2Common& t, const SMB_DataBuffer<0>& name) {
       return c.tree->smbtrans2setpathinfo(c.request, t, c.P<SMB_UINT16>(0), name, Trans2Data(c));
     }},
    {7, "QUERY_FILE_INFORMATION", 4, kNoName,
     [](Call& c, const ZnTrans2Common& t, const SMB_DataBuffer<0>&) {
       // The FID is in the parameter block here, not in the words, so the substitution made by
       // Fid() is not applied.
       return c.tree->smbtrans2qfileinfo(c.request, t, c.P<SMB_UINT16>(0), c.P<SMB_UINT16>(2));
     }},
    {8, "SET_FILE_INFORMATION", 5, kNoName,
     [](Call& c, const ZnTrans2Common& t, const SMB_DataBuffer<0>&) {
       return c.tree->smbtrans2setfileinfo(c.request, t, c.P<SMB_UINT16>(0), c.P<SMB_UINT16>(2), c.P<SMB_IOFLAG>(4),
                                           Trans2Data(c));
     }},
    {9, "FSCTL", 0, kNoName,
     [](Call& c, const ZnTrans2Common& t, const SMB_DataBuffer<0>&) { return c.tree->smbtrans2fsctl(c.request, t); }},
    {10, "IOCTL2", 0, kNoName,
     [](Call& c, const ZnTrans2Common& t, const SMB_DataBuffer<0>&) { return c.tree->smbtrans2ioctl(c.request, t); }},
    {11, "FIND_NOTIFY_FIRST", 6, 10,
     [](Call& c, const ZnTrans2Common& t, const SMB_DataBuffer<0>& name) {
       return c.tree->smbtrans2findnotifyfirst(c.request, t, c.P<SMB_UINT16>(0), c.P<SMB_UINT16>(2), c.P<SMB_UINT16>(4),
                                               name);
     }},
    {12, "FIND_NOTIFY_NEXT", 4, kNoName,
     [](Call& c, const ZnTrans2Common& t, const SMB_DataBuffer<0>&) {
       return c.tree->smbtrans2findnotifynext(c.request, t, c.P<SMB_UINT16>(0), c.P<SMB_UINT16>(2));
     }},
    {13, "CREATE_DIRECTORY", 0, 4,
     [](Call& c, const ZnTrans2Common& t, const SMB_DataBuffer<0>& name) {
       return c.tree->smbtrans2mkdir(c.request, t, name);
     }},
};
// The index of the last row. It has to grow with the table, or Trans2Check goes on refusing the
// new subcommand.
constexpr uint8_t kLastTrans2 = 13;

// The parameter and data blocks are kept for the handlers; the subcommand
// must be known and its parameter block must hold the fields it reads.
unsigned int Trans2Check(Call& c) {
  const ZnSMBDataBuffer& params = c.field[0];
  const ZnSMBDataBuffer& data = c.field[1];
  // Done before the subcommand is examined, so the request holds the blocks even when it is then
  // refused.
  c.request.SetTrans2Blocks(params.data, params.length, data.data, data.length);
  // Byte 28 is the first setup word, just after the 14 base words. The row's minimum of 15 words
  // ensures that it is there.
  const uint16_t sub = c.U16(28);
  if (sub > kLastTrans2) return Refuse(c.request, kBadFunction);
  const Trans2Row& row = kTrans2Rows[sub];
  // The block must reach the fixed fields and the name's start, whichever is further: 28 for OPEN2
  // (18 and 28), 12 for FIND_NEXT2 (11 and 12). Without the kNoName test a nameless row would
  // demand 255 bytes.
  uint32_t needed = row.fixed;
  if (row.nameAt != kNoName && row.nameAt > needed) needed = row.nameAt;
  // A block that ends exactly at the name's start passes, and leaves no bytes for the name.
  if (params.length < needed) return ZnSMBRequest::kUndecodable;
  c.params = params.data;
  c.paramsLength = params.length;
  return kGoOn;
}

unsigned int Trans2Dispatch(Call& c) {
  // Relies on Trans2Check having run: it rejected subcommands past the table's end.
  const Trans2Row& row = kTrans2Rows[c.U16(28)];
  const ZnTrans2Common common{c.U16(0), c.U16(2), c.U16(4), c.U16(6), c.U8(8), c.U16(10), c.U32(12)};
  // Handlers without a name still get this default buffer, as all rows share one signature.
  SMB_DataBuffer<0> name;
  if (row.nameAt != kNoName) {
    const unsigned char* cursor = c.params + row.nameAt;
    // Cannot wrap, since the check required at least nameAt bytes. A 40-byte FIND_FIRST2 block,
    // with its name at 12, leaves 28.
    uint32_t remaining = c.paramsLength - row.nameAt;
    // Aligned within the parameter block, wherever the client put the block.
    name.Decode(c.request, kBufString, cursor, remaining, 0, c.params);
  }
  return row.handler(c, common, name);
}

// Maps each of the 256 possible command bytes to its row, or to null when no row has that code. A
// code listed twice would keep the later row but be counted twice.
struct Index {
  const Row* rows[256] = {};
  uint32_t count = 0;
  Index() {
    for (const Row& row : kRows) {
      rows[row.info.code] = &row;
      ++count;
    }
  }
};

const Index& TheIndex() {
  // Built on the first call and kept for the life of the program. C++ makes that initialization
  // happen once even when several threads arrive together.
  static const Index index;
  return index;
}

const Row* FindRow(uint8_t code, bool ntDialect) {
  const Row* row = TheIndex().rows[code];
  // Both setup forms share code 0x73, so the index can hold only the newer one and the dialect has
  // to choose here.
  if (row != nullptr && code == kSessionSetupAndX && !ntDialect) return &kSessionSetupOld;
  return row;
}

// Decodes the byte-area fields of a block in their order.
void DecodeFields(const Row& row, Call& c) {
  ZnSMBRequest& request = c.request;
  // The cursor and the remaining count are shared by the sequential fields, each starting where
  // the last one ended. This is why the order in a row must match the wire. AtOffset fields leave
  // both alone.
  const unsigned char* cursor = request.Bytes();
  uint32_t remaining = request.ByteCount();
  const unsigned char* end = request.Bytes() + request.ByteCount();
  for (uint32_t i = 0; i < kMaxFields; ++i) {
    const ByteField& f = row.fields[i];
    ZnSMBDataBuffer& out = c.field[i];
    switch (f.how) {
      // The first None ends the whole list, so a row cannot have a gap between fields.
      case Field::None: return;
      case Field::Buffer: out.Decode(request, f.kind, cursor, remaining, 0); break;
      case Field::RawCount: out.Decode(request, kBufRaw, cursor, remaining, c.U16(f.countAt)); break;
      case Field::PadRawCount:
        // Set up before the test, so that an empty byte area gives a raw buffer at the cursor
        // instead of a step past its end.
        out = ZnSMBDataBuffer(kBufRaw);
        out.data = cursor;
        if (remaining == 0) break;
        ++cursor;
        --remaining;
        out.Decode(request, kBufRaw, cursor, remaining, c.U16(f.countAt));
        break;
      case Field::AtOffset: {
        // Counted from byte 0 of the message; what is available runs to the
        // end of the byte area.
        const uint32_t count = f.countWidth == 4 ? uint32_t{c.U32(f.countAt)} : uint32_t{c.U16(f.countAt)};
        // Only the low 16 bits of the offset are read, even where the field is 32-bit.
        const unsigned char* start = request.Header() + c.U16(f.offsetAt);
        out = ZnSMBDataBuffer(kBufRaw);
        out.data = start;
        // An offset past the byte area leaves the block undecoded; going on would make the
        // subtraction below wrap to a huge length. With the area ending at byte 100, an offset of
        // 60 gives 40 available bytes and an offset of 100 gives none.
        if (start > end) break;
        uint32_t available = static_cast<uint32_t>(end - start);
        out.Decode(request, kBufRaw, start, available, count);
        break;
      }
      case Field::Dialects: c.dialects.emplace(request, cursor, remaining); break;
      case Field::LockRanges: {
        // Both lists are built with the locking type. The unlock ranges come first on the wire, so
        // they have to be taken from the cursor before the locks.
        const uint8_t type = c.U8(6);
        c.unlocks.emplace(request, cursor, remaining, c.U16(12), type);
        c.locks.emplace(request, cursor, remaining, c.U16(14), type);
        break;
      }
    }
  }
}

}  // namespace

// Gives null for an unknown code. Otherwise the pointer leads into a static table and stays valid,
// so the caller must not free it.
const ZnSMBCommandInfo* ZnSMBDispatch::Lookup(uint8_t code, bool ntDialect) {
  const Row* row = FindRow(code, ntDialect);
  return row != nullptr ? &row->info : nullptr;
}

// Counts the rows of kRows; the older session setup form is a separate row and is not included.
uint32_t ZnSMBDispatch::CommandCount() { return TheIndex().count; }

unsigned int ZnSMBRequest::Process() { return ZnSMBDispatch::Run(*this); }

// Handles one block, not a whole chain. On kNextAndX the request is already set to the following
// block and has to be run again.
unsigned int ZnSMBDispatch::Run(ZnSMBRequest& request) {
  if (!request.decodable_) return ZnSMBRequest::kUndecodable;
  // 0xFF in the AndX command field means that no command follows, so there is nothing to run.
  if (request.command_ == 0xFF) return ZnSMBRequest::kDone;
  ZnSessionServices& session = request.Session();
  const Row* row = FindRow(request.command_, session.Dialect() == SMB_DialectNTLM012);
  if (row == nullptr) {
    // Clears what a handler earlier in the chain may have left, since Refuse does not touch the
    // result.
    request.result_ = 0;
    return Refuse(request, kBadCommand);
  }
  uint32_t minimum = row->info.minWords;
  // Has to come before SetupCount is read, because that byte lies inside the base words.
  if (request.wordCount_ < minimum) return ZnSMBRequest::kUndecodable;
  // The base words hold SetupCount; the setup words follow them.
  if (row->info.setupCountAt != kNoSetup) minimum += request.Word(row->info.setupCountAt);
  // For TRANSACTION with two setup words this asks for 14 + 2 = 16 words.
  if (request.wordCount_ < minimum) return ZnSMBRequest::kUndecodable;

  Call call(request, session);
  // Must precede the row's check, which works on the decoded fields.
  DecodeFields(*row, call);
  if (row->check != nullptr) {
    const unsigned int stop = row->check(call);
    if (stop != kGoOn) {
      // A check that stops with kDone has already sent its answer through Refuse, so only the
      // result is left to reset.
      if (stop == ZnSMBRequest::kDone) request.result_ = 0;
      return stop;
    }
  }
  if (row->info.andx) {
    // Byte 0 is the next command and bytes 2 and 3 its offset, low byte first: 0x3A, 0x01 gives
    // 0x013A, or 314.
    request.andxCommand_ = request.Word(0);
    request.andxOffset_ = static_cast<uint16_t>(request.Word(2) | request.Word(3) << 8);
  }
  if (row->info.needsTree) {
    // Looked up by the request's current TID, which a tree connect earlier in the chain may have
    // replaced. An unknown TID ends here, before the handler runs.
    call.tree = session.ConnectionTree(request.tid_);
    if (call.tree == nullptr) return ZnSMBRequest::kNoTree;
    call.tree->StartProcessing();
  }
  request.result_ = row->handler(call);
  if (!row->info.andx) {
    // A plain command has no AndX fields, so the values are set to end the chain rather than left
    // over from an earlier block.
    request.andxCommand_ = 0xFF;
    request.andxOffset_ = 0;
  }
  // Results 2 and 3 return before the response is sent and before the chain moves on.
  if (request.result_ == 2) return ZnSMBRequest::kWait;
  if (request.result_ == 3) return ZnSMBRequest::kPark;
  // An error ends the chain even if more commands follow, and the response goes out at once.
  if (request.GetError() != 0 || request.andxCommand_ == 0xFF) {
    request.SendResponse();
    return ZnSMBRequest::kDone;
  }
  // The next block must start past this one and lie wholly in the message:
  // offsets only grow, so a chain cannot loop.
  const uint64_t blockEnd = static_cast<uint64_t>(request.bytes_ - request.header_) + request.byteCount_;
  // An offset equal to the block's end is accepted, as the next block may follow directly: with an
  // end of 90, 90 passes and 89 does not. The end is computed first because LoadBlock moves the
  // request on to the new block.
  if (request.andxOffset_ < blockEnd || !request.LoadBlock(request.andxOffset_)) {
    return ZnSMBRequest::kUndecodable;
  }
  // The commands chained behind a successful session setup act under the UID
  // it created, which the client cannot know yet; the setup's reply carries it.
  const unsigned char* reply = request.ReplyData();
  // Bit 0 of the security mode stands for user-level security. A raw reply is passed over because
  // the UID is read from an SMB header.
  if (request.command_ == kSessionSetupAndX && reply != nullptr && !request.rawReply_ &&
      (session.SecurityMode() & 1) != 0) {
    request.uid_ = ZnLoad<uint16_t>(reply + kUidAt);
  }
  // Likewise the commands behind a tree connect act on the tree it made.
  if (request.command_ == kTreeConnectAndX && reply != nullptr && !request.rawReply_) {
    // The next block's tree lookup uses this value, so a chained open finds the tree just
    // connected.
    request.tid_ = ZnLoad<uint16_t>(reply + kTidAt);
  }
  request.replyMode_ = false;
  // Has to follow the two tests above, which still need the code of the command that just
  // finished.
  request.command_ = request.andxCommand_;
  return ZnSMBRequest::kNextAndX;
}
