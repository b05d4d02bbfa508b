// The session commands as the client sends them.

#include <string>
#include <vector>

#include "smbclient/ZnSMBCSession.h"
#include "smbclient/tests/messages/message_table.h"

namespace session_messages {

// Builds the requests that open and close a session and pairs each with the JSON the script should
// find in it. Every builder fills a header, a words record and a data record, then appends the
// result of ZnEncoded to the shared list. Make calls the builders in a fixed order and is handed
// to the message table by the registrar at the end. Lengths in the words must agree with the data
// record, so session setup fills the data first and takes the password length from it.
void Negotiate(std::vector<ZnCheckedMessage>& out) {
  ZnSMBCHeader header = ZnRequestHeader(0x72, false);
  ZnSMBCNegotiate_ReqWords words;
  ZnSMBCNegotiate_ReqData data;
  std::vector<std::string> names;
  // The offers and the expected names come from the same table in the same order, so a change to
  // the table needs no change here.
  for (const char* name : ZnSMBCNegotiate_ReqData::kDialects) {
    data.Offer(name);
    names.emplace_back(name);
  }
  out.push_back(ZnEncoded("NEGOTIATE", header, words, data, ZnJson().Texts("dialects", names)));
}

// The length is passed in so that a closing zero can be counted: Bytes("SECRET", 7) is six letters
// and a zero, and Bytes("", 1) is a single zero byte.
ZnByteBuffer Bytes(const char* text, uint32_t n) { return ZnByteBuffer(text, n); }

ZnPacket Block(const ZnByteBuffer& bytes) {
  ZnPacket p;
  p.data = bytes;
  return p;
}

// The NT form with 24-byte responses and 8-bit strings, or the form of the
// older dialects with one clear-text password.
void SessionSetup(std::vector<ZnCheckedMessage>& out, uint32_t dialect) {
  // The strings are 8-bit in both forms, which has to agree with the false given to
  // ZnRequestHeader on the next line.
  const uint32_t codeset = kLatin1;
  ZnSMBCHeader header = ZnRequestHeader(0x73, false, 0, 0);
  ZnSMBCSessionSetupX_ReqWords words(dialect);
  ZnSMBCSessionSetupX_ReqData data(dialect, codeset);
  // Both responses are exactly 24 characters, leaving out the literal's closing zero, and share no
  // character, so swapped fields would show up.
  const ZnByteBuffer lm = Bytes("0123456789abcdefghijklmn", 24);
  const ZnByteBuffer nt = Bytes("ABCDEFGHIJKLMNOPQRSTUVWX", 24);
  const ZnByteBuffer clear = Bytes("SECRET", 7);
  const bool ntForm = dialect == ZnSMBCNegotiate_ReqData::kIndexNT;
  // The same field carries the first 24-byte response in the NT form and the clear-text password
  // in the older one.
  data.password(Block(ntForm ? lm : clear));
  // The second response and its length are set whatever the dialect, but only the NT branch below
  // puts them in the expectation.
  data.ntpassword(Block(nt));
  data.name(ZnSMBCWireString("alice", codeset));
  data.domain(ZnSMBCWireString("WORKGROUP", codeset));
  data.nativeos(ZnSMBCWireString("Unix", codeset));
  data.nativelanman(ZnSMBCWireString("Quorle", codeset));
  words.maxbufsize(16644);
  words.maxmpxcount(2);
  words.vcnumber(1);
  words.sesskey(0x11223344);
  // Read back from the data record, so this must follow the password call above: it gives 24 in
  // the NT form and 7 in the older one.
  words.pwdlength(static_cast<uint16_t>(data.password().data.Length()));
  words.ntpwdlength(24);
  words.capabilities().raw_mode(1);
  words.capabilities().unicode(1);
  words.capabilities(words.capabilities());
  ZnJson params;
  params.Int("AndXCommand", 0xFF)
      .Int("MaxBuffer", 16644)
      .Int("MaxMpxCount", 2)
      .Int("VCNumber", 1)
      .Int("SessionKey", 0x11223344)
      .Int("AnsiPwdLength", data.password().data.Length());
  ZnJson strings;
  strings.Hex("AnsiPwd", data.password().data)
      .Text("Account", "alice")
      .Text("PrimaryDomain", "WORKGROUP")
      .Text("NativeOS", "Unix")
      .Text("NativeLanMan", "Quorle");
  // The data block does not say how long its passwords are, since those lengths travel in the
  // words; the preset gives them to the script before it splits the block.
  ZnJson preset;
  preset.Int("AnsiPwdLength", data.password().data.Length());
  if (ntForm) {
    // Capabilities follows from the two flags set above: raw_mode is bit 0 and unicode is bit 2,
    // so 1 + 4 = 0x0005.
    params.Int("UnicodePwdLength", 24).Int("Capabilities", 0x0005);
    strings.Hex("UnicodePwd", nt);
    preset.Int("UnicodePwdLength", 24);
    out.push_back(ZnEncoded("SESSION_SETUP_ANDX (NT LM 0.12)", header, words, data,
                            ZnJson()
                                .Text("params_class", "SMBSessionSetupAndX_Parameters")
                                .Object("params", params)
                                .Text("data_class", "SMBSessionSetupAndX_Data")
                                .Object("data_preset", preset)
                                .Object("data", strings)));
  } else {
    // The older form has its own class names and expects neither the second password nor the
    // capabilities.
    out.push_back(ZnEncoded("SESSION_SETUP_ANDX (LAN Manager)", header, words, data,
                            ZnJson()
                                .Text("params_class", "LanManSessionSetupParameters")
                                .Object("params", params)
                                .Text("data_class", "LanManSessionSetupData")
                                .Object("data_preset", preset)
                                .Object("data", strings)));
  }
}

void TreeConnects(std::vector<ZnCheckedMessage>& out) {
  {
    // Unicode path behind a one-byte password: the path starts at once.
    ZnSMBCHeader header = ZnRequestHeader(0x75, true);
    ZnSMBCTreeConnectX_ReqWords words;
    ZnSMBCTreeConnectX_ReqData data(true);
    // The password is one zero byte, and the pwdlength(1) below must match it, because the path is
    // found by skipping that many bytes.
    data.password(Block(Bytes("", 1)));
    data.path(ZnSMBCWireString("\\\\SERVER\\PUBLIC", kUTF16LE));
    // The service stays an 8-bit string even though the path before it is 16-bit.
    data.service(ZnSMBCAnsiString("?????"));
    words.disconnect(0);
    words.pwdlength(1);
    // The value 0x8000 in data_flags marks the strings as 16-bit for the script and goes with the
    // true given to ZnRequestHeader.
    out.push_back(ZnEncoded(
        "TREE_CONNECT_ANDX", header, words, data,
        ZnJson()
            .Text("params_class", "SMBTreeConnectAndX_Parameters")
            .Object("params", ZnJson().Int("AndXCommand", 0xFF).Int("Flags", 0).Int("PasswordLength", 1))
            .Text("data_class", "SMBTreeConnectAndX_Data")
            .Int("data_flags", 0x8000)
            .Object("data_preset", ZnJson().Int("_PasswordLength", 1))
            .Object(
                "data",
                ZnJson().Hex("Password", Bytes("", 1)).Text("Path", "\\\\SERVER\\PUBLIC").Text("Service", "?????"))));
  }
  {
    // This older request has no parameter words, and its password is a string like the path, so no
    // length is set and the expectation has no params part.
    ZnSMBCHeader header = ZnRequestHeader(0x70, false);
    ZnSMBCNoWords words;
    ZnSMBCTreeConnect_ReqData data(kLatin1);
    data.path(ZnSMBCWireString("\\\\SERVER\\LASER", kLatin1));
    data.password(ZnSMBCWireString("pw", kLatin1));
    data.service(ZnSMBCAnsiString("LPT1:"));
    out.push_back(ZnEncoded(
        "TREE_CONNECT", header, words, data,
        ZnJson()
            .Text("data_class", "SMBTreeConnect_Data")
            .Object("data",
                    ZnJson().Text("Path", "\\\\SERVER\\LASER").Text("Password", "pw").Text("Service", "LPT1:"))));
  }
}

void Logoff(std::vector<ZnCheckedMessage>& out) {
  ZnSMBCHeader header = ZnRequestHeader(0x74, false);
  ZnSMBCUserLogoffX_ReqWords words;
  ZnSMBCNoData data;
  out.push_back(ZnEncoded("LOGOFF_ANDX", header, words, data,
                          ZnJson()
                              .Text("params_class", "SMBLogOffAndX")
                              .Object("params", ZnJson().Int("AndXCommand", 0xFF).Int("AndXOffset", 0))));
}

// Session setup runs twice, once for each branch of its dialect test.
void Make(std::vector<ZnCheckedMessage>& out) {
  Negotiate(out);
  SessionSetup(out, ZnSMBCNegotiate_ReqData::kIndexNT);
  SessionSetup(out, ZnSMBCNegotiate_ReqData::kIndexWfWg);
  TreeConnects(out);
  Logoff(out);
}

// Constructing this object registers Make during static initialisation; nothing else in this
// namespace calls it.
const ZnMessageRegistrar kRegistered(Make);

}  // namespace session_messages
