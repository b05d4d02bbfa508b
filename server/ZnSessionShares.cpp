// The session's share lists, and its lookups of connected disk and printer
// shares by name for the IPC services.

#include "server/ZnPrintConnectionProvider.h"
#include "server/ZnSession.h"
#include "server/ZnShareList.h"
#include "server/ZnShareProvider.h"
#include "shares/ZnPrintConnectionTree.h"
#include "shares/ZnUnixConnectionTree.h"

unsigned int ZnSession::GetShareList(ZnSMBRequest& request, ZnDList<ShareInfo>& list) {
  return ZnShareList::Collect(request, *this, ZnShareProviders::Process(), list);
}

unsigned int ZnSession::GetAutoShares(ZnDList<ShareInfo>& list) { return ZnShareList::AutoShares(*this, list); }

// Returns the first connected tree of this type whose share name matches without regard to case,
// or null.
ZnConnectionTree* ZnSession::FindTree(const ZnUniString& name, uint32_t type) {
  ZnDictionaryIterator<TreeAssoc> it(trees);
  while (it++) {
    ZnConnectionTree* tree = it.Current()->Value();
    if (tree != nullptr && tree->Type() == type && ZnCaseLessCompare(tree->ShareName(), name)) return tree;
  }
  return nullptr;
}

ZnUnixConnectionTree* ZnSession::GetUnixConntree(ZnUniString name) {
  // The cast holds because FindTree compares the tree's type first; a null result stays null.
  return static_cast<ZnUnixConnectionTree*>(FindTree(name, ZnConnectionTree::UnixTree));
}

ZnPrintConnectionTree* ZnSession::GetPrintConntree(ZnUniString name, bool connect) {
  ZnConnectionTree* found = FindTree(name, ZnConnectionTree::PrintTree);
  // Without connect this is a plain lookup. With it, a missing printer share is connected through
  // the printer provider.
  if (found != nullptr || !connect) return static_cast<ZnPrintConnectionTree*>(found);
  auto* printer = dynamic_cast<ZnPrintConnectionProvider*>(ZnShareProviders::Process().printer);
  if (printer == nullptr) return nullptr;
  ZnUniString service("LPT1:");
  ZnConnectionTree* tree = nullptr;
  // Any nonzero result gives the caller null, the same answer as for a share that was not found.
  if (printer->ConnectForServices(*this, name, service, tree) != 0) return nullptr;
  return static_cast<ZnPrintConnectionTree*>(tree);
}
