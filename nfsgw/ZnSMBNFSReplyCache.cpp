/*
 * Recognises repeated calls, so that a retransmission gets the stored reply instead of a second
 * execution. Check records a new call as pending; Finish then stores its reply, or Forget drops it
 * so that a retry counts as new. The entries stand in order of arrival, and the index points into
 * them, so both must change together.
 */
#include "nfsgw/ZnSMBNFSReplyCache.h"

// The port fills the low 16 bits: address value 0x0A000001 with port 1023 gives 0x0A00000103FF.
uint64_t ZnSMBNFSReplyCache::Peer(const ZnInetAddr& source) {
  return (uint64_t{source.AsUint32()} << 16) | (source.GetPort() & 0xFFFF);
}

// Drops entries from the oldest on, pending ones included, while they are too old, dated after now
// because the clock went back, or leave no room for one more.
void ZnSMBNFSReplyCache::Expire(const ZnTimeVal& now) {
  while (!entries_.empty()) {
    const Entry& oldest = entries_.front();
    const bool stale = oldest.when + ZnTimeVal(kLifetime, 0) < now || now < oldest.when;
    if (!stale && entries_.size() < kCapacity) return;
    // Must come before pop_front, which destroys the entry that oldest refers to.
    index_.erase(oldest.key);
    entries_.pop_front();
  }
}

ZnSMBNFSReplyCache::Verdict ZnSMBNFSReplyCache::Check(const ZnInetAddr& source, uint32_t xid, uint32_t procedure,
                                                      const ZnTimeVal& now, std::vector<uint8_t>& reply) {
  Expire(now);
  const Key key{Peer(source), xid, procedure};
  auto found = index_.find(key);
  if (found != index_.end()) {
    // The first call is still running; reply is left untouched.
    if (!found->second->done) return kInProgress;
    reply = found->second->reply;
    return kReplay;
  }
  Entry entry;
  entry.key = key;
  entry.when = now;
  entries_.push_back(std::move(entry));
  index_[key] = std::prev(entries_.end());
  return kNew;
}

void ZnSMBNFSReplyCache::Finish(const ZnInetAddr& source, uint32_t xid, const uint8_t* data, uint32_t length) {
  const uint64_t peer = Peer(source);
  // Searches from the newest, where a call just answered is likely to be. If the entry has expired
  // meanwhile, the reply is simply not stored.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->done || it->key.xid != xid || it->key.peer != peer) continue;
    it->done = true;
    it->reply.assign(data, data + length);
    return;
  }
}

void ZnSMBNFSReplyCache::Forget(const ZnInetAddr& source, uint32_t xid) {
  const uint64_t peer = Peer(source);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->done || it->key.xid != xid || it->key.peer != peer) continue;
    index_.erase(it->key);
    entries_.erase(it);
    return;
  }
}
