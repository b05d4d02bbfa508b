// Requests built by an independent encoder (python3-impacket) decode to the
// fields it put in, and the replies built for them decode cleanly in tshark.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "config/ZnSMBConfig.h"
#include "smb/tests/smb_fixture.h"

namespace interop_test {

using Fields = std::map<std::string, std::string>;

// One encoded request and the values it should decode to, keyed by the same names the recording
// handlers use for what they receive.
struct Sample {
  Bytes message;
  Fields fields;
};

// Returns the directory part of the path this source was compiled under, so the Python script is
// found next to it. If that path is relative, the test must run from the directory it is relative
// to. Without any slash, rfind gives npos and the bare file name comes back.
std::string Here() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind('/'));
}

// Collects the command's standard output until it closes the pipe. The exit status is dropped, so
// a command that cannot start and one that prints nothing both give an empty string.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Turns digit pairs into bytes, so "ff53" gives 0xff, 0x53. An odd last digit is ignored, while a
// pair that does not start with a hex digit makes stoi throw.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Hex(const uint8_t* p, uint32_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint32_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Reads one sample per output line, in the form name|hex|key=value;key=value. Lines without two
// bars are skipped, so stray output does no harm, and no output at all yields an empty map, which
// SetUp turns into a skip.
std::map<std::string, Sample> Samples() {
  std::map<std::string, Sample> samples;
  std::istringstream lines(Shell("/usr/bin/python3 " + Here() + "/impacket_messages.py"));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t a = line.find('|');
    // When the first bar is missing, a + 1 wraps to 0 and this search fails too, so the check
    // below can cover both cases at once.
    const size_t b = line.find('|', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    Sample s;
    s.message = FromHex(line.substr(a + 1, b - a - 1));
    std::istringstream fields(line.substr(b + 1));
    std::string kv;
    while (std::getline(fields, kv, ';')) {
      // Splitting at the first equals sign lets a value contain further ones. A semicolon inside a
      // value would end it early.
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) s.fields[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    samples[line.substr(0, a)] = s;
  }
  return samples;
}

// Converts a string field to narrow text for comparison. The request is needed for the first
// conversion, and the explicit length keeps embedded zero bytes.
std::string Text(const ZnSMBRequest& r, const ZnSMBDataBuffer& f) {
  ZnByteBuffer b = f.AsUniString(r).AsEncoding(46, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

// Writes a reply block: word count, words, byte count, bytes.
void PutBlock(ZnSMBRequest& r, const Bytes& words, const Bytes& bytes, bool andx) {
  r.SetReplyMode();
  // For three words and 19 string bytes this is 1 + 6 + 2 + 19 = 28. The same total must be
  // allocated and later used to advance the cursor.
  const uint32_t size = uint32_t(1 + words.size() + 2 + bytes.size());
  // A failed assertion leaves only this helper; the calling handler still returns 1, with the test
  // already marked as failed.
  ASSERT_TRUE(r.Alloc(size));
  unsigned char* c = r.ReplyCursor();
  c[0] = uint8_t(words.size() / 2);
  std::copy(words.begin(), words.end(), c + 1);
  // The byte count goes out low byte first, directly after the words.
  c[1 + words.size()] = uint8_t(bytes.size());
  c[2 + words.size()] = uint8_t(bytes.size() >> 8);
  std::copy(bytes.begin(), bytes.end(), c + 3 + words.size());
  // Overwrites the first byte of the words just copied, so whatever an AndX caller put there is
  // only a placeholder. This has to follow the copy, and the block is completed only once the
  // cursor is past it.
  if (andx) r.ReplyWords()[0] = r.AndXCommand();
  r.AdvanceReplyCursor(size);
  if (andx) r.CompleteAndXBlock();
}

// Joins the strings with their terminating zeros kept, so "A:" and "QLN" become seven bytes.
Bytes Cat(std::initializer_list<const char*> strings) {
  Bytes out;
  for (const char* s : strings) out.insert(out.end(), s, s + std::strlen(s) + 1);
  return out;
}

// Stores each decoded argument as text under the encoder's key, then builds a small reply so that
// the same exchange also yields something for tshark to decode.
class RecordingSession : public FakeSession {
 public:
  Fields got;
  unsigned int smbnegprot(ZnSMBRequest& r, const SMB_StringArray<SMB_DataBuffer<2>, 2>& list) override {
    std::string joined;
    for (uint32_t i = 0; i < list.Count(); ++i) joined += (i ? "," : "") + Text(r, list[i]);
    got["dialects"] = joined;
    r.SetError(0);
    return 1;
  }
  unsigned int smbsesssetupx_nt_lm(ZnSMBRequest& r, SMB_UINT16 maxBuffer, SMB_UINT16 mpx, SMB_UINT16 vc, SMB_UINT32 key,
                                   SMB_UINT32 caps, const SMB_DataBuffer<6>& lm, const SMB_NT_UNICODE_PASSWORD& nt,
                                   const SMB_DataBuffer<0>& account, const SMB_DataBuffer<0>& domain,
                                   const SMB_DataBuffer<0>& os, const SMB_DataBuffer<0>& lanman) override {
    got["maxbuffer"] = std::to_string(maxBuffer);
    got["mpx"] = std::to_string(mpx);
    got["vc"] = std::to_string(vc);
    got["sessionkey"] = std::to_string(key);
    got["capabilities"] = std::to_string(caps);
    got["lm"] = Hex(lm.data, lm.length);
    got["nt"] = Hex(nt.data, nt.length);
    got["account"] = Text(r, account);
    got["domain"] = Text(r, domain);
    got["os"] = Text(r, os);
    got["lanman"] = Text(r, lanman);
    PutBlock(r, Words({0, 0, 0}), Cat({"Unix", "Qln", "WORKGROUP"}), true);
    return 1;
  }
  unsigned int smbtconx(ZnSMBRequest& r, SMB_ADDITIONAL, const SMB_DataBuffer<6>& password,
                        const SMB_DataBuffer<0>& path, const SMB_DataBuffer<8>& service) override {
    got["treepath"] = Text(r, path);
    got["service"] = Text(r, service);
    got["password"] = Hex(password.data, password.length);
    PutBlock(r, Words({0, 0, 1}), Cat({"A:", "QLN"}), true);
    return 1;
  }
  unsigned int smbecho(ZnSMBRequest& r, SMB_UINT16 count) override {
    got["count"] = std::to_string(count);
    // The echo data is the request's byte area.
    got["data"] = Hex(r.Bytes(), r.ByteCount());
    // Copies the request's bytes before the reply is built. One reply is written whatever count
    // was asked for, which fits the single reply Exchange expects.
    PutBlock(r, Words({1}), Bytes(r.Bytes(), r.Bytes() + r.ByteCount()), false);
    return 1;
  }
};

// Writes into the session's field map through a reference, so commands handled by session and tree
// in one exchange end up in one place.
class RecordingTree : public FakeTree {
 public:
  RecordingTree(FakeSession& s, Fields& got) : FakeTree(s), got_(got) {}
  unsigned int smbreadx(ZnSMBRequest& r, SMB_UINT16 fid, uint64_t offset, SMB_UINT16, SMB_UINT32, SMB_UINT16 maxCount,
                        SMB_UINT16) override {
    got_["fid"] = std::to_string(fid);
    got_["offset"] = std::to_string(offset);
    got_["maxcount"] = std::to_string(maxCount);
    // Five bytes of data right after the byte count: 32 + 1 + 24 + 2.
    PutBlock(r, Words({0, 0, 0xFFFF, 0, 0, 5, 59, 0, 0, 0, 0, 0}), {'h', 'e', 'l', 'l', 'o'}, true);
    return 1;
  }
  unsigned int smbclose(ZnSMBRequest& r, SMB_UINT16 fid, SMB_TIME_1970) override {
    // Has its own key because a read and a close can share one message, and "fid" would overwrite
    // the value the read recorded.
    got_["closefid"] = std::to_string(fid);
    r.SetError(0);
    return 1;
  }
  unsigned int smbwritex(ZnSMBRequest& r, SMB_UINT16 fid, uint64_t offset, SMB_UINT32, SMB_WRITE_MODE, SMB_UINT16,
                         const SMB_DataBuffer<6>& data) override {
    got_["fid"] = std::to_string(fid);
    got_["offset"] = std::to_string(offset);
    got_["data"] = Hex(data.data, data.length);
    PutBlock(r, Words({0xFF, 0, uint16_t(data.length), 0xFFFF, 0, 0}), {}, true);
    return 1;
  }
  unsigned int smbtrans2qpathinfo(ZnSMBRequest& r, const ZnTrans2Common& common, SMB_UINT16 level,
                                  const SMB_DataBuffer<0>& name) override {
    got_["level"] = std::to_string(level);
    got_["maxdata"] = std::to_string(common.maxDataCount);
    got_["name"] = Text(r, name);
    // The cast relies on the tree having been built over a FakeSession, as the constructor
    // demands.
    static_cast<FakeSession&>(Session()).ntStatusRequest = true;
    r.SetNTError(0x0034);  // object name not found
    return 1;
  }
  unsigned int smbtrans2findfirst(ZnSMBRequest& r, const ZnTrans2Common&, SMB_FILEATTRIBUTE attributes,
                                  SMB_UINT16 count, SMB_FINDFLAGS, SMB_UINT16 level,
                                  const SMB_DataBuffer<0>& name) override {
    got_["attributes"] = std::to_string(attributes);
    got_["count"] = std::to_string(count);
    got_["level"] = std::to_string(level);
    got_["pattern"] = Text(r, name);
    r.SetError(0x0201);  // no such file
    return 1;
  }
  unsigned int smbgetatr(ZnSMBRequest& r, const SMB_DataBuffer<4>&) override {
    r.SetError(0x0201);
    return 1;
  }

 private:
  Fields& got_;
};

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    samples = Samples();
    if (samples.empty()) GTEST_SKIP() << "python3-impacket is not available";
    session.tree = std::make_unique<RecordingTree>(session, session.got);
    // This flag is static and outlives the fixture, so TearDown puts it back to 0 for later tests.
    ZnSMBConfig::isencrypted = 1;
  }
  void TearDown() override { ZnSMBConfig::isencrypted = 0; }

  // Runs one sample through the engine and keeps request and reply.
  void Exchange(const std::string& name) {
    const Sample& s = samples.at(name);
    session.got.clear();
    session.sent.clear();
    auto m = std::make_unique<ZnNetBIOSMessage>();
    m->Assign(s.message.data(), uint32_t(s.message.size()));
    ASSERT_TRUE(request.AssignNewMessage(std::move(m))) << name;
    unsigned int result;
    while ((result = request.Process()) == ZnSMBRequest::kNextAndX) {
    }
    ASSERT_EQ(result, ZnSMBRequest::kDone) << name;
    // Only keys the encoder printed are compared. A key no handler recorded reads as an empty
    // string.
    for (const auto& [key, value] : s.fields) EXPECT_EQ(session.got[key], value) << name << " " << key;
    // Must hold before sent[0] is read below.
    ASSERT_EQ(session.sent.size(), 1u) << name;
    capture.push_back({true, s.message});
    capture.push_back({false, session.sent[0]});
  }

  std::map<std::string, Sample> samples;
  RecordingSession session;
  // Declared after session because it is constructed from it and must be destroyed first.
  ZnSMBRequest request{session};
  std::vector<std::pair<bool, Bytes>> capture;  // (from the client, SMB bytes)
};

TEST_F(InteropTest, RequestsDecodeToTheEncodedFieldsAndRepliesDecodeInTshark) {
  for (const char* name : {"negotiate", "sessionsetup", "treeconnect", "readclose", "write", "qpathinfo", "findfirst",
                           "echo", "queryinfo", "ioctl"}) {
    Exchange(name);
  }

  // Checked after the exchanges, so the field comparisons run even where the tools are missing.
  if (system("command -v tshark >/dev/null 2>&1 && command -v text2pcap >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tshark is not installed";
  }
  // A writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/qln-tshark-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string text = std::string(dir) + "/capture.txt";
  const std::string pcap = std::string(dir) + "/capture.pcap";
  {
    // The inner scope closes the stream, so the whole dump is on disk before text2pcap reads it.
    std::ofstream out(text);
    for (const auto& [fromClient, smb] : capture) {
      // NetBIOS session header: a zero type byte and a big-endian length, so 300 bytes give 00 00
      // 01 2c.
      Bytes frame = {0, uint8_t(smb.size() >> 16), uint8_t(smb.size() >> 8), uint8_t(smb.size())};
      frame.insert(frame.end(), smb.begin(), smb.end());
      out << (fromClient ? "I" : "O") << "\n";
      for (size_t i = 0; i < frame.size(); i += 16) {
        char offset[24];
        // Offsets restart at zero for each frame, which is how text2pcap recognises a new packet.
        std::snprintf(offset, sizeof offset, "%06zx", i);
        out << offset;
        for (size_t j = i; j < frame.size() && j < i + 16; ++j) {
          char byte[4];
          std::snprintf(byte, sizeof byte, " %02x", frame[j]);
          out << byte;
        }
        out << "\n";
      }
    }
  }
  ASSERT_EQ(system(("text2pcap -q -D -T 40000,139 " + text + " " + pcap).c_str()), 0);
  const std::string all = Shell("tshark -r " + pcap + " 2>/dev/null");
  const std::string bad =
      Shell("tshark -r " + pcap + " -Y '_ws.malformed || _ws.expert.severity >= 8388608' 2>/dev/null");
  // grep -c prints 0 when nothing matches, so stoi below still gets a number if tshark finds no
  // SMB.
  const std::string smbCount = Shell("tshark -r " + pcap + " -Y smb 2>/dev/null | grep -c SMB");
  std::system((std::string("rm -rf ") + dir).c_str());
  // Each completed exchange adds two frames, so ten samples should give 20 lines.
  EXPECT_EQ(std::stoi(smbCount), int(capture.size())) << all;
  EXPECT_EQ(bad.find("SMB"), std::string::npos) << bad << "\n" << all;
}

}  // namespace interop_test
