/*
 * Keeps a hash map for lookup by name and a vector for stable order in step, both holding the same
 * borrowed node pointers.
 */
#include "nfsgw/ZnSMBNFSChildren.h"

#include <algorithm>

#include "nfsgw/ZnSMBNFSNode.h"

namespace {

std::u16string Key(const ZnUniString& name) {
  std::u16string key;
  key.reserve(name.Length());
  for (uint32_t i = 0; i < name.Length(); ++i) key.push_back(static_cast<char16_t>(name.CharAt(i)));
  return key;
}

}  // namespace

ZnSMBNFSNode* ZnSMBNFSChildren::Find(const ZnUniString& name) const {
  auto it = byName_.find(Key(name));
  return it == byName_.end() ? nullptr : it->second;
}

// A name already held gives its slot in the order to the new node, so later positions do not
// shift.
void ZnSMBNFSChildren::Insert(const ZnUniString& name, ZnSMBNFSNode* node) {
  auto [it, added] = byName_.emplace(Key(name), node);
  if (!added) {
    std::replace(order_.begin(), order_.end(), it->second, node);
    it->second = node;
    return;
  }
  order_.push_back(node);
}

void ZnSMBNFSChildren::Remove(const ZnSMBNFSNode* node) {
  auto it = byName_.find(Key(node->name));
  if (it != byName_.end() && it->second == node) byName_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), node), order_.end());
}

// Looks the child up by node->name, so call it before that name changes; otherwise nothing is
// found and nothing is refiled.
void ZnSMBNFSChildren::Rename(const ZnSMBNFSNode* node, const ZnUniString& name) {
  auto it = byName_.find(Key(node->name));
  if (it == byName_.end() || it->second != node) return;
  ZnSMBNFSNode* child = it->second;
  byName_.erase(it);
  byName_[Key(name)] = child;
}
