#pragma once
// Hands a connection and its session from the engine that held it to an
// engine forked ahead: the connection's socket and a memory file with the
// state travel over a Unix socket, so that nothing is copied from the
// holding engine and nothing of the session stays in it.
//
// An engine forked ahead offers itself by posting one end of a fresh
// socket pair on the ready channel the session manager made; a holding
// engine takes an offer and sends on it. An offer whose taker dies is seen
// closed by the engine that made it, which offers itself again.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnEndian.h"
#include "foundation/ZnUniString.h"

namespace ZnEngineHandOff {

// The state, written field by field in a fixed order, integers
// little-endian.
class Writer {
 public:
  void U8(uint8_t v) { bytes.push_back(v); }
  void U16(uint16_t v) { ZnAppend(bytes, v); }
  void U32(uint32_t v) { ZnAppend(bytes, v); }
  void U64(uint64_t v) { ZnAppend(bytes, v); }
  // A run behind its length.
  void Bytes(const void* data, size_t length);
  void Buffer(const ZnByteBuffer& buffer) { Bytes(buffer.Data(), buffer.Length()); }
  void String(const ZnUniString& text);
  const std::vector<uint8_t>& Data() const { return bytes; }

 private:
  std::vector<uint8_t> bytes;
};

// Reads what a Writer wrote; any read past the end fails the reader, and
// every later read gives zeros.
class Reader {
 public:
  Reader(const uint8_t* data, size_t length) : in(data, length) {}
  uint8_t U8() { return Read<uint8_t>(); }
  uint16_t U16() { return Read<uint16_t>(); }
  uint32_t U32() { return Read<uint32_t>(); }
  uint64_t U64() { return Read<uint64_t>(); }
  // A length-prefixed run, checked against what remains.
  bool Bytes(std::vector<uint8_t>& out);
  ZnByteBuffer Buffer();
  ZnUniString String();
  bool Ok() const { return ok; }
  bool AtEnd() const { return !ok || in.Remaining() == 0; }

 private:
  template <class T>
  T Read() {
    T v = 0;
    if (ok && !in.Read(v)) ok = false;
    return v;
  }
  // The run behind a length, in place; false, failing the reader, when it
  // is not all there.
  bool Run(const unsigned char*& data, size_t& length);

  ZnLEReader in;
  bool ok = true;
};

// The most state one hand-off carries: far above a session's bounded
// trees, staged request and unsent replies.
constexpr size_t kMaxState = 64u << 20;

// Engine forked ahead: posts an offer on the ready channel; its own end,
// or -1 with errno set.
int Offer(int readyChannel);
// Holding engine: takes one offer; -1 when none waits.
int TakeOffer(int readyChannel);
// Holding engine: sends the connection and the state on a taken offer;
// false when the engine that offered it is gone.
bool Send(int offer, int connection, const std::vector<uint8_t>& state);
// Engine forked ahead, its offer readable: kTaken with the connection and
// the state; kWithdrawn when the taker let the offer go without sending
// (it ended, or its connection did); kNotYet when nothing came yet.
enum Received { kTaken, kWithdrawn, kNotYet };
Received Receive(int own, int& connection, std::vector<uint8_t>& state);

}  // namespace ZnEngineHandOff
