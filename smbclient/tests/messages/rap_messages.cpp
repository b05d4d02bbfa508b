// A TRANSACTION on \PIPE\LANMAN for each remote-administration call the
// client makes, built as the client sends them.

#include <string>
#include <vector>

#include "smbclient/ZnSMBCRAP.h"
#include "smbclient/ZnSMBCTrans.h"
#include "smbclient/tests/messages/message_table.h"

namespace rap_messages {

using WireString = ZnSMBCUniString<true, true>;

ZnCheckedMessage Transaction(const char* name, ZnSMBCLanman_ReqParams& params, ZnSMBCLanman_ReqData& data,
                             bool unicode) {
  const uint32_t codeset = unicode ? kUTF16LE : kLatin1;
  ZnSMBCTransPacket paramBlock;
  params.Pack();
  paramBlock.data = params.data;
  ZnSMBCTransPacket dataBlock;
  data.Pack();
  dataBlock.data = data.data;

  ZnSMBCTrans_ReqData area(codeset);
  area.name(WireString("\\PIPE\\LANMAN", codeset));
  area.params(paramBlock);
  area.data(dataBlock);
  area.Pack();
  const uint32_t paramAt = area.params().offset;
  const uint32_t paramLength = paramBlock.data.Length();
  const uint32_t dataLength = dataBlock.data.Length();
  const uint32_t dataAt = dataLength != 0 ? area.data().offset : paramAt + paramLength;

  ZnSMBCTrans_ReqWords words = ZnTransWords(paramLength, paramAt, dataLength, dataAt, ZnSMBCPacket());

  // impacket cannot cut the byte area of a transaction by its offsets, so
  // it checks the words; tshark decodes the RAP call from the offsets sent.
  ZnSMBCHeader header = ZnRequestHeader(0x25, unicode, 1);
  ZnJson expect;
  expect.Text("params_class", "SMBTransaction_Parameters").Object("params", ZnTransWordsExpect(words));
  return ZnEncoded(std::string("TRANSACTION ") + name + (unicode ? " (Unicode)" : ""), header, words, area, expect);
}

ZnSMBCLanman_ReqParams Head(uint16_t command, const char* params, const char* data) {
  ZnSMBCLanman_ReqParams p;
  p.command(command);
  p.reqparams_enc(params);
  p.respdata_enc(data);
  return p;
}

void Make(std::vector<ZnCheckedMessage>& out) {
  for (const bool unicode : {false, true}) {
    ZnSMBCLanman_ReqParams p = Head(ZnSMBClientValues::IPCNetShareEnum, "WrLeh", "B13BWz");
    p.infolevel(1);
    p.bufsize(4096);
    ZnSMBCLanman_ReqData d(ZnSMBClientValues::IPCNetShareEnum);
    out.push_back(Transaction("NetShareEnum", p, d, unicode));
  }
  {
    // RAP strings go in the client's 8-bit encoding.
    ZnSMBCLanman_ReqParams p = Head(ZnSMBClientValues::IPCNetUserGetInfo, "zWrLh", "B21BzzzWDDzzDDWWzWzDWb21W");
    p.username(WireString("alice", kLatin1));
    p.infolevel(11);
    p.bufsize(4096);
    ZnSMBCLanman_ReqData d(ZnSMBClientValues::IPCNetUserGetInfo);
    out.push_back(Transaction("NetUserGetInfo", p, d, false));
  }
  {
    ZnSMBCLanman_ReqParams p = Head(ZnSMBClientValues::IPCDOSPrintGetInfo, "zWrLh", "B13BWWWzzzzzWN");
    p.queue(WireString("lp", kLatin1));
    p.infolevel(2);
    p.bufsize(4096);
    p.auxdata_enc("WB21BB16B10zWWzDDz");
    ZnSMBCLanman_ReqData d(ZnSMBClientValues::IPCDOSPrintGetInfo);
    out.push_back(Transaction("DosPrintQGetInfo", p, d, false));
  }
  const std::pair<uint16_t, const char*> jobs[] = {{ZnSMBClientValues::IPCDOSPrintJobDel, "DosPrintJobDel"},
                                                   {ZnSMBClientValues::IPCDOSPrintJobPause, "DosPrintJobPause"},
                                                   {ZnSMBClientValues::IPCDOSPrintJobContinue, "DosPrintJobContinue"}};
  for (const auto& [command, name] : jobs) {
    ZnSMBCLanman_ReqParams p = Head(command, "W", "");
    p.job(7);
    ZnSMBCLanman_ReqData d(command);
    out.push_back(Transaction(name, p, d, false));
  }
  {
    ZnSMBCLanman_ReqParams p = Head(ZnSMBClientValues::IPCNetRemoteTOD, "rL", "DDBBBBWWBBWB");
    p.infolevel(21);
    ZnSMBCLanman_ReqData d(ZnSMBClientValues::IPCNetRemoteTOD);
    out.push_back(Transaction("NetRemoteTOD", p, d, false));
  }
  for (const uint16_t level : {1, 100}) {
    ZnSMBCLanman_ReqParams p =
        Head(ZnSMBClientValues::IPCNetServerEnum, "WrLehDz", level == 1 ? "B16BBDz" : "B16BBDDz");
    p.infolevel(level);
    p.bufsize(4096);
    p.service(0xFFFFFFFF);
    p.domain(WireString("WORKGROUP", kLatin1));
    ZnSMBCLanman_ReqData d(ZnSMBClientValues::IPCNetServerEnum);
    out.push_back(Transaction(level == 1 ? "NetServerEnum2 level 1" : "NetServerEnum2 level 100", p, d, true));
  }
  // DosPrintJobSetInfo is left out: its parameters go job, level, parameter
  // number, as smbd reads them, with no word for the send buffer's length,
  // which tshark's decoder takes from the "WWsTP" descriptor.
}

const ZnMessageRegistrar kRegistered(Make);

}  // namespace rap_messages
