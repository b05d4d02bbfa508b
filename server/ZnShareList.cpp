/*
 * Gathers the shares a session may list, first from the providers and then from the home shares
 * configured for its logged-on accounts.
 */
#include "server/ZnShareList.h"

#include "config/ZnSMBConfig.h"
#include "server/ZnShareSession.h"

unsigned int ZnShareList::Collect(ZnSMBRequest& request, ZnShareSession& session, const ZnShareProviders& providers,
                                  ZnDList<ZnShareInfo>& list) {
  // Collected apart from the caller's list, so an error from a later provider leaves that list
  // unchanged.
  ZnDList<ZnShareInfo> found(10);
  ZnConnectionProvider* const order[] = {providers.disk, providers.printer, providers.ipc};
  for (ZnConnectionProvider* provider : order) {
    if (provider == nullptr) continue;
    const unsigned int result = provider->GetShareList(request, session, found);
    if (result != 0) return result;
  }
  AutoShares(session, found);
  ZnDListIterator<ZnShareInfo> entry(found);
  while (entry++) {
    if (!list.IsMember(*entry.Current())) list.Insert(*entry.Current());
  }
  return 0;
}

unsigned int ZnShareList::AutoShares(ZnShareSession& session, ZnDList<ZnShareInfo>& list) {
  const uint32_t highest = session.UsersHighestUid();
  // The counter is wider than a UID, so the inclusive bound ends the loop even at 65535. UIDs
  // without an account are skipped.
  for (uint32_t uid = 0; uid <= highest; ++uid) {
    ZnUniString account;
    if (!session.UserAccount(static_cast<unsigned short>(uid), account)) continue;
    const ZnUniString name = account.Lowered();
    // The account "Anna" reads its settings below smbserver/server/shares/unix/disk/anna.
    const ZnUniString key = ZnUniString("smbserver/server/shares/unix/disk/") + name;
    int type = 0;
    int active = 0;
    int browsable = 0;
    int writable = 0;
    ZnShareInfo info;
    // A setting that cannot be read skips this account's share without failing the list.
    if (!ZnSMBConfig::GetValue(key + ZnUniString("/type"), type, 0, 1) || type != 1) continue;
    if (!ZnSMBConfig::GetValue(key + ZnUniString("/active"), active, 0, 1) || active != 1) continue;
    if (!ZnSMBConfig::GetValue(key + ZnUniString("/browsable"), browsable, 0, 1) || browsable != 1) continue;
    if (!ZnSMBConfig::GetValue(key + ZnUniString("/comment"), info.comment)) continue;
    if (!ZnSMBConfig::GetValue(key + ZnUniString("/path"), info.path)) continue;
    if (!ZnSMBConfig::GetValue(key + ZnUniString("/writable"), writable, 0, 1)) continue;
    info.name = name;
    info.type = ZnShareInfo::Disk;
    info.readable = 1;
    info.writable = writable > 0 ? 1 : 0;
    // Two UIDs of one account insert equal entries; Collect filters them out afterwards.
    list.Insert(info);
  }
  return 0;
}
