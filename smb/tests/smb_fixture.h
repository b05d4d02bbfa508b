/*
 * Lets tests feed byte-exact SMB messages to the request engine and see which handler it called,
 * with which decoded arguments. MessageBuilder makes the input; FakeSession supplies the settings
 * the engine asks for and stores sent replies; FakeTree stands for the one share, found by the
 * builder's TID. Handlers on both log a short string in their own calls list and build a minimal
 * reply, through AndXReply for commands that can be chained. A test sets the public fields first,
 * runs the request, then reads the records.
 */
#pragma once
// Test doubles of the session and of a share tree, and a small builder of
// SMB messages, shared by the request-engine tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZnEndian.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"
#include "smb/ZnSessionServices.h"

using Bytes = std::vector<uint8_t>;

// Builds one SMB message block by block.
class MessageBuilder {
 public:
  explicit MessageBuilder(uint8_t command, uint16_t flags2 = 0x0001) {
    // Bytes 0 to 11: signature, command, four status bytes, flags 0x18, then flags2 low byte
    // first, so 0xC801 is stored as 01 C8.
    bytes_ = {0xFF, 'S', 'M', 'B', command, 0, 0, 0, 0, 0x18, uint8_t(flags2), uint8_t(flags2 >> 8)};
    // Zero fill up to offset 24, where the four 16-bit ids begin; they bring the header to its
    // fixed 32 bytes.
    bytes_.resize(24, 0);
    Put16(tid);
    Put16(pid);
    Put16(uid);
    Put16(mid);
  }
  // FakeSession::ConnectionTree answers to this TID alone, and the UID below is the one its users
  // list starts with.
  static constexpr uint16_t tid = 7;
  static constexpr uint16_t pid = 0x1234;
  static constexpr uint16_t uid = 100;
  static constexpr uint16_t mid = 0x4321;

  // Appends a block: word count, the words, byte count, the bytes.
  MessageBuilder& Block(const Bytes& words, const Bytes& data) {
    // The words arrive as a byte image, so the count is half its size. The image must have an even
    // length and at most 255 words, since the count is one byte.
    bytes_.push_back(uint8_t(words.size() / 2));
    bytes_.insert(bytes_.end(), words.begin(), words.end());
    Put16(uint16_t(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // Adds bytes without any counts, for content that Block cannot express.
  MessageBuilder& Raw(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  uint32_t Size() const { return uint32_t(bytes_.size()); }
  // A mutable view, so a test can patch header or count bytes before calling Message.
  Bytes& Data() { return bytes_; }
  // Makes a new message on each call and leaves the builder as it was, so one builder can load a
  // request several times.
  std::unique_ptr<ZnNetBIOSMessage> Message() const {
    auto m = std::make_unique<ZnNetBIOSMessage>();
    m->Assign(bytes_.data(), uint32_t(bytes_.size()));
    return m;
  }

 private:
  void Put16(uint16_t v) { ZnAppend(bytes_, v); }
  Bytes bytes_;
};

// Little-endian word images.
inline Bytes Words(std::initializer_list<uint16_t> words) {
  Bytes out;
  // Low byte first: {0xFF00, 3} gives 00 FF 03 00.
  for (uint16_t w : words) ZnAppend(out, w);
  return out;
}

inline uint16_t Get16(const uint8_t* p) { return ZnLoad<uint16_t>(p); }

// Declared early because the session holds a pointer to the tree while the tree's constructor
// takes the session.
class FakeTree;

// The fields down to tree are settings the engine reads through the overrides; sent, calls and the
// later lists are records that grow until the test clears them.
class FakeSession : public ZnSessionServices {
 public:
  uint8_t securityMode = 1;
  SMB_DIALECTTYPE dialect = SMB_DialectNTLM012;
  bool unicode = false;
  bool ntStatusRequest = false;
  bool authServer = false;
  bool authServerEncrypts = false;
  std::vector<uint16_t> users{100};
  // Owned by the session and null until a test sets it; until then each TID, even the builder's,
  // finds no tree.
  std::unique_ptr<FakeTree> tree;  // under MessageBuilder::tid
  std::vector<Bytes> sent;
  std::vector<std::string> calls;
  // The UID each tree connect acted under.
  std::vector<uint16_t> tconxUids;
  ZnTimeZone zone{0};

  uint8_t SecurityMode() const override { return securityMode; }
  SMB_DIALECTTYPE Dialect() const override { return dialect; }
  bool Unicode() const override { return unicode; }
  unsigned int ClientEncoding() const override { return 30; }
  bool NTStatusRequested() const override { return ntStatusRequest; }
  // Drops the flag for good, so a test must set it again to mark another reply.
  void ClearNTStatusRequest() override { ntStatusRequest = false; }
  bool AuthServerChecksPasswords() const override { return authServer; }
  bool AuthServerEncryptsPasswords() const override { return authServerEncrypts; }
  uint16_t ClientMaxBuffer() const override { return 4356; }
  const ZnTimeZone& TimeZone() const override { return zone; }
  bool UnixExtensions() const override { return false; }
  bool IsUser(uint16_t uid) const override {
    for (uint16_t u : users) {
      if (u == uid) return true;
    }
    return false;
  }
  ZnConnectionTree* ConnectionTree(uint16_t tid) override;
  // Keeps a copy of the bytes; the message itself is freed when this call returns.
  void Send(std::unique_ptr<ZnNetBIOSMessage> m) override { sent.emplace_back(m->Data(), m->Data() + m->Size()); }
  ZnUniString ClientName() const override { return ZnUniString("CLIENT"); }

  // Session handlers record their call; the hooks below may build replies.
  std::function<unsigned int(ZnSMBRequest&)> onSessionSetup;
  std::vector<std::string> dialects;
  std::string account;
  // Account, domain, native OS and native LAN manager of the last NT setup.
  std::vector<std::string> names;
  Bytes ntPassword;

  unsigned int smbnegprot(ZnSMBRequest& r, const SMB_StringArray<SMB_DataBuffer<2>, 2>& list) override {
    calls.push_back("negprot");
    for (uint32_t i = 0; i < list.Count(); ++i) {
      // Copied by length, so the entry need not end in a zero byte.
      dialects.emplace_back(reinterpret_cast<const char*>(list[i].data), list[i].length);
    }
    r.SetError(0);
    return 1;
  }
  unsigned int smbsesssetupx_nt_lm(ZnSMBRequest& r, SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT32, SMB_UINT32,
                                   const SMB_DataBuffer<6>&, const SMB_NT_UNICODE_PASSWORD& nt,
                                   const SMB_DataBuffer<0>& acct, const SMB_DataBuffer<0>& domain,
                                   const SMB_DataBuffer<0>& os, const SMB_DataBuffer<0>& lanman) override {
    calls.push_back("sesssetupx_nt_lm");
    ntPassword.assign(nt.data, nt.data + nt.length);
    // Cleared first so the list holds four names of one setup; account below relies on the account
    // field being first.
    names.clear();
    for (const SMB_DataBuffer<0>* field : {&acct, &domain, &os, &lanman}) {
      // The request is passed in because how the field's bytes are read as text depends on the
      // message it came from.
      ZnByteBuffer text = field->AsUniString(r).AsEncoding(46, 0);
      names.emplace_back(reinterpret_cast<const char*>(text.Data()), text.Length());
    }
    account = names[0];
    return onSessionSetup ? onSessionSetup(r) : AndXReply(r, 3);
  }
  unsigned int smbsesssetupx(ZnSMBRequest& r, SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT32, const SMB_DataBuffer<6>&,
                             const SMB_DataBuffer<0>&, const SMB_DataBuffer<0>&, const SMB_DataBuffer<0>&,
                             const SMB_DataBuffer<0>&) override {
    // Leaves names, account and ntPassword alone, so these still describe the last NT setup.
    calls.push_back("sesssetupx");
    return onSessionSetup ? onSessionSetup(r) : AndXReply(r, 3);
  }
  unsigned int smbuloggoffx(ZnSMBRequest& r) override {
    calls.push_back("uloggoffx");
    return AndXReply(r, 2);
  }
  unsigned int smbtcon(ZnSMBRequest& r, const SMB_DataBuffer<4>&, const SMB_DataBuffer<4>&,
                       const SMB_DataBuffer<7>&) override {
    calls.push_back("tcon");
    r.SetError(0);
    return 1;
  }
  unsigned int smbtconx(ZnSMBRequest& r, SMB_ADDITIONAL, const SMB_DataBuffer<6>&, const SMB_DataBuffer<0>&,
                        const SMB_DataBuffer<8>&) override {
    calls.push_back("tconx");
    // Taken while the handler runs, so a chained connect shows the UID in force at that point, not
    // just the one in the header.
    tconxUids.push_back(r.Uid());
    return AndXReply(r, 2);
  }
  unsigned int smbtdis(ZnSMBRequest& r) override {
    calls.push_back("tdis");
    r.SetError(0);
    return 1;
  }
  unsigned int smbexit(ZnSMBRequest& r) override {
    calls.push_back("exit");
    r.SetError(0);
    return 1;
  }
  unsigned int smbecho(ZnSMBRequest& r, SMB_UINT16 count) override {
    // The count is logged, for example "echo 3", but does not change the reply: one block is built
    // whatever its value.
    calls.push_back("echo " + std::to_string(count));
    r.SetReplyMode();
    // Five bytes: word count 1, the word 1 stored low byte first, and a zero byte count.
    r.Alloc(5);
    unsigned char* c = r.ReplyCursor();
    c[0] = 1;
    c[1] = 1;
    c[2] = 0;
    c[3] = 0;
    c[4] = 0;
    r.AdvanceReplyCursor(5);
    return 1;
  }

  // An AndX reply block of n words (the link, then zeros) and no bytes.
  static unsigned int AndXReply(ZnSMBRequest& r, uint8_t words) {
    r.SetReplyMode();
    // One count byte, two bytes a word and the two-byte byte count: 3 words take 9 bytes, 12 words
    // take 27. At least 2 words are needed, because the AndX link fills four bytes.
    const uint32_t size = 1 + 2u * words + 2;
    if (!r.Alloc(size)) return 1;
    // Fetched after Alloc, which may have to make or enlarge the buffer.
    unsigned char* c = r.ReplyCursor();
    c[0] = words;
    // The first word byte names the next command of the chain, taken from the request's own link.
    r.ReplyWords()[0] = r.AndXCommand();
    r.AdvanceReplyCursor(size);
    // Called after the cursor has passed the block, when its full extent is known.
    r.CompleteAndXBlock();
    return 1;
  }
};

// Holds no files: opens are refused and no directory is supplied. Its handlers record decoded
// arguments, so it tests decoding and dispatch rather than file access.
class FakeTree : public ZnConnectionTree {
 public:
  explicit FakeTree(FakeSession& session)
      : ZnConnectionTree(session, MessageBuilder::tid, ZnUniString("\\\\SERVER\\SHARE"), ZnUniString("Share"),
                         ZnCString("/tmp"), UnixTree) {}

  std::vector<std::string> calls;
  uint64_t readOffset = 0;
  uint64_t writeOffset = 0;
  uint64_t rawOffset = 0;
  Bytes writeData;
  bool failRead = false;
  // Returned by smbreadx after a successful reply, to show the engine a different handler outcome;
  // the other handlers ignore it.
  unsigned int handlerResult = 1;
  uint32_t startProcessing = 0;
  // The UID of each user-context check, which stays the base class's.
  std::vector<uint16_t> contextUids;

  void PopulateUser(unsigned short, const ZnSMBUser&) override {}
  void RemoveUser(unsigned short) override {}
  void StartProcessing() override { ++startProcessing; }
  uint32_t SetUserContext(ZnSMBRequest& r) override {
    // Logged before the base class does the real check, so a refused user is recorded too.
    contextUids.push_back(r.Uid());
    return ZnConnectionTree::SetUserContext(r);
  }
  uint32_t FileAllocate(ZnSMBRequest&, ZnUniString, const SMB_FILEMODE&, const SMB_ACCESSMASK&, const SMB_OPENFUNCTION&,
                        ZnSMBFile*&, bool&) override {
    return ZnSMBErr::ERRDOS_ERRnoaccess;
  }
  uint32_t FileOpen(ZnSMBRequest&, ZnSMBFile*) override { return ZnSMBErr::ERRDOS_ERRnoaccess; }
  ZnDirectory* AllocDir() override { return nullptr; }

  unsigned int smbreadx(ZnSMBRequest& r, SMB_UINT16, uint64_t offset, SMB_UINT16, SMB_UINT32, SMB_UINT16,
                        SMB_UINT16) override {
    calls.push_back("readx");
    readOffset = offset;
    // The failing path sends an error instead of an AndX block and returns 1, ignoring
    // handlerResult.
    if (failRead) {
      r.SetError(0x0601);
      return 1;
    }
    FakeSession::AndXReply(r, 12);
    return handlerResult;
  }
  unsigned int smbwritex(ZnSMBRequest& r, SMB_UINT16, uint64_t offset, SMB_UINT32, SMB_WRITE_MODE, SMB_UINT16,
                         const SMB_DataBuffer<6>& data) override {
    calls.push_back("writex");
    writeOffset = offset;
    // Copied because the argument is just a pointer and a length into memory this tree does not
    // own.
    writeData.assign(data.data, data.data + data.length);
    FakeSession::AndXReply(r, 6);
    return 1;
  }
  unsigned int smbreadbraw(ZnSMBRequest& r, SMB_UINT16, uint64_t offset, SMB_UINT16, SMB_UINT16,
                           SMB_UINT32) override {
    calls.push_back("readbraw");
    // Shared with smbwritebraw, so it holds the offset of whichever raw call came last.
    rawOffset = offset;
    r.SetError(0);
    return 1;
  }
  unsigned int smbwritebraw(ZnSMBRequest& r, SMB_UINT16, SMB_UINT16, uint64_t offset, SMB_UINT32, SMB_WRITE_MODE,
                            const SMB_DataBuffer<6>&) override {
    calls.push_back("writebraw");
    rawOffset = offset;
    r.SetError(0);
    return 1;
  }
  unsigned int smbclose(ZnSMBRequest& r, SMB_UINT16, SMB_TIME_1970) override {
    calls.push_back("close");
    r.SetError(0);
    return 1;
  }
  unsigned int smbtrans2qpathinfo(ZnSMBRequest& r, const ZnTrans2Common& common, SMB_UINT16 level,
                                  const SMB_DataBuffer<0>& name) override {
    ZnByteBuffer n = name.AsUniString(r).AsEncoding(46, 0);
    // Level, maximum data count and name in that order: level 1, count 40 and name A give
    // "qpathinfo 1 40 A".
    calls.push_back("qpathinfo " + std::to_string(level) + " " + std::to_string(common.maxDataCount) + " " +
                    std::string(reinterpret_cast<const char*>(n.Data()), n.Length()));
    r.SetError(0);
    return 1;
  }
  unsigned int smbtrans(ZnSMBRequest& r, SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT16, SMB_UINT8, SMB_UINT16,
                        SMB_UINT32, const SMB_WORDLIST& setup, const SMB_DataBuffer<0>& name,
                        const SMB_DataBuffer<6>& params, const SMB_DataBuffer<6>& data) override {
    ZnByteBuffer n = name.AsUniString(r).AsEncoding(46, 0);
    // Records sizes, not contents: two setup words, name N, four parameter bytes and no data give
    // "trans setup=2 name=N params=4 data=0".
    calls.push_back("trans setup=" + std::to_string(setup.Count()) +
                    " name=" + std::string(reinterpret_cast<const char*>(n.Data()), n.Length()) +
                    " params=" + std::to_string(params.length) + " data=" + std::to_string(data.length));
    r.SetError(0);
    return 1;
  }
};

// Defined after FakeTree because turning its pointer into a ZnConnectionTree pointer needs the
// complete class.
inline ZnConnectionTree* FakeSession::ConnectionTree(uint16_t tid) {
  return tid == MessageBuilder::tid ? tree.get() : nullptr;
}
