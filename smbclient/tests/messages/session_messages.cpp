// The session commands as the client sends them.

#include <string>
#include <vector>

#include "smbclient/ZnSMBCSession.h"
#include "smbclient/tests/messages/message_table.h"

namespace session_messages {

void Negotiate(std::vector<ZnCheckedMessage>& out) {
  ZnSMBCHeader header = ZnRequestHeader(0x72, false);
  ZnSMBCNegotiate_ReqWords words;
  ZnSMBCNegotiate_ReqData data;
  std::vector<std::string> names;
  for (const char* name : ZnSMBCNegotiate_ReqData::kDialects) {
    data.Offer(name);
    names.emplace_back(name);
  }
  out.push_back(ZnEncoded("NEGOTIATE", header, words, data, ZnJson().Texts("dialects", names)));
}

void Make(std::vector<ZnCheckedMessage>& out) { Negotiate(out); }

const ZnMessageRegistrar kRegistered(Make);

}  // namespace session_messages
