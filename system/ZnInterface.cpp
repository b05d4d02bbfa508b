/*
 * Asks the kernel for the host's IPv4 interfaces through a series of ioctl calls and caches the
 * answer in a list shared by the process. ZnGetNetworkInterfaces chooses between the cached list
 * and a new Query, which first fetches the interface names and then the details of each by name.
 * Failures are recorded in one shared error object through Fail, with errno saved before the
 * message is built.
 */
#include "system/ZnInterface.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "foundation/ZnSysEncoding.h"
#include "foundation/ZnOStream.h"
#include "system/ZnFile.h"

namespace {

// On 64-bit Linux, where an ifreq takes 40 bytes, this holds 409 entries.
constexpr int kConfBytes = 16384;

ZnDList<ZnNetworkInterface>* sharedList = nullptr;
ZnUnixError* sharedError = nullptr;

ZnUnixError& SharedError() {
  if (sharedError == nullptr) sharedError = new ZnUnixError();
  return *sharedError;
}

// Records a failure with the errno of the failed call.
void Fail(const char* call, const ZnUniString& args, int saved) {
  errno = saved;
  SharedError().Set(call, args);
}

void FailRequest(int fd, const char* request, unsigned long code) {
  // Taken first, because building the text below may change errno.
  int saved = errno;
  ZnOSStream s;
  s << fd << ZnUniString(",") << ZnUniString(request) << ZnUniString("(") << code << ZnUniString("),struct ifreq*");
  Fail("ioctl", s, saved);
}

// Also serves for the broadcast address and the netmask: in an ifreq they share one union with the
// address, so the same bytes hold whichever the last ioctl returned.
ZnInetAddr AddressOf(const ifreq& request) {
  sockaddr_in in;
  std::memcpy(&in, &request.ifr_addr, sizeof(in));
  ZnInetAddr address(&in);
  address.Port(0);
  return address;
}

bool Query(ZnDList<ZnNetworkInterface>& list) {
  ZnFile owner;
  // The socket sends nothing; it is there to give the ioctl calls a descriptor.
  owner.SetFileDescriptor(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), true);
  const int fd = owner.FileDescriptor();
  if (fd < 0) {
    int saved = errno;
    ZnOSStream s;
    s << ZnUniString("AF_INET(") << AF_INET << ZnUniString("),SOCK_DGRAM(") << SOCK_DGRAM << ZnUniString("),0");
    Fail("socket", s, saved);
    return false;
  }
  alignas(ifreq) unsigned char buffer[kConfBytes] = {};
  ifconf conf{};
  conf.ifc_len = kConfBytes;
  conf.ifc_buf = reinterpret_cast<char*>(buffer);
  if (ioctl(fd, SIOCGIFCONF, &conf) != 0) {
    int saved = errno;
    ZnOSStream s;
    s << fd << ZnUniString(",SIOCGIFCONF(") << static_cast<unsigned long>(SIOCGIFCONF)
      << ZnUniString("), struct ifconf*{len=") << kConfBytes << ZnUniString("}");
    Fail("ioctl", s, saved);
    return false;
  }
  // The kernel's length is trusted no further than the buffer.
  size_t used = conf.ifc_len < 0 ? 0 : static_cast<size_t>(conf.ifc_len);
  if (used > sizeof(buffer)) used = sizeof(buffer);
  size_t count = used / sizeof(ifreq);
  for (size_t i = 0; i < count; ++i) {
    ifreq request;
    std::memcpy(&request, buffer + i * sizeof(ifreq), sizeof(ifreq));
    size_t nameLength = strnlen(request.ifr_name, IFNAMSIZ);
    ZnUniString name = ZnUniString::CreateFrom(request.ifr_name, static_cast<unsigned int>(nameLength),
                                               ZnSysEncoding::interfacename, 0);
    // An interface whose address cannot be read is left out.
    if (ioctl(fd, SIOCGIFADDR, &request) != 0) continue;
    // Copied out before the next ioctl, whose flags overwrite the same union. The name lies
    // outside the union and keeps selecting the interface for the calls that follow.
    ZnInetAddr address = AddressOf(request);
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
      FailRequest(fd, "SIOCGIFFLAGS", SIOCGIFFLAGS);
      return false;
    }
    // The kernel's field is 16 bits wide and is sign-extended, so a set bit 0x8000 makes the
    // result negative. Tests of the low flag bits are unaffected.
    int32_t flags = static_cast<int16_t>(request.ifr_flags);
    ZnInetAddr broadcast;
    ZnInetAddr netmask;
    if ((flags & IFF_BROADCAST) != 0) {
      if (ioctl(fd, SIOCGIFBRDADDR, &request) != 0) {
        FailRequest(fd, "SIOCGIFBRDADDR", SIOCGIFBRDADDR);
        return false;
      }
      broadcast = AddressOf(request);
      if (ioctl(fd, SIOCGIFNETMASK, &request) != 0) {
        FailRequest(fd, "SIOCGIFNETMASK", SIOCGIFNETMASK);
        return false;
      }
      netmask = AddressOf(request);
    }
    // Several addresses of one interface: the first wins.
    bool known = false;
    // Compares with the entries gathered so far in this query, by name.
    ZnDListIterator<ZnNetworkInterface> it(list);
    while (!known && it++) known = it.Current()->Name() == name;
    if (!known) list.Insert(ZnNetworkInterface(name, address, broadcast, netmask, flags));
  }
  return true;
}

}  // namespace

// This and the tests below read the flags as they were at the last query, not the live state of
// the interface.
bool ZnNetworkInterface::IsUp() const { return (flags_ & IFF_UP) != 0; }
bool ZnNetworkInterface::IsBroadcastValid() const { return (flags_ & IFF_BROADCAST) != 0; }
bool ZnNetworkInterface::IsLoopback() const { return (flags_ & IFF_LOOPBACK) != 0; }
bool ZnNetworkInterface::IsRunning() const { return (flags_ & IFF_RUNNING) != 0; }
bool ZnNetworkInterface::IsPointToPoint() const { return (flags_ & IFF_POINTOPOINT) != 0; }

bool ZnGetNetworkInterfaces(bool refresh, ZnDList<ZnNetworkInterface>*& list) {
  list = nullptr;
  // An empty list does not count as cached, so a host that reported no interfaces is asked again
  // at the next call.
  if (!refresh && sharedList != nullptr && !sharedList->Empty()) {
    list = sharedList;
    return true;
  }
  if (sharedList == nullptr) sharedList = new ZnDList<ZnNetworkInterface>(10);
  // The list object is reused, so a pointer to it handed out earlier stays valid while its entries
  // are replaced.
  sharedList->Flush();
  if (!Query(*sharedList)) return false;
  list = sharedList;
  return true;
}

// A later success does not clear the error, so it tells something about a call only when that call
// gave false.
const ZnUnixError& ZnGetNetworkInterfacesError() { return SharedError(); }
