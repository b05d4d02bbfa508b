// The gateway's intake and state machine over arbitrary datagrams: each
// input is a run of calls, [length (2 bytes)][source (1 byte)][datagram],
// fed to a fresh server whose tree has two users. Every reply must be a
// whole RPC reply to the source of its call.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "nfsgw/ZnSMBNFSConfig.h"
#include "nfsgw/ZnSMBNFSServer.h"

namespace {

class Sink : public ZnSMBNFSServer {
 public:
  explicit Sink(const ZnSMBNFSServerConfig& config) : ZnSMBNFSServer(nullptr, nullptr, config) {}
  ZnInetAddr expected;

 protected:
  void SendDatagram(const unsigned char* data, uint32_t length, const ZnInetAddr& destination) override {
    if (data == nullptr || length < 20 || length > 9000) abort();
    if (!destination.IsAddressEqual(expected) || destination.GetPort() != expected.GetPort()) abort();
    ZnSMBNFSServer::SendDatagram(data, length, destination);
  }
};

// Profiles for two users mapped to root's account; without them (not run as
// root) the tree stays at its root, which still exercises the intake.
void LoadProfiles() {
  char pattern[] = "/tmp/qlnfuzzXXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  const std::string dir = pattern;
  std::ofstream(dir + "/gw.prf") << "[nfsserver/shares/smb/*/unixname={(root)}]\n"
                                    "[nfsserver/shares/smb/alice/machinenames={(*)}]\n"
                                    "[nfsserver/shares/smb/bob/machinenames={(pc1)(*)}]\n";
  std::ofstream(dir + "/user.prf") << "";
  (void)ZnSMBNFSConfig::Initialise(ZnUniString((dir + "/gw.prf").c_str()), ZnUniString((dir + "/user.prf").c_str()),
                                   ZnUniString());
  // Loaded: the files are not read again (a failed re-read keeps them).
  unlink((dir + "/gw.prf").c_str());
  unlink((dir + "/user.prf").c_str());
  rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = (LoadProfiles(), true);
  (void)loaded;
  ZnSMBNFSServerConfig config;
  config.addresses.Insert(ZnUniString("_"));
  config.paranoidupdate = true;
  Sink server(config);
  size_t at = 0;
  while (at + 3 <= size) {
    const size_t length = (size_t{data[at]} << 8) | data[at + 1];
    const uint8_t source = data[at + 2];
    at += 3;
    const size_t n = length < size - at ? length : size - at;
    ZnInetAddr from;
    from.FromString(ZnUniString((source & 1) ? "127.0.0.2" : "127.0.0.1"), false);
    from.Port((source & 2) ? 2049u : 700u + (source >> 2));
    server.expected = from;
    server.ProcessDatagram(data + at, static_cast<uint32_t>(n), from);
    at += n;
  }
  return 0;
}
