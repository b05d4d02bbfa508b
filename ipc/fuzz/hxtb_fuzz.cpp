// The administration pipe's dispatcher on arbitrary bytes, with identity,
// session facts and the file system stood in for: it never reads past the
// input, consumes only what it was given, and every reply's header tells
// its true size.

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZnEndian.h"
#include "ipc/ZnIPCHXTBEngine.h"

namespace {

// Fixed answers that pass every caller as an accepted administrator with an identity, so the input
// bytes decide which command and branch run. No answer depends on an earlier call, and so a
// failing input repeats the same way.
class FuzzServices : public ZnHXTB::Services {
 public:
  ZnHXTB::Caller SessionCaller() override { return {true, ZnUniString("u"), ZnUniString("u")}; }
  ZnUniString ClientName() override { return ZnUniString("C"); }
  ZnUniString ClientAddress() override { return ZnUniString("127.0.0.1"); }
  std::unique_ptr<Identity> TakeIdentity() override { return std::make_unique<Identity>(); }
  bool IsAdministrator(const ZnUniString&) override { return true; }
  void Restart(uint32_t) override {}
  int AuthMethod() override { return 1; }
  bool AuthfileMember(const ZnUniString&) override { return false; }
  bool AuthfileList(ZnDList<ZnUniString>& names) override {
    names.Insert(ZnUniString("u"));
    return true;
  }
  // Removing and writing report failure, which takes the dispatcher down its path for a password
  // action that did not work.
  bool AuthfileRemove(const ZnUniString&) override { return false; }
  bool AuthfileWrite(const ZnUniString&, const unsigned char*, const unsigned char*, bool) override { return false; }
  int LStat(const std::string&, struct stat& st) override { return Fake(st); }
  int Stat(const std::string&, struct stat& st) override { return Fake(st); }
  uint32_t ShareEntries(const ZnUniString&, const ZnUniString&, bool, uint32_t maximum,
                        std::vector<ZnHXTB::ShareEntry>& entries) override {
    // Stops at three entries or at the caller's maximum, whichever comes first: a maximum of 2
    // gives two and 0 gives none.
    for (uint32_t i = 0; i < 3 && i < maximum; ++i)
      entries.push_back({0644, 0, 0, ZnUniString("A"), ZnUniString("a"), ZnUniString("a")});
    return 0;
  }
  uint32_t ShareUnixPath(const ZnUniString&, const ZnUniString& path, ZnUniString& unixPath) override {
    // The asked path comes back behind a fixed prefix, so the length of the reply's string varies
    // with it.
    unixPath = ZnUniString("/s") + path;
    return 0;
  }
  ZnDList<ZnUniString> Substitutions() override {
    ZnDList<ZnUniString> out(4);
    out.Insert(ZnUniString("%U"));
    out.Insert(ZnUniString("u"));
    // Names and values alternate in this list, so a third text leaves a name without a value and
    // tests the pairing on an odd count.
    out.Insert(ZnUniString("%odd"));
    return out;
  }
  bool Interfaces(std::vector<ZnNetworkInterface>& out) override {
    out.emplace_back(ZnUniString("lo"), ZnInetAddr(127, 0, 0, 1), ZnInetAddr(), ZnInetAddr(255, 0, 0, 0), 0);
    return true;
  }
  ZnUniString NamingDirectory() override { return ZnUniString(); }
  bool ListDirectory(const std::string&, std::vector<std::string>& names) override {
    names = {".", "..", "a", "b"};
    return true;
  }

 private:
  static int Fake(struct stat& st) {
    // Cleared first, so that the fields not set here are zero rather than leftover stack bytes.
    // Returning 0 makes every path exist as a regular file.
    st = {};
    st.st_mode = S_IFREG | 0644;
    return 0;
  }
};

uint32_t Get32(const std::vector<unsigned char>& b, size_t at) { return ZnLEReader(b).At<uint32_t>(at).value_or(0); }

}  // namespace

// Treats the input as a pipe's stream: each pass answers the request at the front and drops the
// bytes it consumed, until nothing is left or the rest is no whole request.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  std::vector<unsigned char> input(data, data + size);
  FuzzServices services;
  std::vector<unsigned char> reply;
  while (!input.empty()) {
    // A heap copy of exactly the remaining bytes, for the address sanitizer.
    const std::vector<unsigned char> copy(input);
    const uint32_t consumed =
        ZnHXTB::Answer(copy.data(), static_cast<uint32_t>(copy.size()), 4096, 8192, services, reply);
    // Zero means the request is not complete. No more bytes will come, and going on would loop
    // forever.
    if (consumed == 0) break;
    // Both tests come before the header is read and the input is erased: Get32 would turn a
    // missing word into 0, and erasing more than is there is undefined.
    if (consumed > copy.size() || reply.size() < 16) abort();
    // Summed in 64 bits, since lengths of 0xFFFFFFF0 and 0x10 would wrap to 0 in 32 bits and pass
    // for a bare 16-byte reply.
    if (16 + uint64_t{Get32(reply, 8)} + Get32(reply, 12) != reply.size()) abort();
    // A failed request may still carry parameters, such as a listing's count, but no data.
    if (Get32(reply, 4) != 0 && Get32(reply, 12) != 0) abort();
    input.erase(input.begin(), input.begin() + consumed);
  }
  return 0;
}
