// Placeholders until the real bodies land; each fails as unsupported.
#include "foundation/ZnDList.h"
#include "smbclient/ZnSMBClient.h"

// Takes its arguments unnamed, so none can be used: the caller's list stays as it was, and the
// callback is neither kept nor called. A caller has to act on the returned result rather than wait
// for a Dispatch. The same holds for the methods below, down to Transaction.
ZnSMBClient::Result ZnSMBClient::ListDirectory(const ZnSMBCDirectoryObject&, ZnDList<ZnSMBCFileObject>&, ZnUniString, Callback*) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::GetFileInfo(ZnSMBCFileObject&, V::FileInfoLevel, Callback*) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SetFileInfo(const ZnSMBCFileObject&, Callback*) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SetAttributes(const ZnSMBCFileObject&, Callback*) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SetTimes(const ZnSMBCFileObject&, Callback*) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::GetPrintQueue(ZnSMBCPrinterObject&, ZnDList<ZnSMBCSpoolFileObject>&, Callback*) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::ModifyPrintJob(ZnSMBCSpoolFileObject&, V::LanmanIPC, bool, Callback*) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::GetServerTime(ZnSMBCTimeObject&, Callback*) { return Reason(V::ErrNotSupported); }
// The privilege in the user object is not written, so after this failure it still holds whatever
// the caller put there.
ZnSMBClient::Result ZnSMBClient::GetUserInfo(ZnSMBCUserObject&, Callback*) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::ListShares(ZnDList<ZnSMBCShareObject>&, Callback*) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::ListServers(const ZnUniString&, ZnDList<ZnSMBCServerObject>&, uint32_t, bool, Callback*) { return Reason(V::ErrNotSupported); }
// The three output buffers are left alone, neither emptied nor appended to, so their earlier
// contents must not be read as a reply.
ZnSMBClient::Result ZnSMBClient::Transaction(const ZnSMBCTreeObject&, const ZnUniString&, const ZnByteBuffer&, const ZnByteBuffer&, const ZnByteBuffer&, ZnByteBuffer&, ZnByteBuffer&, ZnByteBuffer&, Callback*) { return Reason(V::ErrNotSupported); }
// From here on come the halves that continue an operation, the counterparts of OpenSessionCB and
// TreeConnectCB. Those choose a step by header_.command() and may return kPending; these look at
// no reply and end at once with the failure.
ZnSMBClient::Result ZnSMBClient::ListDirectoryCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::GetFileInfoCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SetFileInfoCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SetAttributesCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SetTimesCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::GetPrintQueueCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::ModifyPrintJobCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::GetServerTimeCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::GetUserInfoCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::ListSharesCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::ListServersCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::TransactionCB() { return Reason(V::ErrNotSupported); }
