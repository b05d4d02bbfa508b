/*
 * Lets a test run the dispatcher in one call: Request lays out a message, and Ask hands it to
 * ZnHXTB::Answer with a StubServices and splits the answer into a Reply. The stub's public fields
 * are set before asking, to steer the dispatcher, and some are read afterwards to see what it did,
 * such as taken, log and restartDelay. Words are little-endian throughout, and string offsets
 * count from the start of the reply's data, not of the whole reply.
 */
#pragma once
// A stand-in for the administration protocol's services, and helpers that
// build requests and take replies apart.

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZnCodesetConverter.h"
#include "foundation/ZnUniString.h"
#include "ipc/ZnIPCHXTBEngine.h"

namespace hxtb_fixture {

using Bytes = std::vector<unsigned char>;

inline std::string Text(const ZnUniString& s) {
  const ZnByteBuffer b = s.AsEncoding(ZnCodesetConverter::kUTF8, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

// LStat, Stat and ListDirectory are not overridden, so file commands use the base class and reach
// the real file system.
class StubServices : public ZnHXTB::Services {
 public:
  // Counts the identities alive through a reference into the stub, which therefore has to outlive
  // each Guard it hands out.
  class Guard : public Identity {
   public:
    explicit Guard(int& alive) : alive_(alive) { ++alive_; }
    ~Guard() override { --alive_; }

   private:
    int& alive_;
  };

  bool hasIdentity = true;
  int alive = 0;  // identities held right now
  // Only goes up, so it tells an identity that was given back from one never taken.
  int taken = 0;
  ZnHXTB::Caller caller{true, ZnUniString("alice"), ZnUniString("alice")};
  bool admin = false;
  // -1 means that no restart was asked for.
  int restartDelay = -1;
  int method = 1;
  std::vector<std::string> winusers;
  std::vector<std::string> log;  // password-file actions
  // Disk shares by upper-case name: path inside the share -> entries.
  std::string share = "DATA";
  // Returned for any path inside the share; the path is only noted in lastSharePath.
  std::vector<ZnHXTB::ShareEntry> shareEntries;
  std::string lastSharePath;
  // A value other than 0 is returned as the share's failure, but only after the name has matched.
  uint32_t shareResult = 0;
  std::vector<std::string> subst;
  std::vector<ZnNetworkInterface> interfaces;
  bool interfacesFail = false;
  std::string namingDirectory;
  // A fixed clock, so that seconds left can be compared exactly.
  uint32_t now = 1000000;

  ZnHXTB::Caller SessionCaller() override { return caller; }
  ZnUniString ClientName() override { return ZnUniString("CLIENT1"); }
  ZnUniString ClientAddress() override { return ZnUniString("10.0.0.2"); }
  std::unique_ptr<Identity> TakeIdentity() override {
    if (!hasIdentity) return nullptr;
    ++taken;
    return std::make_unique<Guard>(alive);
  }
  bool IsAdministrator(const ZnUniString&) override { return admin; }
  void Restart(uint32_t delay) override { restartDelay = static_cast<int>(delay); }
  int AuthMethod() override { return method; }
  // Fixed to "alice", whatever winusers holds.
  bool AuthfileMember(const ZnUniString& name) override { return Text(name) == "alice"; }
  bool AuthfileList(ZnDList<ZnUniString>& names) override {
    for (const std::string& n : winusers) names.Insert(ZnUniString(n.c_str()));
    return true;
  }
  bool AuthfileRemove(const ZnUniString& name) override {
    log.push_back("remove " + Text(name));
    return true;
  }
  bool AuthfileWrite(const ZnUniString& name, const unsigned char* first, const unsigned char* second,
                     bool forced) override {
    // Logs just the first byte of each half, enough to tell the two apart.
    log.push_back((forced ? "force " : "write ") + Text(name) + " " + std::to_string(first[0]) + " " +
                  std::to_string(second[0]));
    return true;
  }
  uint32_t ShareEntries(const ZnUniString& name, const ZnUniString& path, bool, uint32_t maximum,
                        std::vector<ZnHXTB::ShareEntry>& entries) override {
    // An unknown share returns before lastSharePath is written, so that field keeps its old value.
    if (!IsShare(name)) return ZnHXTB::kNoShare;
    lastSharePath = Text(path);
    if (shareResult != 0) return shareResult;
    for (const auto& e : shareEntries)
      if (entries.size() < maximum) entries.push_back(e);
    return 0;
  }
  uint32_t ShareUnixPath(const ZnUniString& name, const ZnUniString& path, ZnUniString& unixPath) override {
    if (!IsShare(name)) return ZnHXTB::kNoShare;
    lastSharePath = Text(path);
    if (shareResult != 0) return shareResult;
    // Backslashes are not turned round: "\docs" becomes "/srv/data/\docs".
    unixPath = ZnUniString("/srv/data/") + path;
    return 0;
  }
  ZnDList<ZnUniString> Substitutions() override {
    ZnDList<ZnUniString> out(10);
    for (const std::string& t : subst) out.Insert(ZnUniString(t.c_str()));
    return out;
  }
  bool Interfaces(std::vector<ZnNetworkInterface>& out) override {
    out = interfaces;
    return !interfacesFail;
  }
  ZnUniString NamingDirectory() override { return ZnUniString(namingDirectory.c_str()); }
  uint32_t Now() override { return now; }

 private:
  bool IsShare(const ZnUniString& name) const {
    std::string upper = Text(name);
    // Goes through unsigned char because toupper is undefined for negative values, which UTF-8
    // bytes can be where char is signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Only the asked name is raised, so share must itself be in upper case to match.
    return upper == share;
  }
};

inline void Put(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

inline uint32_t Get(const Bytes& b, size_t at) {
  // A word past the end reads as a marker rather than out of bounds, so the comparison in the test
  // fails instead.
  if (at + 4 > b.size()) return 0xDEADBEEF;
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

inline Bytes Request(uint32_t id, uint32_t command, const std::vector<uint32_t>& words, const std::string& data = "") {
  Bytes b;
  Put(b, id);
  Put(b, command);
  // The header counts bytes, not words: two words give 8. The data goes without a terminating NUL.
  Put(b, static_cast<uint32_t>(4 * words.size()));
  Put(b, static_cast<uint32_t>(data.size()));
  for (uint32_t w : words) Put(b, w);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// For an incomplete request only consumed has a meaning: the rest stays 0, and a result of 0 would
// look like success.
struct Reply {
  uint32_t consumed = 0;
  uint32_t id = 0, result = 0, paramlen = 0, datalen = 0;
  Bytes params, data;
  uint32_t Word(size_t at) const { return Get(data, at); }
  // The string whose offset sits in the slot at `at`.
  std::string String(size_t at) const {
    const uint32_t off = Word(at);
    if (off >= data.size()) return "<bad offset>";
    return std::string(reinterpret_cast<const char*>(data.data() + off));
  }
};

// Takes room before cap, while Answer takes them the other way round; a test that limits one must
// mind the order.
inline Reply Ask(ZnHXTB::Services& services, const Bytes& request, uint32_t room = 1u << 20, uint32_t cap = 1u << 20) {
  Bytes out;
  Reply r;
  r.consumed = ZnHXTB::Answer(request.data(), static_cast<uint32_t>(request.size()), cap, room, services, out);
  if (r.consumed == 0) return r;
  r.id = Get(out, 0);
  r.result = Get(out, 4);
  r.paramlen = Get(out, 8);
  r.datalen = Get(out, 12);
  // Widened before adding, so that large lengths cannot wrap to the true size. Only when the sizes
  // agree are the parts cut out, which keeps the iterators inside the buffer.
  if (out.size() == 16 + size_t{r.paramlen} + r.datalen) {
    r.params.assign(out.begin() + 16, out.begin() + 16 + r.paramlen);
    r.data.assign(out.begin() + 16 + r.paramlen, out.end());
  } else {
    r.result = 0xBAD;  // the header lied about the reply's size
  }
  return r;
}

}  // namespace hxtb_fixture
