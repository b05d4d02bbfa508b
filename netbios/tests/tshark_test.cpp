// Packets packed by the records, decoded by Wireshark's dissectors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "netbios/ZnNBTDatagram.h"
#include "netbios/ZnNBTNSDatagram.h"
#include "netbios/ZnNamingMailSlot.h"
#include "netbios/tests/nbt_bytes.h"

namespace tshark_test {
namespace {

using nbt_bytes::Bytes;
using nbt_bytes::Image;
using nbt_bytes::Pcap;
using nbt_bytes::Shell;

// The type is passed as a plain number and cast, so a test can write the suffix as it appears on
// the wire.
ZnNBTName N(const char* text, uint8_t type) { return ZnNBTName(text, static_cast<ZnMachine::nameType>(type)); }

// The packet's one question: the NB record of FRED<20>.
void AskForFred(ZnNBTNSDatagram& p) {
  // Sets only the question list. The caller still has to run SetCountsFromLists, or the header
  // would not announce the question.
  ZnNBTNSDatagramQuestion q;
  q.name(N("FRED", 0x20));
  q.qtype(ZnNBTNSDatagramQuestion::kNB);
  q.qclass(ZnNBTNSDatagramQuestion::kIN);
  ZnStructList<ZnNBTNSDatagramQuestion> qs;
  qs.Insert(q);
  p.questions(qs);
}

Bytes Query() {
  ZnNBTNSDatagram p;
  p.trn_id(1);
  p.rd(1);
  p.b(1);
  AskForFred(p);
  p.SetCountsFromLists();
  return Image(p);
}

// Holds what the answer, registration and wait packets have in common. The data part is left to
// the caller, because each of them fills it differently.
ZnNBTNSDatagramResource NB(ZnNBTNSDatagram& p) {
  ZnNBTNSDatagramResource r(&p);
  r.name(N("FRED", 0x20));
  r.rrtype(ZnNBTNSDatagramResource::kNB);
  r.rrclass(ZnNBTNSDatagramResource::kIN);
  r.ttl(300000);
  return r;
}

Bytes Answer() {
  ZnNBTNSDatagram p;
  p.trn_id(1);
  p.response(1);
  p.aa(1);
  p.rd(1);
  ZnNBTNSDatagramResource r = NB(p);
  ZnStructList<ZnNBTNSDatagramAddress> as;
  ZnNBTNSDatagramAddress a;
  a.address(0x0A000001);
  as.Insert(a);
  a.group(1);
  a.ont(1);
  a.address(0x0A000002);
  as.Insert(a);
  r.addresses(as);
  // Two entries of 6 bytes each, 2 of flags and 4 of address.
  r.rdlength(12);
  ZnNBTNSDatagram::Resources rs;
  rs.Insert(r);
  p.answers(rs);
  p.SetCountsFromLists();
  return Image(p);
}

// Carries the name twice, in the question and in the additional record that offers the address, so
// tshark lists FRED<20> two times for this packet.
Bytes Registration() {
  ZnNBTNSDatagram p;
  p.trn_id(2);
  p.opcode(ZnNBTNSDatagram::kRegistration);
  p.rd(1);
  p.b(1);
  AskForFred(p);
  ZnNBTNSDatagramResource r = NB(p);
  r.address(0x0A000001);
  ZnNBTNSDatagram::Resources rs;
  rs.Insert(r);
  p.additionals(rs);
  p.SetCountsFromLists();
  return Image(p);
}

Bytes Wack() {
  ZnNBTNSDatagram p;
  p.trn_id(2);
  p.response(1);
  p.opcode(ZnNBTNSDatagram::kWack);
  p.aa(1);
  ZnNBTNSDatagramResource r = NB(p);
  // The record's data repeats the opcode of the request being held up. That is why the opcode
  // column reads "7,5": 7 from the header, 5 from here.
  r.wack_opcode(ZnNBTNSDatagram::kRegistration);
  r.wack_rd(1);
  ZnNBTNSDatagram::Resources rs;
  rs.Insert(r);
  p.answers(rs);
  p.SetCountsFromLists();
  return Image(p);
}

Bytes NodeStatus() {
  ZnNBTNSDatagram p;
  p.trn_id(3);
  p.response(1);
  p.aa(1);
  ZnNBTNSDatagramResource r(&p);
  r.name(N("*", 0));
  r.rrtype(ZnNBTNSDatagramResource::kNBSTAT);
  r.rrclass(ZnNBTNSDatagramResource::kIN);
  ZnStructList<ZnNBTNSDatagramNode> nodes;
  ZnNBTNSDatagramNode node;
  node.name(ZnNBTNSDatagramNode::Name(ZnCString("FRED")));
  node.suffix(0x20);
  node.act(1);
  nodes.Insert(node);
  r.nodelist(nodes);
  r.num_names(1);
  // One count byte, one node of 18 bytes and 46 bytes of statistics, 65 in all.
  r.rdlength(1 + 18 + 46);
  r.unit_id0(0x0011);
  ZnNBTNSDatagram::Resources rs;
  rs.Insert(r);
  p.answers(rs);
  p.SetCountsFromLists();
  return Image(p);
}

Bytes Datagram(const ZnPacket& user) { return nbt_bytes::FredDatagram(user.data, 0x1E); }

ZnPacket BrowseWrite() {
  ZnNamingSMBMailSlotTransaction t;
  t.mailslotname(ZnNamingString(ZnCString("\\MAILSLOT\\BROWSE")));
  ZnPacket message;  // an announcement request answered to FRED
  // The literal is split because F is a hex digit and would otherwise be read as part of the \x00
  // escape. The length is given because the second byte is zero: 2 + 4 + the terminating zero = 7.
  message.data = ZnByteBuffer(
      "\x02\x00"
      "FRED",
      7);
  t.packet(message);
  ZnPacket out;
  out.data = ZnByteBuffer(t.Where(), t.HowBig());
  return out;
}

ZnPacket Popup() {
  ZnSMBPopupMessage p;
  p.mailslotname(ZnNamingString(ZnCString("\\MAILSLOT\\MESSNGR")));
  p.sender(ZnNamingString(ZnCString("FRED")));
  p.receiver(ZnNamingString(ZnCString("BOB")));
  p.message(ZnNamingString(ZnCString("hello")));
  ZnPacket out;
  out.data = ZnByteBuffer(p.Where(), p.HowBig());
  return out;
}

// Packs one packet of each kind into two captures, one per port, then asks tshark first for errors
// and afterwards for selected fields.
TEST(NBTTshark, DecodesWithoutErrors) {
  if (system("command -v tshark >/dev/null && command -v text2pcap >/dev/null") != 0) GTEST_SKIP() << "no tshark";
  char dir[] = "/tmp/nbttsharkXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ZnNBTDatagram query;
  query.msg_type(ZnNBTDatagram::kQueryRequest);
  query.source_ip(0x0A000001);
  query.source_port(138);
  query.destname(N("WG", 0x1D));
  // The order of the packets here is the order of the lines expected below, one line for each.
  const std::string ns = Pcap(dir, {Query(), Answer(), Registration(), Wack(), NodeStatus()}, 137);
  // The first two are mailslot messages wrapped in a datagram; the query request is a complete
  // datagram already and goes in as it is.
  const std::string dgm = Pcap(dir, {Datagram(BrowseWrite()), Datagram(Popup()), Image(query)}, 138);
  ASSERT_NE(ns, "");
  ASSERT_NE(dgm, "");
  for (const std::string& pcap : {ns, dgm}) {
    // The filter prints only malformed packets and those with an error, so no output means
    // success. Since stderr is dropped, it is the field comparisons below that show tshark really
    // read the captures.
    const std::string bad =
        Shell("tshark -r " + pcap + " -Y '_ws.malformed || _ws.expert.severity >= \"Error\"' 2>/dev/null");
    EXPECT_EQ(bad, "") << pcap;
  }
  const std::string nsFields = Shell(
      "tshark -r " + ns + " -T fields -e frame.protocols -e nbns.flags.opcode -e nbns.name -e nbns.addr 2>/dev/null");
  // Fields are separated by tabs, repeated values joined by commas, and a missing field leaves its
  // column empty, as the address does in the first line. The words in brackets are tshark's own,
  // so this text depends on its wording.
  EXPECT_EQ(nsFields,
            "eth:ethertype:ip:udp:nbns\t0\tFRED<20>\t\n"
            "eth:ethertype:ip:udp:nbns\t0\tFRED<20> (Server service)\t10.0.0.1,10.0.0.2\n"
            "eth:ethertype:ip:udp:nbns\t5\tFRED<20>,FRED<20> (Server service)\t10.0.0.1\n"
            "eth:ethertype:ip:udp:nbns\t7,5\tFRED<20> (Server service)\t\n"
            "eth:ethertype:ip:udp:nbns\t0\t*<00>\t\n");
  const std::string dgmFields =
      Shell("tshark -r " + dgm + " -T fields -e frame.protocols -e mailslot.name -e browser.command 2>/dev/null");
  // The popup's body is shown as plain data under its mailslot name. The query request carries no
  // mailslot at all, so its last two columns are empty.
  EXPECT_EQ(dgmFields,
            "eth:ethertype:ip:udp:nbdgm:smb:browser\t\\MAILSLOT\\BROWSE\t0x02\n"
            "eth:ethertype:ip:udp:nbdgm:smb:data\t\\MAILSLOT\\MESSNGR\t\n"
            "eth:ethertype:ip:udp:nbdgm\t\t\n");
  Shell(std::string("rm -rf ") + dir);
}

}  // namespace
}  // namespace tshark_test
