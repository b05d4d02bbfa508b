// Placeholders until the real bodies land; each fails as unsupported.
#include "foundation/ZnDList.h"
#include "smbclient/ZnSMBClient.h"

// Each body here records the reason and returns, without setting a command in header_ or touching
// storage_. A program may define a member function just once, so a placeholder has to go in the
// same change that links its real body.
ZnSMBClient::Result ZnSMBClient::SendNegotiate() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::RecvNegotiate() { return Reason(V::ErrNotSupported); }
// The parameters stay unnamed because nothing reads them, which avoids unused-parameter warnings;
// their types must still match the declaration exactly.
ZnSMBClient::Result ZnSMBClient::SendSessionSetup(const ZnUniString&, const ZnUniString&, const ZnByteBuffer*, const ZnByteBuffer*) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::RecvSessionSetup() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SendUserLogoffX() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::RecvUserLogoffX() { return Reason(V::ErrNotSupported); }
// The refusal does not depend on the password: even an empty one, which the full body accepts,
// fails here.
ZnSMBClient::Result ZnSMBClient::SendTreeConnect(const ZnUniString&, const ZnUniString&, const ZnUniString&) { return Reason(V::ErrNotSupported); }
// tid is not written, so a caller must test the result before using it.
ZnSMBClient::Result ZnSMBClient::RecvTreeConnect(uint16_t&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SendTreeConnectX(const ZnUniString&, const ZnUniString&, const ZnUniString&, bool, const ZnByteBuffer*) { return Reason(V::ErrNotSupported); }
// Neither the tid nor the service is set; both keep what the caller had in them.
ZnSMBClient::Result ZnSMBClient::RecvTreeConnectX(uint16_t&, ZnUniString&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SendTreeDisconnect() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::RecvTreeDisconnect() { return Reason(V::ErrNotSupported); }
// Operations send before they call StartOperation, so a failing send ends them there and nothing
// waits for a reply that cannot come.
ZnSMBClient::Result ZnSMBClient::SendOpen(const ZnUniString&, V::Access, V::Sharing) { return Reason(V::ErrNotSupported); }
// Five outputs stay unset. OpenFileCB copies them into the file object only after kDone, so the
// object is not changed by this.
ZnSMBClient::Result ZnSMBClient::RecvOpen(uint16_t&, ZnSMBCFileAttributes&, ZnTimeVal&, uint32_t&, V::Access&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SendOpenX(const ZnUniString&, V::Access, V::Sharing, const ZnSMBCFileAttributes&, V::Openfunction, bool) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::RecvOpenX(uint16_t&, ZnSMBCFileAttributes&, ZnTimeVal&, uint32_t&, V::Access&) { return Reason(V::ErrNotSupported); }
// CloseFile marks a file closed only after this succeeds, so with the placeholder the object stays
// open. CloseFailedDownload falls back to the reason it was given.
ZnSMBClient::Result ZnSMBClient::SendClose(uint16_t, const ZnTimeVal&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::RecvClose() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SendFlush(uint16_t) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::RecvFlush() { return Reason(V::ErrNotSupported); }
// The arguments are the handle, the offset, the bytes wanted now and the bytes still wanted in
// total, in the order ReadFile passes them.
ZnSMBClient::Result ZnSMBClient::SendRead(uint16_t, uint32_t, uint16_t, uint16_t) { return Reason(V::ErrNotSupported); }
// The buffer is left alone, so old bytes may still be in it; ReadFileCB returns on the failure
// before appending them.
ZnSMBClient::Result ZnSMBClient::RecvRead(ZnByteBuffer&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SendWrite(uint16_t, uint32_t, uint16_t, const ZnByteBuffer&) { return Reason(V::ErrNotSupported); }
// The count stays unset; WriteFileCB starts its own at 0 and returns before comparing it.
ZnSMBClient::Result ZnSMBClient::RecvWrite(uint16_t&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SendOpenPrint(uint16_t, bool, const ZnUniString&) { return Reason(V::ErrNotSupported); }
// The handle for the print file is not written either.
ZnSMBClient::Result ZnSMBClient::RecvOpenPrint(uint16_t&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SendSetAttributes(const ZnUniString&, const ZnSMBCFileAttributes&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::RecvSetAttributes() { return Reason(V::ErrNotSupported); }
// The three times share one type, so a swapped order would compile unnoticed; keep to the
// declaration when filling this in.
ZnSMBClient::Result ZnSMBClient::SendSetTimes(uint16_t, const ZnTimeVal&, const ZnTimeVal&, const ZnTimeVal&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::RecvSetTimes() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SendCreate(const ZnUniString&, const ZnSMBCFileAttributes&) { return Reason(V::ErrNotSupported); }
// As with the opens, there is no valid handle to close after this.
ZnSMBClient::Result ZnSMBClient::RecvCreate(uint16_t&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SendDelete(const ZnUniString&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::RecvDelete() { return Reason(V::ErrNotSupported); }
// The attributes come first: they are the search mask RenameFile builds, followed by the old path
// and the new one.
ZnSMBClient::Result ZnSMBClient::SendRename(const ZnSMBCFileAttributes&, const ZnUniString&, const ZnUniString&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::RecvRename() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SendMove(uint16_t, const ZnUniString&, const ZnUniString&, V::Openfunction, uint16_t) { return Reason(V::ErrNotSupported); }
// MoveFileCB discards both outputs, so the missing values do not matter to it.
ZnSMBClient::Result ZnSMBClient::RecvMove(ZnUniString&, uint16_t&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SendCreateDir(const ZnUniString&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::RecvCreateDir() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SendDeleteDir(const ZnUniString&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::RecvDeleteDir() { return Reason(V::ErrNotSupported); }
// The packets are passed by non-const reference but are not modified here.
ZnSMBClient::Result ZnSMBClient::SendTrans(const ZnUniString&, ZnSMBCPacket&, ZnSMBCPacket&, ZnSMBCPacket&, bool) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SendTrans2(V::Trans2Command, ZnSMBCPacket&, ZnSMBCPacket&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::SendIoctl(uint16_t, uint16_t, uint16_t, ZnSMBCPacket&, ZnSMBCPacket&) { return Reason(V::ErrNotSupported); }
// The three buffers keep their contents, so a caller reusing them must not take old bytes for a
// reply.
ZnSMBClient::Result ZnSMBClient::RecvTrans(ZnByteBuffer&, ZnByteBuffer&, ZnByteBuffer&) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::RecvIoctl(ZnByteBuffer&, ZnByteBuffer&) { return Reason(V::ErrNotSupported); }
// From here on come the operations callers start. They fail at once: StartOperation is not
// reached, so the callback is not stored or dispatched and the return value is the only answer.
ZnSMBClient::Result ZnSMBClient::OpenFile(ZnSMBCFileObject&, V::Sharing, bool, bool, Callback*) { return Reason(V::ErrNotSupported); }
// The destination is not emptied, unlike in a read that has been sent.
ZnSMBClient::Result ZnSMBClient::ReadFile(const ZnSMBCFileObject&, uint16_t, uint32_t, ZnByteBuffer&, Callback*) { return Reason(V::ErrNotSupported); }
// A null destination gets the same answer as a valid one, since the pointer is not examined.
ZnSMBClient::Result ZnSMBClient::DownloadFile(ZnSMBCFileObject&, ZnByteBuffer*, Callback*) { return Reason(V::ErrNotSupported); }
// The object's open flag is not cleared, so it still counts as open afterwards.
ZnSMBClient::Result ZnSMBClient::CloseFile(ZnSMBCFileObject&, const ZnTimeVal&, Callback*) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::FlushFile(const ZnSMBCFileObject&, Callback*) { return Reason(V::ErrNotSupported); }
// No reference to the data is kept, so the caller may reuse it straight away.
ZnSMBClient::Result ZnSMBClient::WriteFile(const ZnSMBCFileObject&, uint32_t, const ZnByteBuffer&, Callback*) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::MoveFile(const ZnSMBCFileObject&, const ZnSMBCFileObject&, Callback*) { return Reason(V::ErrNotSupported); }
// Neither path is checked, so an invalid name is reported as unsupported too.
ZnSMBClient::Result ZnSMBClient::RenameFile(const ZnSMBCFileObject&, const ZnUniString&, Callback*) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::DeleteFile(const ZnSMBCFileObject&, Callback*) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::CreateDir(const ZnSMBCFileObject&, Callback*) { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::DeleteDir(const ZnSMBCFileObject&, Callback*) { return Reason(V::ErrNotSupported); }
// The reply halves follow. They fail without decoding the message or writing to the objects noted
// in storage_.
ZnSMBClient::Result ZnSMBClient::OpenFileCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::ReadFileCB() { return Reason(V::ErrNotSupported); }
// Sends no CLOSE, unlike the full body, which closes its handle after most failures.
ZnSMBClient::Result ZnSMBClient::DownloadFileCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::CloseFileCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::FlushFileCB() { return Reason(V::ErrNotSupported); }
// Does not return kPending, so no further piece of a write is sent from here.
ZnSMBClient::Result ZnSMBClient::WriteFileCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::MoveFileCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::RenameFileCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::DeleteFileCB() { return Reason(V::ErrNotSupported); }
ZnSMBClient::Result ZnSMBClient::CreateDirCB() { return Reason(V::ErrNotSupported); }
// Like the other reply halves, it reports its own reason and not a status from the server.
ZnSMBClient::Result ZnSMBClient::DeleteDirCB() { return Reason(V::ErrNotSupported); }
