#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/ZnUniString.h"

class ZnSMBNFSNode;

// The children of a directory by exact name, kept in the order they came:
// READDIR pages resume by position, so the order must not move as it grows.
class ZnSMBNFSChildren {
 public:
  ZnSMBNFSNode* Find(const ZnUniString& name) const;
  void Insert(const ZnUniString& name, ZnSMBNFSNode* node);
  void Remove(const ZnSMBNFSNode* node);
  // Files a child under another name, in its place in the order; the caller
  // sets the node's name and makes sure no other child holds the new one.
  void Rename(const ZnSMBNFSNode* node, const ZnUniString& name);
  bool Empty() const { return order_.empty(); }
  size_t Size() const { return order_.size(); }
  const std::vector<ZnSMBNFSNode*>& InOrder() const { return order_; }

 private:
  std::unordered_map<std::u16string, ZnSMBNFSNode*> byName_;
  std::vector<ZnSMBNFSNode*> order_;
};
