#pragma once
// The share provider of the disk shares: connects a Unix directory share
// (after its on-connect script, when one is configured) and lists them.

#include "server/ZnConnectionProvider.h"

class ZnUnixConnectionProvider : public ZnConnectionProvider {
 public:
  ZnUnixConnectionProvider() = default;

  unsigned int Connect(ZnShareSession& session, ZnUniString share, ZnByteBuffer password, ZnUniString& service,
                       ZnConnectionTree*& tree) override;
  unsigned int GetShareList(ZnSMBRequest& request, ZnShareSession& session, ZnDList<ZnShareInfo>& list) override;
  void ListShareNames() override;

  // How an on-connect script's end is judged against the result patterns:
  // true when it admits the connect.
  static bool JudgeScript(ZnDList<ZnUniString>& patterns, bool timedOut, int exitStatus, int signal);

 private:
  unsigned int RunScript(ZnShareSession& session, const ZnUniString& share, const ZnUniString& name,
                         const ZnUniString& key, const ZnUniString& script, const ZnUniString& user);
};
