/*
 * Decodes LAN Manager remote calls and runs them. ipcLANMANProcess has ZnRAPDecode read the
 * function number and two descriptors, then the decoder from the function table reads the
 * remaining parameters into a ZnRAPRequest. The handler from the same table row fills the reply
 * and data through a ZnRAPCall. Handlers that return strings note each one with Point and let
 * FillStrings place them at the end. Decoders test the remaining length before fixed-size fields,
 * and a call that cannot be decoded still gets a regular reply with the status kNotSupported.
 */
#include "ipc/ZnRAP.h"

#include <cstring>
#include <iterator>

#include "foundation/ZnEndian.h"
#include "foundation/ZnLanManStrings.h"
#include "ipc/ZnIPCConnectionTree.h"
#include "ipc/ZnRAPRecords.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

// A cursor over the parameter bytes that never reads past them: a read
// beyond the end gives zero, though the decoders test the length first.
class ZnRAPParamReader {
 public:
  ZnRAPParamReader(const unsigned char* bytes, uint32_t length) : r_(bytes, length) {}

  uint32_t Left() const { return static_cast<uint32_t>(r_.Remaining()); }
  uint16_t Word() { return Next<uint16_t>(); }
  uint32_t DWord() { return Next<uint32_t>(); }
  // A zero-terminated text. Without a zero before the end it is every
  // remaining byte and consumes nothing; terminated says which.
  ZnCString Text(bool* terminated = nullptr) {
    // The search stops at the end of the parameters, so a missing zero cannot lead it beyond them.
    const void* zero = Left() != 0 ? std::memchr(Here(), 0, Left()) : nullptr;
    if (terminated != nullptr) *terminated = zero != nullptr;
    if (zero == nullptr) return ZnCString(Here(), Left());
    const auto n = static_cast<uint32_t>(static_cast<const unsigned char*>(zero) - Here());
    ZnCString text(Here(), n);
    // Steps over the zero too: for "ab" and its zero, n is 2 and the cursor moves by 3.
    Skip(n + 1);
    return text;
  }
  const unsigned char* Here() const { return r_.Here(); }
  void Skip(uint32_t n) { r_.Skip(n); }

 private:
  template <class T>
  T Next() {
    // The starting value is what the caller gets when too few bytes are left.
    T v = 0;
    r_.Read(v);
    return v;
  }
  ZnLEReader r_;
};

namespace {

// kDone means the request has its outcome, be it an error or a reply; kBlocked means the handler
// is still waiting and nothing has been answered.
constexpr unsigned int kDone = 1;
constexpr unsigned int kBlocked = 2;

// A zero-terminated text inside a fixed block of n bytes.
ZnCString BlockText(const unsigned char* at, uint32_t n) {
  // A text that fills its block needs no zero; all n bytes then belong to it.
  const void* zero = std::memchr(at, 0, n);
  return ZnCString(at, zero != nullptr ? static_cast<uint32_t>(static_cast<const unsigned char*>(zero) - at) : n);
}

// The logon block holds the user in its first 38 bytes and the workstation in the other 16.
constexpr uint32_t kLogonBlock = 54;
constexpr uint32_t kLogonWorkstationAt = 38;

using Reader = ZnRAPParamReader;

// The information level and receive-buffer size that most calls carry.
bool LevelAndBuffer(Reader& r, ZnRAPRequest& out) {
  if (r.Left() < 4) return false;
  out.level = r.Word();
  out.bufferSize = r.Word();
  return true;
}

bool NameLevelAndBuffer(Reader& r, ZnRAPRequest& out) {
  out.name = r.Text();
  return LevelAndBuffer(r, out);
}

bool LevelOnly(Reader& r, ZnRAPRequest& out) {
  if (r.Left() < 2) return false;
  out.level = r.Word();
  return true;
}

bool UserGetInfo(Reader& r, ZnRAPRequest& out) {
  // Three bytes are the least possible: the zero of an empty name and a 2-byte level. The second
  // test is still needed because a longer name may have used up the rest.
  if (r.Left() < 3) return false;
  out.name = r.Text();
  if (r.Left() < 2) return false;
  out.level = r.Word();
  return true;
}

bool PrintQEnum(Reader& r, ZnRAPRequest& out) {
  if (!LevelAndBuffer(r, out)) return false;
  // The descriptor is optional: at the end of the parameters Text returns an empty string, and
  // decoding still succeeds.
  out.auxDesc = r.Text();
  return true;
}

bool PrintQGetInfo(Reader& r, ZnRAPRequest& out) {
  out.name = r.Text();
  if (!LevelAndBuffer(r, out)) return false;
  out.auxDesc = r.Text();
  return true;
}

bool JobId(Reader& r, ZnRAPRequest& out) {
  if (r.Left() < 2) return false;
  out.jobId = r.Word();
  return true;
}

bool Nothing(Reader&, ZnRAPRequest&) { return true; }

bool ServerEnum2(Reader& r, ZnRAPRequest& out) {
  // Level and buffer size take 2 bytes each and the server type 4.
  if (r.Left() < 8) return false;
  out.level = r.Word();
  out.bufferSize = r.Word();
  out.serverType = r.DWord();
  if (out.paramDesc == ZnCString(ZnRAPDesc::kServerEnum2)) {
    bool terminated = false;
    ZnCString domain = r.Text(&terminated);
    // The domain is taken only under the descriptor that announces it and only when its zero is
    // present; otherwise the field keeps its default.
    if (terminated) out.domain = domain;
  }
  return true;
}

bool WkstaUserLogon(Reader& r, ZnRAPRequest& out) {
  // At least 56 bytes: the level and the block of 54. BlockText may then look at both parts
  // without further tests.
  if (r.Left() < 2 + kLogonBlock) return false;
  out.level = r.Word();
  out.user = BlockText(r.Here(), kLogonWorkstationAt);
  out.workstation = BlockText(r.Here() + kLogonWorkstationAt, kLogonBlock - kLogonWorkstationAt);
  r.Skip(kLogonBlock);
  return true;
}

bool WkstaUserLogoff(Reader& r, ZnRAPRequest& out) {
  if (r.Left() < 2) return false;
  // The names come first, as the descriptor has them; without both
  // zeros there are no names and the level is read where they began.
  if (out.paramDesc == ZnCString(ZnRAPDesc::kWkstaUserLogoff)) {
    // The names are tried on a copy of the cursor, which replaces r only if both are terminated.
    // With "A" and "PC" the copy moves 2 and 3 bytes, and the level is read at offset 5; without
    // both zeros r has not moved.
    Reader names = r;
    bool userEnds = false;
    bool workstationEnds = false;
    ZnCString user = names.Text(&userEnds);
    ZnCString workstation = userEnds ? names.Text(&workstationEnds) : ZnCString();
    if (userEnds && workstationEnds) {
      if (names.Left() < 2) return false;
      out.user = user;
      out.workstation = workstation;
      r = names;
    }
  }
  out.level = r.Word();
  return true;
}

using N = ZnIPCConnectionTree;
// Each row ties a function number to its decoder and its handler, so a new call needs one row and
// no change to the dispatch. The order is free as long as the numbers differ, since the search
// takes the first match.
const ZnRAPFunction kFunctions[] = {
    {ZnRAPNumber::kNetShareEnum, "NetShareEnum", LevelAndBuffer, &N::ipcLANMAN_NetShareEnum},
    {ZnRAPNumber::kNetShareGetInfo, "NetShareGetInfo", NameLevelAndBuffer, &N::ipcLANMAN_NetShareGetInfo},
    {ZnRAPNumber::kNetServerGetInfo, "NetServerGetInfo", LevelOnly, &N::ipcLANMAN_NetServerGetInfo},
    {ZnRAPNumber::kNetUserGetInfo, "NetUserGetInfo", UserGetInfo, &N::ipcLANMAN_NetUserGetInfo},
    {ZnRAPNumber::kNetWkstaGetInfo, "NetWkstaGetInfo", LevelOnly, &N::ipcLANMAN_NetWkstaGetInfo},
    {ZnRAPNumber::kDosPrintQEnum, "DosPrintQEnum", PrintQEnum, &N::ipcLANMAN_DosPrintQEnum},
    {ZnRAPNumber::kDosPrintQGetInfo, "DosPrintQGetInfo", PrintQGetInfo, &N::ipcLANMAN_DosPrintQGetInfo},
    {ZnRAPNumber::kDosPrintJobDel, "DosPrintJobDel", JobId, &N::ipcLANMAN_DosRmPrintJob},
    {ZnRAPNumber::kNetRemoteTOD, "NetRemoteTOD", Nothing, &N::ipcLANMAN_NetRemoteTOD},
    {ZnRAPNumber::kNetServerEnum2, "NetServerEnum2", ServerEnum2, &N::ipcLANMAN_NetServerEnum},
    {ZnRAPNumber::kNetWkstaUserLogon, "NetWkstaUserLogon", WkstaUserLogon, &N::ipcLANMANLogon},
    {ZnRAPNumber::kNetWkstaUserLogoff, "NetWkstaUserLogoff", WkstaUserLogoff, &N::ipcLANMANLogoff},
};

}  // namespace

const ZnRAPFunction* ZnRAPFind(uint16_t number) {
  for (const ZnRAPFunction& f : kFunctions) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

// Returns false for an unknown function or parameters that are too short. By then the function
// number may already be set in out, and the caller uses it for the reply.
bool ZnRAPDecode(const unsigned char* bytes, uint32_t length, ZnRAPRequest& out) {
  out = ZnRAPRequest();
  if (bytes == nullptr || length < 2) return false;
  ZnRAPParamReader r(bytes, length);
  out.function = r.Word();
  out.paramDesc = r.Text();
  out.dataDesc = r.Text();
  const ZnRAPFunction* function = ZnRAPFind(out.function);
  return function != nullptr && function->decode(r, out);
}

// Strings and positions are parallel lists and must grow together. The position is that of the
// pointer field in the data: a record at 40 with the field at 4 gives 44. Fields marked
// kZnRAPNoPointer are left out of both lists.
void ZnRAPCall::Point(uint32_t base, uint32_t at, const ZnUniString& text) {
  if (at == kZnRAPNoPointer) return;
  strings.Insert(text);
  positions.Insert(base + at);
}

// Call it after the Point calls it is to serve. Both lists are emptied afterwards so that a later
// call does not place the same strings again.
void ZnRAPCall::FillStrings(unsigned int encodingOfStrings) {
  FillInOffsets(data, strings, positions, encodingOfStrings);
  strings.Flush();
  positions.Flush();
}

ZnUniString ZnRAPCall::FromSession(const ZnCString& bytes) const {
  return ZnUniString::CreateFrom(bytes.Data(), bytes.Length(), encoding, 0);
}

ZnCString ZnRAPCall::ToSession(const ZnUniString& text) const {
  const ZnByteBuffer bytes = text.AsEncoding(encoding, 0);
  return ZnCString(bytes.Data(), bytes.Length());
}

unsigned int ZnIPCConnectionTree::ipcLANMANProcess(ZnSMBRequest& request, unsigned short maxParameterCount,
                                                   unsigned short maxDataCount, unsigned short maxSetupCount,
                                                   const SMB_DataBuffer<6>& parameters, const SMB_DataBuffer<6>&) {
  // So short a request carries no function: an empty success.
  if (parameters.length <= 6 || parameters.data == nullptr) {
    request.SetError(0);
    return kDone;
  }
  ZnRAPRequest in;
  const bool decoded = ZnRAPDecode(parameters.data, parameters.length, in);
  ZnLANMANIPCParamReturn reply(in.function);
  // Stands when decoding fails, because no handler runs then; result stays 0 and the client
  // receives this status in a normal reply.
  reply.status(ZnRAPStatus::kNotSupported);
  reply.converter(0);
  ZnTrans2Buffer data;
  unsigned int result = 0;
  if (decoded) {
    ZnRAPCall call(request, in, reply, data, Session().ClientEncoding());
    // The lookup cannot give null here: ZnRAPDecode succeeds only for a function that is in the
    // table.
    result = (this->*ZnRAPFind(in.function)->handler)(call);
  }
  // Has to come before the general error test, which would otherwise send Pending to the client as
  // an error.
  if (result == ZnSMBErr::Pending) return kBlocked;
  if (result != 0) {
    // A nonzero result fails the whole request, and the reply parameters and data are dropped; a
    // failure inside the call travels in the reply's status instead.
    request.SetError(result);
    return kDone;
  }
  ZnTrans2Buffer replyParameters;
  if (!replyParameters.Append(reply.Where(), reply.HowBig())) {
    request.SetError(ZnSMBErr::ERRDOS_ERRnomem);
    return kDone;
  }
  ZnDList<unsigned short> noSetup(1);
  return send_trans2_response(request, maxSetupCount, maxParameterCount, maxDataCount, noSetup, replyParameters, data,
                              0);
}
