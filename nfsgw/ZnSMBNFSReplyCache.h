#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <vector>

#include "foundation/ZnTimeVal.h"
#include "system/ZnInetAddr.h"

// Calls seen lately, by source address and port, xid and procedure: a
// repeat of one in progress is dropped, of a finished one answered with the
// reply sent before. Bounded; entries expire.
class ZnSMBNFSReplyCache {
 public:
  enum Verdict { kNew, kInProgress, kReplay };
  static constexpr size_t kCapacity = 1024;
  static constexpr uint32_t kLifetime = 120;  // seconds

  // A new call is entered as in progress.
  Verdict Check(const ZnInetAddr& source, uint32_t xid, uint32_t procedure, const ZnTimeVal& now,
                std::vector<uint8_t>& reply);
  // Keeps the reply of the call in progress with this source and xid.
  void Finish(const ZnInetAddr& source, uint32_t xid, const uint8_t* data, uint32_t length);
  // Drops the call in progress that ends without a reply, so that its
  // retransmission runs.
  void Forget(const ZnInetAddr& source, uint32_t xid);
  size_t Size() const { return entries_.size(); }

 private:
  struct Key {
    uint64_t peer = 0;  // address and port
    uint32_t xid = 0;
    uint32_t procedure = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<uint64_t>()(k.peer ^ (uint64_t{k.xid} << 20) ^ (uint64_t{k.procedure} << 52));
    }
  };
  struct Entry {
    Key key;
    bool done = false;
    std::vector<uint8_t> reply;
    ZnTimeVal when;
  };
  static uint64_t Peer(const ZnInetAddr& source);
  void Expire(const ZnTimeVal& now);

  std::list<Entry> entries_;  // oldest first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
};
