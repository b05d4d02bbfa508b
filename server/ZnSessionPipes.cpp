// What the IPC share's pipe services learn from the session.

#include "server/ZnSession.h"

// An error from GetShareList is returned unchanged with list untouched. On success the result is
// 0, and the shares are added to whatever list already holds; the int access flags become bools.
unsigned int ZnSession::PipeShareList(ZnSMBRequest& in, ZnDList<ZnIPCHost::Share>& list) {
  ZnDList<ShareInfo> shares(16);
  const unsigned int error = GetShareList(in, shares);
  if (error != 0) return error;
  ZnDListIterator<ShareInfo> it(shares);
  while (it++) {
    const ShareInfo& info = *it.Current();
    ZnIPCHost::Share share;
    share.name = info.name;
    share.comment = info.comment;
    share.path = info.path;
    share.type = info.type;
    share.readable = info.readable != 0;
    share.writable = info.writable != 0;
    list.Insert(share);
  }
  return 0;
}
