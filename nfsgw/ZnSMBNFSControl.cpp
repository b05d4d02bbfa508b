/*
 * Converts control requests and responses to and from their byte images. Parts, SessionParts and
 * ResponseParts list the fields in wire order as templates over Reader or Writer, so reading and
 * packing follow one layout. Each list is a chain of && that stops at the first missing part, and
 * its conditions test fields handled earlier in the chain, so a command or flag must come before
 * what depends on it.
 */
#include "nfsgw/ZnSMBNFSControl.h"

#include "foundation/ZnEndian.h"
#include "nfsgw/ZnSMBNFSEnum.h"

namespace {

// The two walks over a message's declaration: each part is named once, in
// Parts below, and read off or written into the image by these.
class Reader {
 public:
  Reader(const uint8_t* data, uint32_t length) : r_(data, length) {}

  bool Word(uint32_t& out) { return r_.Read(out); }
  bool Byte(uint8_t& out) { return r_.Read(out); }
  // Characters up to a zero pair at an even offset; the pair is consumed.
  bool String(ZnUniString& out) {
    const uint8_t* p = r_.Here();
    const size_t left = r_.Remaining();
    // Stepping by whole characters keeps the bytes 41 00 00 01, two characters, from ending at the
    // zero pair at offset 1. An odd last byte is never paired with one past the end.
    for (size_t i = 0; i + 1 < left; i += 2) {
      if (p[i] == 0 && p[i + 1] == 0) {
        out = ZnUniString::CreateFrom(p, static_cast<uint32_t>(i), kUTF16LE, 0);
        return r_.Skip(i + 2);
      }
    }
    return false;
  }
  // The entries a count announces; each takes at least three bytes, so the
  // count is never trusted beyond the message's length.
  template <class T, class F>
  bool List(uint32_t count, std::vector<T>& list, F part) {
    list.clear();
    for (uint32_t i = 0; i < count && i < r_.Size(); ++i) {
      T entry;
      if (!part(entry)) return false;
      list.push_back(entry);
    }
    // Differs only when the length bound ended the loop before the count was reached; a count of 0
    // gives an empty list and succeeds.
    return list.size() == count;
  }

 private:
  ZnBEReader r_;
};

// Its methods return true so that the && chains run to their end.
class Writer {
 public:
  bool Word(uint32_t v) {
    ZnAppend<ZnByteOrder::network>(out, v);
    return true;
  }
  bool Byte(uint8_t v) {
    out.Append(v);
    return true;
  }
  bool String(const ZnUniString& s) {
    out.Append(s.AsEncoding(kUTF16LE, 0));
    const uint8_t zero[2] = {0, 0};
    out.Append(zero, 2);
    return true;
  }
  // The count is ignored here because it was written as a word of its own. The caller must keep
  // sessionCount equal to sessions.size(): with a count of 2 and three sessions, a reader would
  // take the third session's bytes for the error text.
  template <class T, class F>
  bool List(uint32_t, const std::vector<T>& list, F part) {
    for (const T& entry : list) part(entry);
    return true;
  }

  ZnByteBuffer out;
};

template <class Io, class Request>
bool Parts(Io& io, Request& r) {
  return io.Word(r.command) && io.String(r.user) &&
         (r.command != ZnSMBNFSEnum::CCFlushSession || io.String(r.machine)) &&
         (r.command != ZnSMBNFSEnum::CCSetConfig || io.String(r.config));
}

// The shortest entry is an empty name's zero pair and an active byte of 0, the three bytes that
// List counts on.
template <class Io, class Info>
bool SessionParts(Io& io, Info& s) {
  return io.String(s.name) && io.Byte(s.active) &&
         (s.active == 0 || (io.Word(s.expires) && io.Word(s.nodeCount) && io.Word(s.readFiles) &&
                            io.Word(s.readWriteFiles) && io.Word(s.writeFiles)));
}

template <class Io, class Response>
bool ResponseParts(Io& io, Response& r) {
  auto session = [&io](auto& s) { return SessionParts(io, s); };
  return io.Word(r.command) && (r.command != ZnSMBNFSEnum::CCGetConfig || io.String(r.config)) &&
         (r.command != ZnSMBNFSEnum::CCListSessions ||
          (io.Word(r.sessionCount) && io.List(r.sessionCount, r.sessions, session))) &&
         io.String(r.error);
}

}  // namespace

bool ZnSMBNFSRequest::Read(const uint8_t* data, uint32_t length) {
  Reader in(data, length);
  // After a failure the parts ahead of the missing one are already replaced, so valid_ must be
  // checked before the fields are used.
  valid_ = Parts(in, *this);
  return valid_;
}

ZnByteBuffer ZnSMBNFSRequest::Pack() const {
  Writer w;
  Parts(w, *this);
  return w.out;
}

uint32_t ZnSMBNFSRequest::HowBig() const { return Pack().Length(); }

bool ZnSMBNFSRequest::operator==(const ZnSMBNFSRequest& o) const {
  return command == o.command && user == o.user && machine == o.machine && config == o.config;
}

bool ZnSMBNFSResponse::Read(const uint8_t* data, uint32_t length) {
  Reader in(data, length);
  // List clears the sessions only for CCListSessions; without this a reused response would keep
  // those of an earlier message.
  sessions.clear();
  valid_ = ResponseParts(in, *this);
  return valid_;
}

ZnByteBuffer ZnSMBNFSResponse::Pack() const {
  Writer w;
  ResponseParts(w, *this);
  return w.out;
}

bool ZnSMBNFSResponse::operator==(const ZnSMBNFSResponse& o) const {
  return command == o.command && config == o.config && sessionCount == o.sessionCount && sessions == o.sessions &&
         error == o.error;
}
