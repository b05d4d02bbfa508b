#include "server/ZnShareProvider.h"

#include "server/ZnSessionErrors.h"

unsigned int ZnNoShareProvider::Connect(ZnShareSession&, ZnUniString, ZnByteBuffer, ZnUniString&,
                                        ZnConnectionTree*& tree) {
  tree = nullptr;
  return ZnSessionErr::ERRSRV_ERRinvnetname;
}

unsigned int ZnNoShareProvider::GetShareList(ZnSMBRequest&, ZnShareSession&, ZnDList<ZnShareInfo>&) { return 0; }

ZnShareProviders& ZnShareProviders::Process() {
  static ZnNoShareProvider none;
  static ZnShareProviders providers{&none, &none, &none};
  return providers;
}
