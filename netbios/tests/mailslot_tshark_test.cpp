// Browser and netlogon messages packed by the records, inside a mailslot
// write and a datagram, decoded by Wireshark's dissectors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "netbios/ZnNBTDatagram.h"
#include "netbios/ZnNamingBrowsePacket.h"
#include "netbios/ZnNamingMailSlot.h"
#include "netbios/ZnNetLogonPacket.h"
#include "netbios/tests/mailslot_fixture.h"
#include "netbios/tests/nbt_bytes.h"

namespace mailslot_tshark_test {
namespace {

using nbt_bytes::Bytes;
using nbt_bytes::Pcap;
using nbt_bytes::Shell;

// The message in a mailslot write in a broadcast datagram from FRED.
template <class R>
Bytes Datagram(R& message, const char* mailslot, uint8_t destType) {
  // The mailslot name and the message are both set before Where() and HowBig() are read for the
  // outer datagram, since the size handed to FredDatagram has to cover the whole mailslot write.
  ZnNamingSMBMailSlotTransaction t;
  t.mailslotname(ZnNamingString(ZnCString(mailslot)));
  ZnPacket body;
  // The record's own packed bytes, as a pointer and a length, become the body of the write, so the
  // dissector sees just what the record class produced.
  body.data = ZnByteBuffer(message.Where(), message.HowBig());
  t.packet(body);
  return nbt_bytes::FredDatagram(ZnByteBuffer(t.Where(), t.HowBig()), destType);
}

ZnBrowseName Name16(const char* s) { return ZnBrowseName(ZnCString(s)); }
ZnBrowseString Str(const char* s) { return ZnBrowseString(ZnCString(s)); }

// Builds one datagram for each of five browser opcodes. The order of the push_back calls is part
// of the test: the expected tshark rows follow it, with commands 0x01, 0x02, 0x08, 0x0a and 0x0c.
std::vector<Bytes> BrowserMessages() {
  std::vector<Bytes> out;
  ZnNamingBrowsePacket host;
  host.opcode(ZnNamingBrowsePacket::kHostAnnouncement);
  host.update_count(1);
  // This value reappears as 720000 in the browser.period column of the first row, so changing it
  // here means changing the expected text too.
  host.periodicity(720000);
  host.name(Name16("FRED"));
  host.os_major(4);
  host.os_minor(9);
  host.server_type(0x00011203);
  host.browser_version(0x010F);
  host.signature(0xAA55);
  host.comment(Str("the file server"));
  out.push_back(Datagram(host, "\\MAILSLOT\\BROWSE", 0x1D));

  ZnNamingBrowsePacket request;
  request.opcode(ZnNamingBrowsePacket::kAnnouncementRequest);
  request.reply_system_name(Str("FRED"));
  out.push_back(Datagram(request, "\\MAILSLOT\\BROWSE", 0x1E));

  ZnNamingBrowsePacket election;
  election.opcode(ZnNamingBrowsePacket::kElectionRequest);
  election.election_version(1);
  election.criteria(0x41010F10);
  election.uptime(3000);
  // Wireshark reports this name under browser.server, the column that carries the announced host
  // in the first row. That is why the election row also shows FRED there.
  election.masterbrowser_name(Str("FRED"));
  out.push_back(Datagram(election, "\\MAILSLOT\\BROWSE", 0x1E));

  ZnNamingBrowsePacket backup;
  backup.opcode(ZnNamingBrowsePacket::kBackupListResponse);
  backup.backup_count(1);
  backup.backup_token(7);
  backup.backup_servers(Str("FRED"));
  out.push_back(Datagram(backup, "\\MAILSLOT\\BROWSE", 0x1E));

  ZnNamingBrowsePacket workgroup;
  workgroup.opcode(ZnNamingBrowsePacket::kWorkgroupAnnouncement);
  workgroup.update_count(1);
  workgroup.periodicity(720000);
  // In the workgroup row browser.server holds WG, the name set here; the master browser's name set
  // below is in none of the requested columns.
  workgroup.workgroup_name(Name16("WG"));
  workgroup.os_major(4);
  workgroup.os_minor(9);
  workgroup.server_type(0x80001000);
  workgroup.group_extra(0xAA55010F);
  workgroup.masterbrowser_name(Str("FRED"));
  out.push_back(Datagram(workgroup, "\\MAILSLOT\\BROWSE", 0x01));
  return out;
}

ZnNetLogonUniString Uni(const char* s) { return ZnNetLogonUniString(ZnUniString(s)); }

// Builds seven datagrams whose order must match the last seven expected rows: two primary queries,
// two primary responses, the SAM request, the SAM reply and the logon response.
std::vector<Bytes> NetlogonMessages() {
  std::vector<Bytes> out;
  // The two names differ in length by one byte, so the Unicode name that follows the single-byte
  // strings starts at an odd offset in one message and at an even one in the other. Both paddings
  // are thus decoded.
  for (const char* computer : {"WS", "WS1"}) {  // with and without the pad byte
    ZnNetLogonPacket query;
    query.opcode = ZnNetLogonPacket::kPrimaryQuery;
    query.computer(ZnNetLogonString(ZnCString(computer)));
    query.mailslot(ZnNetLogonString(ZnCString("\\MAILSLOT\\NET\\GETDC12")));
    query.unicomputer(Uni(computer));
    query.nt_version = 1;
    query.nt_token = 0xFFFF;
    query.last_token = 0xFFFF;
    out.push_back(Datagram(query, "\\MAILSLOT\\NET\\NETLOGON", 0x1C));
  }
  // FRED and FREDA do for the reply what WS and WS1 do for the query: one more byte before the
  // Unicode controller name flips its alignment.
  for (const char* controller : {"FRED", "FREDA"}) {
    ZnNetLogonPacket reply;
    reply.opcode = ZnNetLogonPacket::kPrimaryResponse;
    reply.nt_reply = true;
    reply.dcontroller(ZnNetLogonString(ZnCString(controller)));
    reply.unidcontroller(Uni(controller));
    reply.unidomain(Uni("WG"));
    reply.nt_version = 1;
    reply.nt_token = 0xFFFF;
    reply.last_token = 0xFFFF;
    out.push_back(Datagram(reply, "\\MAILSLOT\\NET\\GETDC12", 0x00));
  }
  ZnNetLogonPacket sam;
  sam.opcode = ZnNetLogonPacket::kSamLogonRequest;
  sam.machinename(Uni("WS"));
  sam.uniusername(Uni("bob"));
  sam.mailslot(ZnNetLogonString(ZnCString("\\MAILSLOT\\NET\\GETDC12")));
  // Must equal the length of the SID below. One revision byte, one count byte, six authority bytes
  // and one four-byte sub-authority make 1 + 1 + 6 + 4 = 12, and the row for this message expects
  // 12 in its last column.
  sam.domain_sid_size = 12;
  ZnPacket sid;  // S-1-5-32
  // The length is given explicitly because the bytes contain zeros, at which a C string would end.
  // The last four are little-endian, so 20 00 00 00 is the 32 of S-1-5-32.
  sid.data = ZnByteBuffer("\x01\x01\x00\x00\x00\x00\x00\x05\x20\x00\x00\x00", 12);
  sam.domsid(sid);
  // The other messages here carry version 1. With 11 a decoder that reads the field from a wrong
  // offset is unlikely to show the expected value by chance.
  sam.nt_version = 11;
  sam.nt_token = 0xFFFF;
  sam.last_token = 0xFFFF;
  out.push_back(Datagram(sam, "\\MAILSLOT\\NET\\NETLOGON", 0x1C));

  // A named variable is needed because Datagram takes its message by non-const reference, to which
  // the returned temporary can't bind.
  ZnNetLogonPacket samReply = mailslot_fixture::SamLogonReply();
  out.push_back(Datagram(samReply, "\\MAILSLOT\\NET\\GETDC12", 0x00));

  ZnNetLogonPacket logonReply;
  logonReply.opcode = ZnNetLogonPacket::kLogonResponse;
  logonReply.server(ZnNetLogonString(ZnCString("\\\\FRED")));
  logonReply.token = 0xFFFF;
  out.push_back(Datagram(logonReply, "\\MAILSLOT\\TEMP\\NETLOGON", 0x00));
  return out;
}

TEST(MailslotTshark, BrowserAndNetlogonDecodeWithoutErrors) {
  // Both tools are needed, so the test is skipped unless the shell finds each of them on the path.
  if (system("command -v tshark >/dev/null && command -v text2pcap >/dev/null") != 0) GTEST_SKIP() << "no tshark";
  // A writable array, since mkdtemp replaces the six X characters in place with the name it
  // picked.
  char dir[] = "/tmp/mailslottsharkXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::vector<Bytes> all = BrowserMessages();
  // Netlogon messages go after the browser ones, which fixes the frame order in the capture and so
  // the row order below.
  for (Bytes& b : NetlogonMessages()) all.push_back(b);
  const std::string pcap = Pcap(dir, all, 138);
  ASSERT_NE(pcap, "");

  // The filter prints a line for each frame that is malformed or has an expert note of error
  // severity, so empty output means no frame matched. The row comparison below shows in addition
  // that tshark did read the frames.
  const std::string bad =
      Shell("tshark -r " + pcap + " -Y '_ws.malformed || _ws.expert.severity >= \"Error\"' 2>/dev/null");
  EXPECT_EQ(bad, "");
  // Each row has 13 tab-separated columns in the order of the -e options, and a field that a frame
  // lacks leaves its column empty. occurrence=f keeps the first value where a field occurs more
  // than once.
  const std::string fields = Shell("tshark -r " + pcap +
                                   " -T fields -E occurrence=f -e frame.protocols -e browser.command"
                                   " -e browser.server -e browser.comment -e browser.period -e browser.backup.server"
                                   " -e browser.response_computer_name -e smb_netlogon.command"
                                   " -e smb_netlogon.unicode_computer_name -e smb_netlogon.unicode_pdc_name"
                                   " -e smb_netlogon.domain_name -e smb_netlogon.nt_version"
                                   " -e smb_netlogon.domain_sid_size 2>/dev/null");
  // The NT version of the SAM request is found after its 4-aligned SID.
  EXPECT_EQ(fields,
            "eth:ethertype:ip:udp:nbdgm:smb:browser\t0x01\tFRED\tthe file server\t720000\t\t\t\t\t\t\t\t\n"
            "eth:ethertype:ip:udp:nbdgm:smb:browser\t0x02\t\t\t\t\tFRED\t\t\t\t\t\t\n"
            "eth:ethertype:ip:udp:nbdgm:smb:browser\t0x08\tFRED\t\t\t\t\t\t\t\t\t\t\n"
            "eth:ethertype:ip:udp:nbdgm:smb:browser\t0x0a\t\t\t\tFRED\t\t\t\t\t\t\t\n"
            "eth:ethertype:ip:udp:nbdgm:smb:browser\t0x0c\tWG\t\t720000\t\t\t\t\t\t\t\t\n"
            "eth:ethertype:ip:udp:nbdgm:smb:smb_netlogon\t\t\t\t\t\t\t0x07\tWS\t\t\t1\t\n"
            "eth:ethertype:ip:udp:nbdgm:smb:smb_netlogon\t\t\t\t\t\t\t0x07\tWS1\t\t\t1\t\n"
            "eth:ethertype:ip:udp:nbdgm:smb:smb_netlogon\t\t\t\t\t\t\t0x0c\t\tFRED\tWG\t1\t\n"
            "eth:ethertype:ip:udp:nbdgm:smb:smb_netlogon\t\t\t\t\t\t\t0x0c\t\tFREDA\tWG\t1\t\n"
            "eth:ethertype:ip:udp:nbdgm:smb:smb_netlogon\t\t\t\t\t\t\t0x12\tWS\t\t\t11\t12\n"
            "eth:ethertype:ip:udp:nbdgm:smb:smb_netlogon\t\t\t\t\t\t\t0x13\t\t\tWG\t1\t\n"
            "eth:ethertype:ip:udp:nbdgm:smb:smb_netlogon\t\t\t\t\t\t\t0x06\t\t\t\t\t\n");
  // The checks above are EXPECTs, so the directory is removed even when the rows differ.
  Shell(std::string("rm -rf ") + dir);
}

}  // namespace
}  // namespace mailslot_tshark_test
