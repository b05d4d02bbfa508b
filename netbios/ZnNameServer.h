#pragma once
// The NetBIOS name server of the connection manager: its sockets on UDP 137
// and 138, the interfaces and subnets it serves, the reception and dispatch
// of packets to its five handlers, and the sending services they use.

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/ZnDList.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "netbios/ZnName.h"
#include "netbios/ZnNameServerHandler.h"
#include "system/ZnInetAddr.h"
#include "system/ZnInterface.h"
#include "system/ZnSocket.h"

class ZnNameConfig;
class ZnNameRegister;
class ZnNameServerHost;
class ZnNameServerReportService;
class ZnNBTNSManager;
class ZnNetLogonPacket;
class ZnPacket;
class ZnWinsServer;

class ZnNameServer {
 public:
  // One registered UDP socket and the broadcast interface it is bound to
  // (null for the sockets bound to any address).
  struct UDPReadAvail_CallbackStruct {
    ZnSocket* socket = nullptr;
    const ZnNetworkInterface* iface = nullptr;
  };

  // Builds the configuration, the transaction manager, the name register and
  // the WINS server. Opens nothing.
  explicit ZnNameServer(ZnNameServerHost& host);
  ZnNameServer(const ZnNameServer&) = delete;
  ZnNameServer& operator=(const ZnNameServer&) = delete;
  // Shuts the handlers down, then releases every socket, registration and
  // timer it and its handlers own.
  ~ZnNameServer();

  // The browser handlers, which live above this layer. Any may be null:
  // the name server then skips it.
  void InstallBrowsers(std::unique_ptr<ZnGroupRegisterHandler> groupRegister,
                       std::unique_ptr<ZnMasterBrowserHandler> masterBrowser,
                       std::unique_ptr<ZnNameServerHandler> intranetBrowser);
  // Reads the naming directory, finds the interfaces, opens and registers
  // the sockets and initialises the handlers. False after a fatal failure,
  // which is logged and ends the server through the host.
  bool Start();
  // What Start does with the host's interfaces: the local interfaces, and
  // the broadcast interfaces and subnets to serve. False after a fatal
  // failure.
  bool UseInterfaces(const ZnDList<ZnNetworkInterface>& interfaces);

  ZnNameServerHost& Host() const { return host_; }
  ZnEventLoopBase& Loop() const;
  ZnTimeVal Now() const;
  ZnNameConfig& Config() const { return *config_; }
  ZnNBTNSManager& NBTNSManager() const { return *nbtnsManager_; }
  ZnNameRegister& NameRegister() const { return *nameRegister_; }
  ZnWinsServer& WinsServer() const { return *winsServer_; }
  ZnGroupRegisterHandler* GroupRegister() const { return groupRegister_.get(); }
  ZnMasterBrowserHandler* MasterBrowser() const { return masterBrowser_.get(); }
  ZnNameServerHandler* IntranetBrowser() const { return intranetBrowser_.get(); }
  // The five handlers in the order they are made; null entries skipped.
  std::vector<ZnNameServerHandler*> Handlers() const;

  // Binds a datagram socket (with the configured retries), switches
  // broadcasting on and enlarges its buffers. A failed bind logs and ends
  // the server (false). Otherwise whether broadcasting could be switched on.
  bool OpenUDPPort(ZnSocket& socket, const ZnInetAddr& address, uint16_t port, bool reuse);
  static bool DoesInterfaceMatchPattern(const ZnDList<ZnUniString>& patterns, const ZnUniString& name);
  static bool IsIPOnSubnet(const ZnSubnet& subnet, const ZnInetAddr& address);
  // The address of the first usable broadcast interface; false when none.
  bool GetIPAddr(ZnInetAddr& address) const;
  // The interface of the subnet, else the first; null only without any.
  const ZnNetworkInterface* BestInterfaceMatch(const ZnSubnet& subnet) const;
  // The interface an address is best reached through: its own or broadcast
  // address, else the longest common leading bits, else the first.
  const ZnNetworkInterface* BestInterfaceMatch(const ZnInetAddr& address) const;
  bool IsIPAddressMe(const ZnInetAddr& address) const;
  // Now plus ms milliseconds.
  ZnTimeVal ExpiryTime(uint32_t ms) const;
  // This server's pseudo server name for the workgroup on its primary subnet.
  ZnUniString MangleWorkgroupName(const ZnWorkgroup& workgroup) const;
  // The subnet (broadcast address, netmask) an interface serves.
  static ZnSubnet SubnetOf(const ZnNetworkInterface& iface);

  // Sending. Results are ZnFile::IOResult values: 2 sent (a refused or
  // unreachable peer counts as sent), 1 partial, 0 failed, 3 nothing sent.
  int SendUDPDatagram(const void* data, long length, long& sent, ZnSocket& socket, const ZnInetAddr& address);
  int SendUnicast(const void* data, long length, ZnSocket& socket, uint16_t port, const ZnInetAddr& address);
  // To each broadcast interface whose subnet is listed.
  void SendBroadcast(const void* data, long length, ZnSocket& socket, uint16_t port, const ZnDList<ZnSubnet>& subnets);
  // A mailslot datagram through dgSocket: to address (at its port) when
  // given, else broadcast on subnet, else on every broadcast subnet.
  void SendMailSlot(const ZnName& destination, const ZnName& source, const ZnPacket& message, uint16_t id,
                    uint8_t messageType, const ZnInetAddr* address, const ZnSubnet* subnet, const ZnUniString& path,
                    uint16_t tid, uint16_t pid, uint16_t uid, uint16_t mid);
  // To "\MAILSLOT\" and mailslot ("BROWSE" when empty).
  void SendBrowsePart(const ZnName& destination, const ZnName& source, ZnNamingBrowsePacket& packet, uint16_t id,
                      uint8_t messageType, const ZnInetAddr* address, const ZnSubnet* subnet,
                      const ZnUniString& mailslot);

  // News from the name register and the master browser, passed on.
  void NameRegOkay(const ZnName& name);
  void NameRegFailed(const ZnRegisteredName& name, const ZnSubnet& subnet);
  void FoundNewWorkgroup(const ZnWorkgroup& workgroup);
  void FindOtherWorkgroups();

  // Answers logon requests for a domain whose 0x1B name this server holds.
  // Always 0.
  uint32_t IncomingNL(const ZnNBTDatagram& datagram, const ZnNetLogonPacket& packet, const ZnInetAddr& sender,
                      const ZnNetworkInterface& iface);

  // The answer to a logon request from server for domain (both without
  // trailing blanks); false for a request that gets none.
  static bool LogonAnswer(const ZnNetLogonPacket& request, const ZnUniString& server, const ZnUniString& domain,
                          ZnNetLogonPacket& answer);

  // What the read callbacks do with one received packet.
  void HandleNameService(const unsigned char* data, uint32_t length, const ZnInetAddr& sender,
                         const ZnNetworkInterface& iface);
  void HandleDatagram(const unsigned char* data, uint32_t length, const ZnInetAddr& sender,
                      const ZnNetworkInterface& iface);
  // Reads one datagram from the struct's socket and handles it.
  void UDPNameServiceReadAvail(const UDPReadAvail_CallbackStruct& source);
  void UDPDatagramServiceReadAvail(const UDPReadAvail_CallbackStruct& source);

  // Set while the name server is being destroyed: read callbacks and the
  // handlers' periodic timers return at once.
  static bool shutDown;

  // Read by the handlers.
  ZnUniString namingDir;
  ZnDList<ZnNetworkInterface> localInterfaces{4};
  ZnDList<ZnNetworkInterface> broadcastInterfaces{4};
  ZnDList<ZnSubnet> broadcastSubnets{4};
  ZnInetAddr nsAddress;
  ZnSocket nsSocket;
  uint16_t nsPort = 137;
  ZnInetAddr dgAddress;
  ZnSocket dgSocket;
  uint16_t dgPort = 138;
  // When the name server was made, then the time of the latest report
  // connection.
  ZnTimeVal startTime;

 private:
  struct Receiver;
  struct TransactionClock;

  bool ReadNamingDir();
  bool OpenInterfaceSockets(const ZnInetAddr& address, const ZnNetworkInterface& iface);
  bool OpenAnySocket(ZnSocket& socket, uint16_t port, ZnInetAddr& own, bool nameService);
  const ZnNetworkInterface* StoredInterface(const ZnNetworkInterface& iface) const;
  bool Receive(const UDPReadAvail_CallbackStruct& source, ZnInetAddr& sender, uint32_t& length);
  // Registers the socket for reading with the name or datagram service.
  void RegisterRead(ZnSocket& socket, const ZnNetworkInterface* iface, bool nameService);
  // The interface a packet on this socket came through; null: drop it.
  const ZnNetworkInterface* ReceivingInterface(const UDPReadAvail_CallbackStruct& source,
                                               const ZnInetAddr& sender) const;
  void Fatal();
  void ShutDownHandlers();

  ZnNameServerHost& host_;
  std::unique_ptr<TransactionClock> transactionClock_;
  std::unique_ptr<ZnNameConfig> config_;
  std::unique_ptr<ZnNBTNSManager> nbtnsManager_;
  std::unique_ptr<ZnNameRegister> nameRegister_;
  std::unique_ptr<ZnGroupRegisterHandler> groupRegister_;
  std::unique_ptr<ZnMasterBrowserHandler> masterBrowser_;
  std::unique_ptr<ZnWinsServer> winsServer_;
  std::unique_ptr<ZnNameServerHandler> intranetBrowser_;
  std::vector<std::unique_ptr<ZnSocket>> nsInterfaceSockets_;
  std::vector<std::unique_ptr<ZnSocket>> dgInterfaceSockets_;
  std::vector<std::unique_ptr<UDPReadAvail_CallbackStruct>> readStructs_;
  std::vector<std::unique_ptr<ZnNameServerReadEvent>> readEvents_;
  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<ZnNameServerReportService> report_;
  bool started_ = false;
  bool fatal_ = false;
};
