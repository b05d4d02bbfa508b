/*
 * Helpers the share providers use to answer a tree connect and to list shares: they cut the share
 * name from the client's path, find its configured spelling, choose a free TID and read the
 * share's settings. The key given to the setting checks is the prefix and configured name joined.
 */
#include "server/ZnConnectionProvider.h"

#include "config/ZnSMBConfig.h"
#include "server/ZnShareSession.h"

ZnUniString ZnShareNameOf(const ZnUniString& share) {
  // Scanning from the end, i stands one past the character tested: in \\srv\data the last
  // backslash is at index 5, so the name starts at 6. A trailing backslash gives an empty name.
  for (uint32_t i = share.Length(); i > 0; --i) {
    if (share.CharAt(i - 1) == '\\') return share.SubString(i, 0xFFFFFFFF);
  }
  return share;
}

bool ZnConfiguredShareName(const ZnUniString& prefix, const ZnUniString& name, ZnUniString& configured) {
  ZnDList<ZnUniString> nodes(10);
  ZnSMBConfig::GetNodes(prefix, nodes);
  // An exact spelling wins over one that differs only in case.
  if (nodes.IsMember(name)) {
    configured = name;
    return true;
  }
  ZnDListIterator<ZnUniString> node(nodes);
  while (node++) {
    if (!ZnCaseLessCompare(*node.Current(), name)) continue;
    configured = *node.Current();
    return true;
  }
  configured = name.Lowered();
  return false;
}

bool ZnFreeTid(ZnShareSession& session, unsigned short& tid) {
  // While a tree is being restored only its former TID will do; if that is taken the call fails
  // instead of choosing another.
  if (session.RestoringTid() >= 0) {
    tid = static_cast<unsigned short>(session.RestoringTid());
    return session.TreeAt(tid) == nullptr;
  }
  for (uint32_t candidate = 0; candidate < 0xFFFF; ++candidate) {
    if (session.TreeAt(static_cast<unsigned short>(candidate)) != nullptr) continue;
    tid = static_cast<unsigned short>(candidate);
    return true;
  }
  return false;
}

bool ZnServiceAsked(const ZnUniString& asked, const char* service) {
  return asked == ZnUniString(service) || asked == ZnUniString("?????");
}

bool ZnShareActive(const ZnUniString& key) {
  static const ZnUniString kActive("/active");
  int active = 0;
  return ZnSMBConfig::GetValue(key + kActive, active, 0, 1) && active != 0;
}

bool ZnShareListable(const ZnUniString& key, ZnShareInfo& info) {
  static const ZnUniString kBrowsable("/browsable");
  static const ZnUniString kComment("/comment");
  if (!ZnShareActive(key)) return false;
  int browsable = 0;
  if (!ZnSMBConfig::GetValue(key + kBrowsable, browsable, 0, 1) || browsable == 0) return false;
  return ZnSMBConfig::GetValue(key + kComment, info.comment);
}
