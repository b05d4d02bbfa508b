#include "nfsgw/ZnSMBNFSControl.h"

#include "nfsgw/ZnSMBNFSEnum.h"

namespace {

class Cursor {
public:
  Cursor(const uint8_t* data, uint32_t length) : p_(data), left_(length) {}
  bool Word(uint32_t& out) {
    if (left_ < 4) return false;
    out = (uint32_t{p_[0]} << 24) | (uint32_t{p_[1]} << 16) | (uint32_t{p_[2]} << 8) | p_[3];
    Skip(4);
    return true;
  }
  bool Byte(uint8_t& out) {
    if (left_ < 1) return false;
    out = p_[0];
    Skip(1);
    return true;
  }
  // Characters up to a zero pair at an even offset; the pair is consumed.
  bool String(ZnUniString& out) {
    for (uint32_t i = 0; i + 1 < left_; i += 2) {
      if (p_[i] == 0 && p_[i + 1] == 0) {
        out = ZnUniString::CreateFrom(p_, i, kUTF16LE, 0);
        Skip(i + 2);
        return true;
      }
    }
    return false;
  }

private:
  void Skip(uint32_t n) {
    p_ += n;
    left_ -= n;
  }
  const uint8_t* p_;
  uint32_t left_;
};

void PutWord(ZnByteBuffer& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out.Append(b, 4);
}

void PutString(ZnByteBuffer& out, const ZnUniString& s) {
  out.Append(s.AsEncoding(kUTF16LE, 0));
  const uint8_t zero[2] = {0, 0};
  out.Append(zero, 2);
}

}  // namespace

bool ZnSMBNFSRequest::Read(const uint8_t* data, uint32_t length) {
  Cursor c(data, length);
  valid_ = c.Word(command) && c.String(user);
  if (valid_ && command == ZnSMBNFSEnum::CCFlushSession) valid_ = c.String(machine);
  if (valid_ && command == ZnSMBNFSEnum::CCSetConfig) valid_ = c.String(config);
  return valid_;
}

ZnByteBuffer ZnSMBNFSRequest::Pack() const {
  ZnByteBuffer out;
  PutWord(out, command);
  PutString(out, user);
  if (command == ZnSMBNFSEnum::CCFlushSession) PutString(out, machine);
  if (command == ZnSMBNFSEnum::CCSetConfig) PutString(out, config);
  return out;
}

uint32_t ZnSMBNFSRequest::HowBig() const { return Pack().Length(); }

bool ZnSMBNFSRequest::operator==(const ZnSMBNFSRequest& o) const {
  return command == o.command && user == o.user && machine == o.machine && config == o.config;
}

bool ZnSMBNFSResponse::Read(const uint8_t* data, uint32_t length) {
  Cursor c(data, length);
  sessions.clear();
  valid_ = c.Word(command);
  if (valid_ && command == ZnSMBNFSEnum::CCGetConfig) valid_ = c.String(config);
  if (valid_ && command == ZnSMBNFSEnum::CCListSessions) {
    valid_ = c.Word(sessionCount);
    // Each entry takes at least three bytes: never trust the count further.
    for (uint32_t i = 0; valid_ && i < sessionCount && i < length; ++i) {
      ZnSMBNFSSessionInfo info;
      valid_ = c.String(info.name) && c.Byte(info.active);
      if (valid_ && info.active != 0) {
        valid_ = c.Word(info.expires) && c.Word(info.nodeCount) && c.Word(info.readFiles) &&
                 c.Word(info.readWriteFiles) && c.Word(info.writeFiles);
      }
      if (valid_) sessions.push_back(info);
    }
    if (valid_ && sessions.size() != sessionCount) valid_ = false;
  }
  if (valid_) valid_ = c.String(error);
  return valid_;
}

ZnByteBuffer ZnSMBNFSResponse::Pack() const {
  ZnByteBuffer out;
  PutWord(out, command);
  if (command == ZnSMBNFSEnum::CCGetConfig) PutString(out, config);
  if (command == ZnSMBNFSEnum::CCListSessions) {
    PutWord(out, sessionCount);
    for (const ZnSMBNFSSessionInfo& info : sessions) {
      PutString(out, info.name);
      out.Append(&info.active, 1);
      if (info.active == 0) continue;
      PutWord(out, info.expires);
      PutWord(out, info.nodeCount);
      PutWord(out, info.readFiles);
      PutWord(out, info.readWriteFiles);
      PutWord(out, info.writeFiles);
    }
  }
  PutString(out, error);
  return out;
}

bool ZnSMBNFSResponse::operator==(const ZnSMBNFSResponse& o) const {
  return command == o.command && config == o.config && sessionCount == o.sessionCount && sessions == o.sessions &&
         error == o.error;
}
