/*
 * Runs the UDP side of a NetBIOS name server: it chooses network interfaces, opens the name
 * service and datagram service sockets, and passes each valid packet to the handlers. Start must
 * finish its interface and socket work before it initialises the handlers, because they send
 * through those sockets and lists. Read events on the host's loop fill one shared Receiver, then
 * lead to HandleNameService or HandleDatagram, where handlers are tried in a fixed order until one
 * returns non-zero. Outgoing traffic is steered by broadcastInterfaces and broadcastSubnets, both
 * filled by UseInterfaces. Setup errors go through Fatal, which sets fatal_ and asks the host to
 * end the server.
 */
#include "netbios/ZnNameServer.h"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnCString.h"
#include "foundation/ZnSmbEncoding.h"
#include "foundation/ZnSysEncoding.h"
#include "foundation/ZnWildcard.h"
#include "netbios/ZnNBTDatagram.h"
#include "netbios/ZnNBTNSDatagram.h"
#include "netbios/ZnNBTNSManager.h"
#include "netbios/ZnNameConfig.h"
#include "netbios/ZnNameRegister.h"
#include "netbios/ZnNameServerHost.h"
#include "netbios/ZnNameServerReportService.h"
#include "netbios/ZnNamingBrowsePacket.h"
#include "netbios/ZnNamingMailSlot.h"
#include "netbios/ZnNetLogonPacket.h"
#include "netbios/ZnWinsServer.h"
#include "netbios/ZnWorkgroupName.h"
#include "system/ZnEventLoop.h"
#include "wire/ZnSMBHeader.h"

// Shared by all instances: the constructor clears it, the destructor sets it, and both read
// callbacks test it before they touch a socket.
bool ZnNameServer::shutDown = false;

namespace {

// Larger than any UDP payload, so no datagram is ever cut short.
constexpr long kReceiveSize = 65536;
// The least size wanted for both the receive and the transmit buffer of each socket.
constexpr uint32_t kReceiveBufferSize = 32768;

// The mailslots the name server serves.
const char* const kBrowseMailslots[] = {"\\MAILSLOT\\LANMAN", "\\MAILSLOT\\BROWSE", "\\MAILSLOT\\QUILLFEN"};
// Names are compared byte for byte in HandleDatagram, so these spellings, including upper case,
// are the only ones accepted.
const char* const kLogonMailslots[] = {"\\MAILSLOT\\NET\\NETLOGON", "\\MAILSLOT\\NET\\NTLOGON"};

// ZnSetNameClock takes a plain function and a context pointer; the context is the server itself.
ZnTimeVal HostClock(const void* context) { return static_cast<const ZnNameServer*>(context)->Now(); }

ZnUniString Key(const char* leaf) { return ZnUniString("smbserver/netbios/ip/naming/") + ZnUniString(leaf); }

// Text to the bytes the NetBIOS name fields carry.
ZnCString NetbiosBytes(const ZnUniString& text) {
  const ZnByteBuffer bytes = text.AsEncoding(ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt);
  return ZnCString(bytes.Data(), bytes.Length());
}

ZnUniString NetbiosText(const ZnCString& bytes) {
  return ZnUniString::CreateFrom(bytes.Data(), bytes.Length(), ZnSmbEncoding::netbiosname,
                                 ZnSmbEncoding::netbiosnameopt);
}

// Links set up without a broadcast address (common on veth and container
// links) report 0.0.0.0; their subnet's own broadcast address still reaches
// the segment.
ZnNetworkInterface WithSubnetBroadcast(const ZnNetworkInterface& iface) {
  // With a mask of 0xFFFFFF00 the inverted mask is 0xFF, so the last eight bits of the address
  // become ones and the network part stays as it was.
  const uint32_t mask = iface.Netmask().AsUint32();
  return ZnNetworkInterface(iface.Name(), iface.Address(), ZnInetAddr(iface.Address().AsUint32() | ~mask),
                            iface.Netmask(), iface.Flags());
}

}  // namespace

// The receive objects, reused for every packet: handlers copy what they keep.
struct ZnNameServer::Receiver {
  // One buffer serves both services, so its bytes are good only until the next Receive, whichever
  // socket that is for.
  std::vector<unsigned char> buffer = std::vector<unsigned char>(kReceiveSize);
  ZnInetAddr nsSender;
  ZnNetworkInterface nsInterface;
  ZnNBTNSDatagram nsPacket;
  ZnInetAddr dgSender;
  ZnNetworkInterface dgInterface;
  ZnNBTDatagram dgPacket;
  ZnNamingBrowsePacket browse;
  ZnNetLogonPacket logon;
};

// The transactions' deadlines run on the host's loop and clock.
struct ZnNameServer::TransactionClock final : ZnNBTNSClock {
  // Keeps a reference, so the host must outlive the server and its transactions.
  explicit TransactionClock(ZnNameServerHost& host) : host(host) {}
  ZnEventLoopBase& Loop() override { return host.Loop(); }
  ZnTimeVal Now() const override { return host.Now(); }

  ZnNameServerHost& host;
};

// The transaction manager is given *transactionClock_, so the clock must exist first. Members are
// initialised in the order the class declares them, not the order written here, so that
// declaration order matters.
ZnNameServer::ZnNameServer(ZnNameServerHost& host)
    : host_(host),
      transactionClock_(std::make_unique<TransactionClock>(host)),
      config_(std::make_unique<ZnNameConfig>()),
      nbtnsManager_(std::make_unique<ZnNBTNSManager>(*transactionClock_)),
      nameRegister_(std::make_unique<ZnNameRegister>(this)),
      winsServer_(std::make_unique<ZnWinsServer>(this)),
      receiver_(std::make_unique<Receiver>()) {
  // The flag is static: without this, a server built after another was destroyed would ignore
  // everything it receives.
  shutDown = false;
  ZnSetNameClock(HostClock, this);
  startTime = Now();
  report_ = std::make_unique<ZnNameServerReportService>(*this);
}

ZnNameServer::~ZnNameServer() {
  shutDown = true;
  // Handlers are shut down only if Start got as far as initialising them, and while all of them
  // still exist.
  if (started_) ShutDownHandlers();
  // Registrations first: no callback may reach a socket or handler that is
  // gone while the loop goes on.
  report_.reset();
  readEvents_.clear();
  intranetBrowser_.reset();
  winsServer_.reset();
  masterBrowser_.reset();
  groupRegister_.reset();
  nameRegister_.reset();
  nbtnsManager_.reset();
  dgInterfaceSockets_.clear();
  nsInterfaceSockets_.clear();
  // The installed context is this object, so the clock must be withdrawn before the object goes.
  ZnSetNameClock(nullptr, nullptr);
}

// Takes ownership of the three handlers. Each may be null, and the code tests for that wherever it
// uses them. Call it before Start, which initialises only the handlers present at that moment.
void ZnNameServer::InstallBrowsers(std::unique_ptr<ZnGroupRegisterHandler> groupRegister,
                                   std::unique_ptr<ZnMasterBrowserHandler> masterBrowser,
                                   std::unique_ptr<ZnNameServerHandler> intranetBrowser) {
  groupRegister_ = std::move(groupRegister);
  masterBrowser_ = std::move(masterBrowser);
  intranetBrowser_ = std::move(intranetBrowser);
}

// Each false return comes after Fatal has run and leaves started_ false, so the destructor then
// skips ShutDownHandlers.
bool ZnNameServer::Start() {
  if (!ReadNamingDir()) return false;
  ZnDList<ZnNetworkInterface>* list = nullptr;
  if (!ZnGetNetworkInterfaces(true, list) || list == nullptr) {
    Log9208();
    Fatal();
    return false;
  }
  if (!UseInterfaces(*list)) return false;

  // In this mode each interface gets sockets bound to its own address and to its broadcast
  // address, so the receiving interface is known from the socket and need not be worked out from
  // the sender.
  if (config_->behaviour_bind) {
    // Two interfaces on one subnet share a broadcast address. It is bound once, and packets sent
    // to it count as received on the first of those interfaces.
    ZnDList<ZnInetAddr> usedBroadcasts(4);
    ZnDListIterator<ZnNetworkInterface> it(broadcastInterfaces);
    while (it++) {
      const ZnNetworkInterface& iface = *it.Current();
      if (!OpenInterfaceSockets(iface.Address(), iface)) return false;
      if (usedBroadcasts.IsMember(iface.Broadcast())) continue;
      usedBroadcasts.Insert(iface.Broadcast());
      if (!OpenInterfaceSockets(iface.Broadcast(), iface)) return false;
    }
  }

  // The sockets for any address are opened in both modes, since dgSocket also carries the outgoing
  // mailslot messages.
  if (!OpenAnySocket(nsSocket, nsPort, nsAddress, true)) return false;
  if (!OpenAnySocket(dgSocket, dgPort, dgAddress, false)) return false;

  report_->Publish(namingDir);
  report_->Arm();

  // Set before the first Initialise, so that the destructor shuts the handlers down from here on.
  started_ = true;
  nameRegister_->Initialise();
  if (groupRegister_) groupRegister_->Initialise();
  if (masterBrowser_) masterBrowser_->Initialise();
  winsServer_->Initialise();
  if (intranetBrowser_) intranetBrowser_->Initialise();
  return true;
}

bool ZnNameServer::ReadNamingDir() {
  if (!ZnSMBConfig::GetValue(Key("dir"), namingDir)) {
    Log9280();
    Fatal();
    return false;
  }
  // The system call needs the path in the file system's encoding, not the one used for NetBIOS
  // names.
  const ZnByteBuffer path = namingDir.AsEncoding(ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  struct stat st;
  // stat follows symbolic links, so a link to a directory passes the check below.
  if (stat(reinterpret_cast<const char*>(path.Data()), &st) != 0) {
    Log9282(namingDir);
    Fatal();
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    Log9284(namingDir);
    Fatal();
    return false;
  }
  return true;
}

// Works in two passes. The first filters the system's list into localInterfaces and candidates;
// the second checks each candidate's broadcast address and fills broadcastInterfaces and
// broadcastSubnets. An empty list, no candidate or an odd broadcast address is fatal.
bool ZnNameServer::UseInterfaces(const ZnDList<ZnNetworkInterface>& interfaces) {
  if (interfaces.Empty()) {
    Log9210();
    Fatal();
    return false;
  }
  auto& all = const_cast<ZnDList<ZnNetworkInterface>&>(interfaces);
  localInterfaces.Flush();
  ZnDList<ZnNetworkInterface> candidates(4);
  ZnDListIterator<ZnNetworkInterface> it(all);
  while (it++) {
    const ZnNetworkInterface& listed = *it.Current();
    // Loopback, down and private interfaces are left out of both lists, so IsIPAddressMe does not
    // know their addresses either.
    if (listed.IsLoopback() || !listed.IsUp() || listed.IsPrivate()) continue;
    const bool unset = listed.IsBroadcastValid() && listed.Broadcast().AsUint32() == 0;
    const ZnNetworkInterface iface = unset ? WithSubnetBroadcast(listed) : listed;
    // Inserted before the pattern test: an address on an interface the configuration leaves out is
    // still one of ours.
    localInterfaces.Insert(iface);
    if (iface.IsBroadcastValid() && DoesInterfaceMatchPattern(config_->interfaces, iface.Name())) {
      if (unset) Log9255(iface.Name(), iface.Broadcast().AsString(false));
      candidates.Insert(iface);
    }
  }
  if (candidates.Empty()) {
    Log9212();
    Fatal();
    return false;
  }
  // Read structures point at entries of broadcastInterfaces, so this list must not be refilled
  // once sockets are registered.
  broadcastInterfaces.Flush();
  broadcastSubnets.Flush();
  ZnDListIterator<ZnNetworkInterface> c(candidates);
  while (c++) {
    const ZnNetworkInterface& iface = *c.Current();
    const uint32_t mask = iface.Netmask().AsUint32();
    // Only the broadcast address with all host bits set is accepted: for a mask of 0xFFFFFF00 it
    // must end in 0xFF. SubnetOf uses this address to identify the subnet, so interfaces on one
    // subnet have to agree on it.
    if (iface.Broadcast().AsUint32() != (iface.Address().AsUint32() | ~mask)) {
      Log9256(iface.Name());
      Fatal();
      return false;
    }
    const ZnSubnet subnet = SubnetOf(iface);
    // Interfaces that share a subnet add it once, while each of them keeps its own entry in
    // broadcastInterfaces.
    if (!broadcastSubnets.IsMember(subnet)) broadcastSubnets.Insert(subnet);
    // An interface name can be listed with several addresses. The first one met is kept, because
    // StoredInterface looks entries up by name; the subnets of the others have already been added
    // above.
    bool known = false;
    ZnDListIterator<ZnNetworkInterface> b(broadcastInterfaces);
    while (!known && b++) known = b.Current()->Name() == iface.Name();
    if (!known) broadcastInterfaces.Insert(iface);
  }
  return true;
}

bool ZnNameServer::OpenInterfaceSockets(const ZnInetAddr& address, const ZnNetworkInterface& iface) {
  // Every socket on these ports allows reuse: the kernel refuses the later
  // bind to any address otherwise.
  auto ns = std::make_unique<ZnSocket>();
  OpenUDPPort(*ns, address, nsPort, true);
  // OpenUDPPort returns whether broadcasting is allowed, not whether the bind worked, so failure
  // has to be read from fatal_.
  if (fatal_) return false;
  // The read structure keeps this pointer for as long as the socket is read, so it must point at
  // the list's own entry.
  const ZnNetworkInterface* bound = StoredInterface(iface);
  RegisterRead(*ns, bound, true);
  // Only the unique_ptr moves; the socket stays where it is on the heap, so the address given to
  // RegisterRead holds even when the vector grows.
  nsInterfaceSockets_.push_back(std::move(ns));
  auto dg = std::make_unique<ZnSocket>();
  OpenUDPPort(*dg, address, dgPort, true);
  if (fatal_) return false;
  RegisterRead(*dg, bound, false);
  dgInterfaceSockets_.push_back(std::move(dg));
  return true;
}

// Binds to any address, which gives no usable address of its own, so own is filled from the first
// suitable broadcast interface. SendMailSlot later puts dgAddress into its headers.
bool ZnNameServer::OpenAnySocket(ZnSocket& socket, uint16_t port, ZnInetAddr& own, bool nameService) {
  OpenUDPPort(socket, ZnInetAddr(), port, true);
  if (fatal_) return false;
  if (!GetIPAddr(own)) {
    Log9251();
    Fatal();
    return false;
  }
  // The null interface tells ReceivingInterface to work it out from the sender.
  RegisterRead(socket, nullptr, nameService);
  return true;
}

const ZnNetworkInterface* ZnNameServer::StoredInterface(const ZnNetworkInterface& iface) const {
  ZnDListIterator<ZnNetworkInterface> it(const_cast<ZnDList<ZnNetworkInterface>&>(broadcastInterfaces));
  while (it++) {
    if (it.Current()->Name() == iface.Name()) return it.Current();
  }
  return nullptr;
}

ZnEventLoopBase& ZnNameServer::Loop() const { return host_.Loop(); }

ZnTimeVal ZnNameServer::Now() const { return host_.Now(); }

// Lists the handlers that exist, skipping browsers that were not installed. The order differs from
// the ones used to offer packets, so don't use it for dispatch.
std::vector<ZnNameServerHandler*> ZnNameServer::Handlers() const {
  std::vector<ZnNameServerHandler*> handlers;
  for (ZnNameServerHandler* h :
       {static_cast<ZnNameServerHandler*>(nameRegister_.get()), static_cast<ZnNameServerHandler*>(groupRegister_.get()),
        static_cast<ZnNameServerHandler*>(masterBrowser_.get()), static_cast<ZnNameServerHandler*>(winsServer_.get()),
        intranetBrowser_.get()}) {
    if (h != nullptr) handlers.push_back(h);
  }
  return handlers;
}

// A failed bind is fatal, while a refused broadcast option or buffer size is only logged. The
// result is false in the first two cases, so callers that need to know about the bind test fatal_.
bool ZnNameServer::OpenUDPPort(ZnSocket& socket, const ZnInetAddr& address, uint16_t port, bool reuse) {
  unsigned int retries = 30;
  // Set to 30 again when no value is read, so the default doesn't depend on what GetValue leaves
  // in the variable.
  if (!ZnSMBConfig::GetValue(Key("retries"), retries, 0, 99999)) retries = 30;
  ZnInetAddr at = address;
  at.Port(port);
  if (!socket.Bind(ZnSocketAddress(at), ZnSocket::Datagram, reuse, retries, false)) {
    Log9200(ZnScalar<unsigned long>(port), socket.Error());
    Fatal();
    return false;
  }
  const bool broadcast = socket.SetBroadcast(true) != 0;
  if (!broadcast) Log9202(socket.Error());
  // Buffers are only ever raised: a system default above 32768 bytes is left alone.
  if (socket.GetReceiveBufferSize() < kReceiveBufferSize && !socket.SetReceiveBufferSize(kReceiveBufferSize))
    Log9320(ZnScalar<unsigned long>(port), socket.Error());
  if (socket.GetTransmitBufferSize() < kReceiveBufferSize && !socket.SetTransmitBufferSize(kReceiveBufferSize))
    Log9322(ZnScalar<unsigned long>(port), socket.Error());
  return broadcast;
}

// One matching pattern is enough, and an empty pattern list matches nothing.
bool ZnNameServer::DoesInterfaceMatchPattern(const ZnDList<ZnUniString>& patterns, const ZnUniString& name) {
  ZnDListIterator<ZnUniString> it(const_cast<ZnDList<ZnUniString>&>(patterns));
  while (it++) {
    if (ZnWildcardMatch(*it.Current(), name, false, 0, '?', '*', ZnUniString(), 0, 0)) return true;
  }
  return false;
}

bool ZnNameServer::IsIPOnSubnet(const ZnSubnet& subnet, const ZnInetAddr& address) {
  // Both sides are masked because subnet.address holds the broadcast address. With a mask of
  // 0xFFFFFF00, addresses ending in 0x05 and 0xFF compare equal once the last byte is gone.
  const uint32_t mask = subnet.netmask.AsUint32();
  return (address.AsUint32() & mask) == (subnet.address.AsUint32() & mask);
}

// Leaves address untouched when it returns false.
bool ZnNameServer::GetIPAddr(ZnInetAddr& address) const {
  ZnDListIterator<ZnNetworkInterface> it(const_cast<ZnDList<ZnNetworkInterface>&>(broadcastInterfaces));
  while (it++) {
    const ZnNetworkInterface& iface = *it.Current();
    if (iface.IsUp() && !iface.IsLoopback() && !iface.IsPrivate()) {
      address = iface.Address();
      return true;
    }
  }
  return false;
}

// Falls back to the first broadcast interface when none is on the subnet, so a result doesn't
// prove that the interface belongs to it.
const ZnNetworkInterface* ZnNameServer::BestInterfaceMatch(const ZnSubnet& subnet) const {
  ZnDListIterator<ZnNetworkInterface> it(const_cast<ZnDList<ZnNetworkInterface>&>(broadcastInterfaces));
  while (it++) {
    if (SubnetOf(*it.Current()) == subnet) return it.Current();
  }
  return Member(0, broadcastInterfaces);
}

// An exact match with an interface's own or broadcast address wins. Otherwise the interface whose
// address shares the longest run of leading bits is taken; netmasks play no part.
const ZnNetworkInterface* ZnNameServer::BestInterfaceMatch(const ZnInetAddr& address) const {
  auto& interfaces = const_cast<ZnDList<ZnNetworkInterface>&>(broadcastInterfaces);
  ZnDListIterator<ZnNetworkInterface> it(interfaces);
  while (it++) {
    const ZnNetworkInterface& iface = *it.Current();
    if (iface.Broadcast() == address || iface.Address() == address) return &iface;
  }
  const ZnNetworkInterface* best = nullptr;
  int bestBits = 0;
  ZnDListIterator<ZnNetworkInterface> c(interfaces);
  while (c++) {
    // XOR leaves ones where the addresses differ, so the leading zeros count the shared bits. For
    // 0x0A000105 and 0x0A000220 the XOR is 0x00000325, which gives 22.
    const int bits = std::countl_zero(c.Current()->Address().AsUint32() ^ address.AsUint32());
    // A tie keeps the earlier interface, and zero shared bits never win, which leaves best null
    // for the fallback below.
    if (bits > bestBits) {
      best = c.Current();
      bestBits = bits;
    }
  }
  return best != nullptr ? best : Member(0, broadcastInterfaces);
}

bool ZnNameServer::IsIPAddressMe(const ZnInetAddr& address) const {
  ZnDListIterator<ZnNetworkInterface> it(const_cast<ZnDList<ZnNetworkInterface>&>(localInterfaces));
  while (it++) {
    if (it.Current()->Address().IsAddressEqual(address)) return true;
  }
  return false;
}

// Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
ZnTimeVal ZnNameServer::ExpiryTime(uint32_t ms) const { return Now() + ZnTimeVal(ms / 1000, (ms % 1000) * 1000); }

ZnUniString ZnNameServer::MangleWorkgroupName(const ZnWorkgroup& workgroup) const {
  // Stays -1 when the workgroup has no primary subnet or that subnet is not one of
  // broadcastSubnets.
  int index = -1;
  const ZnSubnet* primary = workgroup.PrimarySubnet();
  if (primary != nullptr) {
    int i = 0;
    ZnDListIterator<ZnSubnet> it(const_cast<ZnDList<ZnSubnet>&>(broadcastSubnets));
    while (index < 0 && it++) {
      // The index is the position in broadcastSubnets, so the mangled name depends on the order in
      // which UseInterfaces filled that list.
      if (*it.Current() == *primary) index = i;
      ++i;
    }
  }
  // The leading :: reaches the free function; without it the name would resolve to this member.
  return ::MangleWorkgroupName(workgroup.PaddedName(), index);
}

ZnSubnet ZnNameServer::SubnetOf(const ZnNetworkInterface& iface) {
  // The subnet's address field takes the broadcast address, not the network address. Subnets are
  // compared for equality throughout, so build them here to get the same form.
  return ZnSubnet{iface.Broadcast(), iface.Netmask()};
}

// Returns 0 for an error, 1 for a partial write, 2 for a complete one and 3 for ioEOF. Callers add
// their own log entry only on 0.
int ZnNameServer::SendUDPDatagram(const void* data, long length, long& sent, ZnSocket& socket,
                                  const ZnInetAddr& address) {
  sent = 0;
  const ZnFile::IOResult result = socket.WriteMessage(data, length, sent, address);
  switch (result) {
    case ZnFile::ioPartial: return 1;
    case ZnFile::ioComplete: sent = length; return 2;
    case ZnFile::ioError:
      // A peer that is gone or has no listener is no fault of ours.
      if (socket.Error().Errno() == ECONNREFUSED || socket.Error().Errno() == EHOSTDOWN) return 2;
      Log9206(socket.Error());
      return 0;
    case ZnFile::ioEOF: Log9206(socket.Error()); return 3;
  }
  return 0;
}

// Sends to the given port whatever port address carries; the change is made on a copy.
int ZnNameServer::SendUnicast(const void* data, long length, ZnSocket& socket, uint16_t port,
                              const ZnInetAddr& address) {
  ZnInetAddr to = address;
  to.Port(port);
  long sent = 0;
  const int result = SendUDPDatagram(data, length, sent, socket, to);
  if (result == 0) {
    // The interface serves only as a label for the log entry and says nothing about the route the
    // packet took.
    const ZnNetworkInterface* first = Member(0, broadcastInterfaces);
    Log9204(first != nullptr ? first->Name() : ZnUniString());
  }
  return result;
}

// Sends one datagram for each broadcast interface whose subnet is in subnets. A failure on one
// interface is logged and the rest are still served.
void ZnNameServer::SendBroadcast(const void* data, long length, ZnSocket& socket, uint16_t port,
                                 const ZnDList<ZnSubnet>& subnets) {
  ZnDListIterator<ZnNetworkInterface> it(broadcastInterfaces);
  while (it++) {
    const ZnNetworkInterface& iface = *it.Current();
    if (!subnets.IsMember(SubnetOf(iface))) continue;
    ZnInetAddr to = iface.Broadcast();
    to.Port(port);
    long sent = 0;
    if (SendUDPDatagram(data, length, sent, socket, to) == 0) Log9204(iface.Name());
  }
}

// Wraps the message twice, first in an SMB mailslot transaction and then in a NetBIOS datagram.
// The target is the address if given, else the one subnet, else all broadcast subnets.
void ZnNameServer::SendMailSlot(const ZnName& destination, const ZnName& source, const ZnPacket& message, uint16_t id,
                                uint8_t messageType, const ZnInetAddr* address, const ZnSubnet* subnet,
                                const ZnUniString& path, uint16_t tid, uint16_t pid, uint16_t uid, uint16_t mid) {
  ZnNamingSMBMailSlotTransaction transaction;
  transaction.mailslotname(ZnNamingString(NetbiosBytes(path)));
  transaction.packet(message);
  transaction.tid_ = tid;
  transaction.pid_ = pid;
  transaction.uid_ = uid;
  transaction.mid_ = mid;

  ZnNBTDatagram datagram;
  datagram.msg_type(messageType);
  // The header field has two bits, so only the low two of the configured node type are kept: 5
  // would become 1.
  datagram.snt(static_cast<uint8_t>(config_->namereg_nodetype & 3));
  // First fragment set, more fragments clear and offset 0 mark a datagram that is complete in
  // itself.
  datagram.f(1);
  datagram.m(0);
  datagram.dgm_id(id);
  datagram.source_ip(dgAddress.AsUint32());
  datagram.source_port(138);
  datagram.packet_offset(0);
  datagram.sourcename(static_cast<const ZnMachine&>(source));
  datagram.destname(static_cast<const ZnMachine&>(destination));
  ZnNBTDataFragment data;
  data.data = ZnByteBuffer(transaction.Where(), transaction.HowBig());
  datagram.data(data);
  // Comes after the names and data are in place, because the length depends on them; the image is
  // taken only afterwards.
  datagram.SetLengthFromImage();
  const unsigned char* image = datagram.Where();
  const long length = datagram.HowBig();

  // The address is used with the port it carries, unlike in SendUnicast. An answer to a received
  // sender thus goes back to the port it came from.
  if (address != nullptr) {
    long sent = 0;
    SendUDPDatagram(image, length, sent, dgSocket, *address);
    return;
  }
  if (subnet != nullptr) {
    ZnDList<ZnSubnet> one(1);
    one.Insert(*subnet);
    SendBroadcast(image, length, dgSocket, dgPort, one);
    return;
  }
  SendBroadcast(image, length, dgSocket, dgPort, broadcastSubnets);
}

// The mailslot is given without its prefix: "LANMAN" becomes "\MAILSLOT\LANMAN", and an empty one
// means BROWSE. The four SMB ids are zero because no request is being answered.
void ZnNameServer::SendBrowsePart(const ZnName& destination, const ZnName& source, ZnNamingBrowsePacket& packet,
                                  uint16_t id, uint8_t messageType, const ZnInetAddr* address, const ZnSubnet* subnet,
                                  const ZnUniString& mailslot) {
  ZnPacket message;
  message.data = ZnByteBuffer(packet.Where(), packet.HowBig());
  const ZnUniString path = ZnUniString("\\MAILSLOT\\") + (mailslot.Length() == 0 ? ZnUniString("BROWSE") : mailslot);
  SendMailSlot(destination, source, message, id, messageType, address, subnet, path, 0, 0, 0, 0);
}

// The group register hears of the name before the master browser does.
void ZnNameServer::NameRegOkay(const ZnName& name) {
  if (groupRegister_) groupRegister_->NameRegOkay(name);
  if (masterBrowser_) masterBrowser_->NameRegOkay(name);
}

void ZnNameServer::NameRegFailed(const ZnRegisteredName& name, const ZnSubnet& subnet) {
  if (masterBrowser_) masterBrowser_->NameRegFailed(name, subnet);
}

void ZnNameServer::FoundNewWorkgroup(const ZnWorkgroup& workgroup) {
  if (groupRegister_) groupRegister_->FoundNewWorkgroup(workgroup);
}

void ZnNameServer::FindOtherWorkgroups() {
  if (masterBrowser_) masterBrowser_->FindOtherWorkgroups();
}

void ZnNameServer::RegisterRead(ZnSocket& socket, const ZnNetworkInterface* iface, bool nameService) {
  auto source = std::make_unique<UDPReadAvail_CallbackStruct>();
  source->socket = &socket;
  source->iface = iface;
  // The action keeps this raw pointer, which stays valid because readStructs_ owns the structure
  // on the heap and is not emptied while events are live.
  const UDPReadAvail_CallbackStruct* s = source.get();
  std::function<void()> action;
  if (nameService) {
    action = [this, s] { UDPNameServiceReadAvail(*s); };
  } else {
    action = [this, s] { UDPDatagramServiceReadAvail(*s); };
  }
  readEvents_.push_back(std::make_unique<ZnNameServerReadEvent>(Loop(), socket.FileDescriptor(), std::move(action)));
  readStructs_.push_back(std::move(source));
}

// A null result makes the callers drop the packet.
const ZnNetworkInterface* ZnNameServer::ReceivingInterface(const UDPReadAvail_CallbackStruct& source,
                                                           const ZnInetAddr& sender) const {
  if (source.iface != nullptr) return source.iface;
  // With per-interface sockets only those deliver.
  if (config_->behaviour_bind) return nullptr;
  return BestInterfaceMatch(sender);
}

bool ZnNameServer::Receive(const UDPReadAvail_CallbackStruct& source, ZnInetAddr& sender, uint32_t& length) {
  long count = 0;
  const ZnFile::IOResult result =
      source.socket->ReadMessage(receiver_->buffer.data(), static_cast<long>(receiver_->buffer.size()), count, sender);
  // A partial read with some bytes counts as a packet, while an empty datagram is dropped without
  // a log entry.
  if (result == ZnFile::ioError || result == ZnFile::ioEOF || count <= 0) return false;
  length = static_cast<uint32_t>(count);
  return true;
}

void ZnNameServer::UDPNameServiceReadAvail(const UDPReadAvail_CallbackStruct& source) {
  if (shutDown) return;
  uint32_t length = 0;
  if (!Receive(source, receiver_->nsSender, length)) return;
  const ZnNetworkInterface* iface = ReceivingInterface(source, receiver_->nsSender);
  if (iface == nullptr) return;
  // Copied into the receiver, so what the handlers see doesn't refer to the interface list.
  receiver_->nsInterface = *iface;
  HandleNameService(receiver_->buffer.data(), length, receiver_->nsSender, receiver_->nsInterface);
}

void ZnNameServer::UDPDatagramServiceReadAvail(const UDPReadAvail_CallbackStruct& source) {
  if (shutDown) return;
  uint32_t length = 0;
  if (!Receive(source, receiver_->dgSender, length)) return;
  const ZnNetworkInterface* iface = ReceivingInterface(source, receiver_->dgSender);
  if (iface == nullptr) return;
  receiver_->dgInterface = *iface;
  HandleDatagram(receiver_->buffer.data(), length, receiver_->dgSender, receiver_->dgInterface);
}

void ZnNameServer::HandleNameService(const unsigned char* data, uint32_t length, const ZnInetAddr& sender,
                                     const ZnNetworkInterface& iface) {
  ZnNBTNSDatagram& packet = receiver_->nsPacket;
  // A caller may pass an interface of its own. The copy gives the transaction manager one that
  // lives as long as the receiver, and the address test avoids copying an object onto itself.
  if (&iface != &receiver_->nsInterface) receiver_->nsInterface = iface;
  const unsigned char* cursor = data;
  uint32_t remaining = length;
  packet.Read(cursor, remaining);
  if (!packet.IsValid()) {
    Log9010(sender.AsString(false));
    return;
  }
  // Transactions come first: a packet the manager claims is not offered to the handlers.
  if (nbtnsManager_->IncomingNS(packet, sender, receiver_->nsInterface) != 0) return;
  for (ZnNameServerHandler* h :
       {static_cast<ZnNameServerHandler*>(nameRegister_.get()), static_cast<ZnNameServerHandler*>(winsServer_.get()),
        intranetBrowser_.get(), static_cast<ZnNameServerHandler*>(masterBrowser_.get()),
        static_cast<ZnNameServerHandler*>(groupRegister_.get())}) {
    if (h != nullptr && h->IncomingNS(packet, sender, iface) != 0) return;
  }
}

// Narrows a datagram down step by step: type, destination name, SMB transaction, mailslot name,
// then message. Datagrams for other names are dropped without a log entry, as they are normal on a
// shared segment.
void ZnNameServer::HandleDatagram(const unsigned char* data, uint32_t length, const ZnInetAddr& sender,
                                  const ZnNetworkInterface& iface) {
  ZnNBTDatagram& datagram = receiver_->dgPacket;
  const unsigned char* cursor = data;
  uint32_t remaining = length;
  datagram.Read(cursor, remaining);
  if (!datagram.IsValid()) {
    Log9015(sender.AsString(false));
    return;
  }
  const uint8_t type = datagram.msg_type();
  if (type != ZnNBTDatagram::kDirectUnique && type != ZnNBTDatagram::kDirectGroup && type != ZnNBTDatagram::kBroadcast)
    return;

  const ZnSubnet subnet = SubnetOf(iface);
  const ZnName destination(datagram.destname(), false);
  // Passing false for ownedOnly lets believed names through as well as registered ones. The master
  // browser is asked only when the name register doesn't know the name.
  if (nameRegister_->CheckName(destination, subnet, false) == 0 &&
      (masterBrowser_ == nullptr || masterBrowser_->CheckName(destination, subnet) == 0))
    return;

  const ZnByteBuffer& user = datagram.data().data;
  const unsigned char* u = user.Data();
  const uint32_t n = user.Length();
  if (n < 33) return;
  // 0x25 is the SMB transaction command, which carries mailslot writes.
  if (!ZnSMBHeader::StartsWith(u, n, 0x25)) {
    Log9020(sender.AsString(false));
    return;
  }
  if (n < 70) return;
  ZnNamingMailSlotArrival head;
  const unsigned char* headAt = u;
  uint32_t left = n;
  if (head.Read(headAt, left) == 0) return;
  // The name follows the 32-byte SMB header, the word count byte, the words and the two-byte byte
  // count. With 17 words that is 2 * 17 + 35 = 69, so the 70 bytes required above leave room for
  // at least one byte of name.
  const uint32_t nameAt = 2 * uint32_t{head.wordCount_} + 35;
  if (n < nameAt) return;
  // The search stops at the end of the payload, so a name without its terminating zero is refused
  // and never read past the data.
  const void* end = nameAt < n ? std::memchr(u + nameAt, 0, n - nameAt) : nullptr;
  if (end == nullptr) {
    Log9020(sender.AsString(false));
    return;
  }
  const uint32_t nameLength = static_cast<uint32_t>(static_cast<const unsigned char*>(end) - (u + nameAt));
  const char* name = reinterpret_cast<const char*>(u + nameAt);
  const ZnUniString mailslot =
      ZnUniString::CreateFrom(name, nameLength, ZnSmbEncoding::netbiosname, ZnSmbEncoding::netbiosnameopt);
  auto is = [&](const char* wanted) {
    // The length is compared first, so a name that merely begins like a wanted one does not match.
    return std::strlen(wanted) == nameLength && std::memcmp(name, wanted, nameLength) == 0;
  };
  bool logon = false;
  bool browse = false;
  for (const char* m : kLogonMailslots) logon = logon || is(m);
  for (const char* m : kBrowseMailslots) browse = browse || is(m);
  if (!logon && !browse) {
    Log9025(sender.AsString(false), mailslot);
    return;
  }

  // The offset comes from the packet and counts from the start of the SMB header. Refusing values
  // from n upwards keeps n - offset from wrapping below zero.
  const uint32_t offset = head.dataOffset_;
  if (offset >= n) return;
  const unsigned char* message = u + offset;
  uint32_t messageLength = n - offset;

  if (logon) {
    ZnNetLogonPacket& packet = receiver_->logon;
    packet.Read(message, messageLength);
    if (!packet.IsValid()) {
      Log9030(sender.AsString(false), mailslot);
      return;
    }
    // Logon messages are answered here and are not offered to the handlers.
    IncomingNL(datagram, packet, sender, iface);
    return;
  }
  ZnNamingBrowsePacket& packet = receiver_->browse;
  packet.Read(message, messageLength);
  if (!packet.IsValid()) {
    Log9030(sender.AsString(false), mailslot);
    return;
  }
  // The order differs from the one for name service packets, and the name register takes no browse
  // messages.
  for (ZnNameServerHandler* h : {intranetBrowser_.get(), static_cast<ZnNameServerHandler*>(groupRegister_.get()),
                                 static_cast<ZnNameServerHandler*>(masterBrowser_.get()),
                                 static_cast<ZnNameServerHandler*>(winsServer_.get())}) {
    if (h != nullptr && h->IncomingDG(datagram, packet, sender, iface) != 0) return;
  }
}

// Answers a logon request when the server has a primary name on the subnet and holds or believes
// the domain's controller name there. Each path returns 0, answered or not.
uint32_t ZnNameServer::IncomingNL(const ZnNBTDatagram& datagram, const ZnNetLogonPacket& request,
                                  const ZnInetAddr& sender, const ZnNetworkInterface& iface) {
  switch (request.opcode) {
    case ZnNetLogonPacket::kLogonRequest:
    case ZnNetLogonPacket::kPrimaryQuery:
    case ZnNetLogonPacket::kSamLogonRequest: break;
    default:
      // Answers of other controllers, and what we do not serve.
      return 0;
  }
  const ZnSubnet subnet = SubnetOf(iface);
  ZnName primary;
  if (nameRegister_->PrimaryName(subnet, primary) == 0) return 0;
  ZnName domain(datagram.destname(), false);
  // The datagram may be addressed to another type of the same name, so the type is replaced before
  // the check for the controller name.
  domain.NameType(ZnMachine::kDomainController);
  domain.subnets.Insert(subnet);
  if (nameRegister_->CheckName(domain, subnet, false) == 0) return 0;

  const ZnByteBuffer& user = datagram.data().data;
  // The four ids are read straight from the payload, so the whole header has to be there.
  if (user.Length() < ZnSMBHeader::kSize) return 0;
  const unsigned char* u = user.Data();
  const uint16_t tid = ZnSMBHeader::Word(u, ZnSMBHeader::kTid);
  const uint16_t pid = ZnSMBHeader::Word(u, ZnSMBHeader::kPid);
  const uint16_t uid = ZnSMBHeader::Word(u, ZnSMBHeader::kUid);
  const uint16_t mid = ZnSMBHeader::Word(u, ZnSMBHeader::kMid);

  ZnNetLogonPacket answer;
  if (!LogonAnswer(request, primary.PrettyName(), domain.PrettyName(), answer)) return 0;
  ZnPacket message;
  message.data = ZnByteBuffer(answer.Where(), answer.HowBig());
  const ZnName requester(datagram.sourcename(), false);
  // The reply goes straight to the sender, on the mailslot the request named. It repeats the
  // datagram id and the SMB ids, so the requester can match it to its request.
  SendMailSlot(requester, primary, message, datagram.dgm_id(), ZnNBTDatagram::kDirectUnique, &sender, nullptr,
               NetbiosText(request.mailslot().Value()), tid, pid, uid, mid);
  return 0;
}

// Fills answer according to the request's opcode and returns false when no reply is due; answer is
// then not to be sent.
bool ZnNameServer::LogonAnswer(const ZnNetLogonPacket& request, const ZnUniString& server, const ZnUniString& domain,
                               ZnNetLogonPacket& answer) {
  switch (request.opcode) {
    case ZnNetLogonPacket::kLogonRequest:
      if (request.token != 0xFFFF) return false;
      answer.opcode = ZnNetLogonPacket::kLogonResponse;
      answer.server(ZnNetLogonString(NetbiosBytes(ZnUniString("\\\\") + server)));
      answer.token = request.token;
      return true;
    case ZnNetLogonPacket::kPrimaryQuery:
      answer.opcode = ZnNetLogonPacket::kPrimaryResponse;
      answer.dcontroller(ZnNetLogonString(NetbiosBytes(server)));
      // A request that names a LAN Manager mailslot gets the short form, with the controller name
      // alone. Others also get the Unicode names, and the version and tokens are copied from the
      // request.
      answer.nt_reply = !request.LanManMailslot();
      if (answer.nt_reply) {
        answer.unidcontroller(ZnNetLogonUniString(server));
        answer.unidomain(ZnNetLogonUniString(domain));
        answer.nt_version = request.nt_version;
        answer.nt_token = request.nt_token;
        answer.last_token = request.last_token;
      }
      return true;
    case ZnNetLogonPacket::kSamLogonRequest:
      answer.opcode = ZnNetLogonPacket::kSamLogonResponse;
      // The name carries two leading backslashes here and in the logon response, but not in the
      // primary response.
      answer.machinename(ZnNetLogonUniString(ZnUniString("\\\\") + server));
      answer.uniusername(request.uniusername());
      answer.unidomain(ZnNetLogonUniString(domain));
      answer.nt_version = request.nt_version;
      answer.nt_token = request.nt_token;
      answer.last_token = request.last_token;
      return true;
  }
  // Answers of other controllers and what no controller is asked here.
  return false;
}

// Returns to its caller, which must still leave its own work; fatal_ lets code further up notice
// the failure.
void ZnNameServer::Fatal() {
  fatal_ = true;
  host_.EndServer();
}

void ZnNameServer::ShutDownHandlers() {
  if (masterBrowser_) masterBrowser_->ShutDown();
  if (groupRegister_) groupRegister_->ShutDown();
  // These two need no null test: the constructor creates them and the destructor resets them only
  // after this call.
  nameRegister_->ShutDown();
  winsServer_->ShutDown();
}
