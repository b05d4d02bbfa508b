// The sender of transaction answers: parameters and data cut into as many
// reply SMBs as the client's buffer needs.

#include <cstring>
#include <vector>

#include "smb/ZnConnectionTree.h"
#include "smb/ZnHandlerSupport.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

namespace {

constexpr uint32_t kReplyWords = 10;
// The word count is one byte.
constexpr uint32_t kMaxSetupWords = 255 - kReplyWords;

uint32_t Smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

// Sends every reply itself and returns 1 on success and failure alike, so the return value tells a
// caller nothing about the outcome.
unsigned int ZnConnectionTree::send_trans2_response(ZnSMBRequest& request, unsigned short,
                                                    unsigned short maxParameterCount, unsigned short maxDataCount,
                                                    ZnDList<unsigned short>& setup, ZnTrans2Buffer& parameters,
                                                    ZnTrans2Buffer& data, unsigned short ntWarning) {
  std::vector<uint16_t> setupWords;
  // Setup words past the 245th are dropped, since 10 + 245 = 255 fills the word count.
  ZnDListIterator<unsigned short> it(setup);
  while (it++ && setupWords.size() < kMaxSetupWords) setupWords.push_back(*it.Current());
  const uint32_t s = static_cast<uint32_t>(setupWords.size());

  // The client takes no more than its maxima: a longer answer is cut and
  // marked as such.
  const uint32_t parameterTotal = Smaller(parameters.Length(), maxParameterCount);
  const uint32_t dataTotal = Smaller(data.Length(), maxDataCount);
  const bool cut = parameterTotal < parameters.Length() || dataTotal < data.Length();
  const uint32_t buffer = Session().ClientMaxBuffer();

  uint32_t p = 0;
  uint32_t d = 0;
  bool first = true;
  // The first pass runs even when both totals are 0, so an empty answer still gets one reply.
  while (first || p < parameterTotal || d < dataTotal) {
    const uint32_t start = request.HasReply() ? request.HowBig() : ZnSMBRequest::kHeaderSize;
    // The word count byte, the words, the two-byte byte count and a pad byte come before the
    // parameters. If start is 32 in each pass and there are no setup words, that is 32 + 1 + 20 +
    // 2 + 1 = 56, and a buffer of 1056 leaves room for 1000 bytes: 10 bytes of parameters and 2500
    // of data go out as 10 + 990, 1000 and 510.
    const uint32_t parametersAt = start + 1 + 2 * (kReplyWords + s) + 2 + 1;
    const uint32_t room = buffer > parametersAt ? buffer - parametersAt : 0;
    const uint32_t P = Smaller(parameterTotal - p, room);
    // Parameters go first and data takes what is left; P is at most room, so the subtraction
    // cannot wrap.
    const uint32_t D = Smaller(dataTotal - d, room - P);
    // A buffer too small to carry anything must not keep us sending.
    if (P == 0 && D == 0 && (p < parameterTotal || d < dataTotal)) {
      request.SetError(ZnSMBErr::ERRSRV_ERRerror);
      return 1;
    }
    ZnReplyBlock reply(request, static_cast<uint8_t>(kReplyWords + s), 1 + P + D);
    if (!reply.Ok()) return 1;
    const uint32_t at = reply.BytesOffset() + 1;
    reply.Word(0, static_cast<uint16_t>(parameterTotal));
    reply.Word(1, static_cast<uint16_t>(dataTotal));
    reply.Word(3, static_cast<uint16_t>(P));
    reply.Word(4, static_cast<uint16_t>(at));
    reply.Word(5, static_cast<uint16_t>(p));
    // Words 5 and 8 place this piece within the whole, so p and d may advance only after the send.
    reply.Word(6, static_cast<uint16_t>(D));
    reply.Word(7, static_cast<uint16_t>(at + P));
    reply.Word(8, static_cast<uint16_t>(d));
    reply.Word(9, static_cast<uint16_t>(s));
    for (uint32_t i = 0; i < s; ++i) reply.Word(kReplyWords + i, setupWords[i]);
    unsigned char* bytes = reply.Bytes();
    bytes[0] = 0;
    if (P != 0) std::memcpy(bytes + 1, parameters.Data() + p, P);
    if (D != 0) std::memcpy(bytes + 1 + P, data.Data() + d, D);
    reply.Finish(1 + P + D);
    // Set in each pass, before the send; a cut answer takes this error in place of ntWarning.
    if (cut) {
      request.SetError(ZnSMBErr::ERRDOS_ERRmoredata);
    } else if (ntWarning != 0) {
      request.SetNTWarning(ntWarning);
    }
    request.SendResponse();
    p += P;
    d += D;
    first = false;
  }
  return 1;
}
