/*
 * Routes a decoded RPC call to the virtual handler of its NFS or MOUNT procedure. HandleRpcMessage
 * checks program and version, then Find picks a row from a constant table indexed by procedure
 * number. The row is a small function that builds the argument record, if the procedure has one,
 * and calls the handler through a member pointer, so a subclass's override runs. The default
 * handlers at the end answer at once, either with an empty success or with PROC_UNAVAIL.
 */
#include "oncrpc/ZnNFSServer.h"

#include <array>

namespace {

using Server = ZnNFSServer;
using Src = ZnNFSServer::Src;
using Cred = ZnNFSServer::Cred;

// For procedures without arguments; argument bytes that came anyway are ignored. With the handler
// as a template parameter each instantiation is a plain function, which is what lets it sit in a
// constexpr table of Caller pointers.
template <void (Server::*H)(Src, Cred, uint32_t)>
void CallBare(Server& server, Src source, Cred credentials, uint32_t xid, const ZnPacket&) {
  (server.*H)(source, credentials, xid);
}

// Decodes the argument record from the first argument byte; bytes after the
// record are ignored. An argument that does not decode never reaches the
// handler.
template <class A, void (Server::*H)(Src, Cred, uint32_t, A&)>
void CallWith(Server& server, Src source, Cred credentials, uint32_t xid, const ZnPacket& args) {
  // The record lives only until this function returns. A handler that answers later must copy what
  // it needs from it, and also the source address and credentials, which it gets by reference.
  A record(args);
  // This test comes before the handler is involved, so a malformed argument gets GARBAGE_ARGS even
  // for a procedure whose default body would answer PROC_UNAVAIL.
  if (!record.IsValid()) {
    server.SendMiscError(source, xid, ZnRPCEnum::GARBAGE_ARGS);
    return;
  }
  (server.*H)(source, credentials, xid, record);
}

// NFS version 2, procedures 0 to 17 (RFC 1094).
constexpr std::array<Server::Caller, 18> kNfs{
    CallBare<&Server::ProcNull>,                       // 0 NULL
    CallWith<ZnNFSFileHandle, &Server::ProcGetattr>,   // 1 GETATTR
    CallWith<ZnNFSSattrargs, &Server::ProcSetattr>,    // 2 SETATTR
    CallBare<&Server::ProcRoot>,                       // 3 ROOT
    CallWith<ZnNFSDiropargs, &Server::ProcLookup>,     // 4 LOOKUP
    CallWith<ZnNFSFileHandle, &Server::ProcReadlink>,  // 5 READLINK
    CallWith<ZnNFSReadargs, &Server::ProcRead>,        // 6 READ
    CallBare<&Server::ProcWritecache>,                 // 7 WRITECACHE
    CallWith<ZnNFSWriteargs, &Server::ProcWrite>,      // 8 WRITE
    CallWith<ZnNFSCreateargs, &Server::ProcCreate>,    // 9 CREATE
    CallWith<ZnNFSDiropargs, &Server::ProcRemove>,     // 10 REMOVE
    CallWith<ZnNFSRenameargs, &Server::ProcRename>,    // 11 RENAME
    CallWith<ZnNFSLinkargs, &Server::ProcLink>,        // 12 LINK
    CallWith<ZnNFSSymlinkargs, &Server::ProcSymlink>,  // 13 SYMLINK
    CallWith<ZnNFSCreateargs, &Server::ProcMkdir>,     // 14 MKDIR
    CallWith<ZnNFSDiropargs, &Server::ProcRmdir>,      // 15 RMDIR
    CallWith<ZnNFSReaddirargs, &Server::ProcReaddir>,  // 16 READDIR
    CallWith<ZnNFSFileHandle, &Server::ProcStatfs>,    // 17 STATFS
};

// MOUNT version 1, procedures 0 to 5 (RFC 1094 appendix A).
constexpr std::array<Server::Caller, 6> kMount{
    CallBare<&Server::MntProcNull>,                     // 0 NULL
    CallWith<ZnNFSMountargs, &Server::MntProcMount>,    // 1 MNT
    CallBare<&Server::MntProcDump>,                     // 2 DUMP
    CallWith<ZnNFSMountargs, &Server::MntProcUnmount>,  // 3 UMNT
    CallBare<&Server::MntProcUnmountAll>,               // 4 UMNTALL
    CallBare<&Server::MntProcExport>,                   // 5 EXPORT
};

}  // namespace

// Does not look at the version, so a caller must have checked it first, as HandleRpcMessage does.
ZnNFSServer::Caller ZnNFSServer::Find(uint32_t program, uint32_t procedure) {
  // The procedure number is the array index, so rows must stay in number order. Procedure 17 gives
  // the last row; 18 fails the size test and falls through to null.
  if (program == kNfsProgram && procedure < kNfs.size()) return kNfs[procedure];
  if (program == kMountProgram && procedure < kMount.size()) return kMount[procedure];
  return nullptr;
}

// The checks go from program to version to procedure, since each one only has meaning once the one
// before has passed: a version range can be given only for a known program.
void ZnNFSServer::HandleRpcMessage(ZnRPCMessageFromClient& message, ZnRPCAuthBlock& credentials,
                                   const ZnInetAddr& source) {
  ZnRPCCallBody& call = message.call_body();
  const uint32_t xid = message.xid();
  const uint32_t program = call.prog();
  if (program != kNfsProgram && program != kMountProgram) {
    SendMiscError(source, xid, ZnRPCEnum::PROG_UNAVAIL);
    return;
  }
  // Each program has its own version number, and a single supported one, so it serves as both ends
  // of the range in the mismatch reply. A MOUNT call for version 3 is told low = 1, high = 1.
  const uint32_t version = program == kNfsProgram ? kNfsVersion : kMountVersion;
  if (call.vers() != version) {
    SendProgMismatch(source, xid, version, version);
    return;
  }
  // From here the row answers for itself, including the reply to arguments that do not decode.
  if (Caller caller = Find(program, call.proc())) {
    caller(*this, source, credentials, xid, call.rpc_data());
    return;
  }
  // Only NFS has a hook for procedure numbers past its table, so a subclass can serve, say,
  // procedure 18 and decode the bytes itself.
  if (program == kNfsProgram) {
    HandleOtherNfsMessage(source, credentials, xid, call.rpc_data());
    return;
  }
  SendMiscError(source, xid, ZnRPCEnum::PROG_UNAVAIL);
}

// The usual "are you there" call, so it succeeds without any override.
void ZnNFSServer::ProcNull(Src source, Cred, uint32_t xid) { Empty(source, xid); }
// The record has already been decoded when this runs; the default ignores it and reports the
// procedure as not offered.
void ZnNFSServer::ProcGetattr(Src source, Cred, uint32_t xid, ZnNFSFileHandle&) { Unavailable(source, xid); }
void ZnNFSServer::ProcSetattr(Src source, Cred, uint32_t xid, ZnNFSSattrargs&) { Unavailable(source, xid); }
// ROOT is obsolete in version 2 and has no results, so an empty success is a complete answer.
void ZnNFSServer::ProcRoot(Src source, Cred, uint32_t xid) { Empty(source, xid); }
void ZnNFSServer::ProcLookup(Src source, Cred, uint32_t xid, ZnNFSDiropargs&) { Unavailable(source, xid); }
void ZnNFSServer::ProcReadlink(Src source, Cred, uint32_t xid, ZnNFSFileHandle&) { Unavailable(source, xid); }
void ZnNFSServer::ProcRead(Src source, Cred, uint32_t xid, ZnNFSReadargs&) { Unavailable(source, xid); }
// Unused in version 2 and without results, hence also an empty success.
void ZnNFSServer::ProcWritecache(Src source, Cred, uint32_t xid) { Empty(source, xid); }
void ZnNFSServer::ProcWrite(Src source, Cred, uint32_t xid, ZnNFSWriteargs&) { Unavailable(source, xid); }
void ZnNFSServer::ProcCreate(Src source, Cred, uint32_t xid, ZnNFSCreateargs&) { Unavailable(source, xid); }
void ZnNFSServer::ProcRemove(Src source, Cred, uint32_t xid, ZnNFSDiropargs&) { Unavailable(source, xid); }
void ZnNFSServer::ProcRename(Src source, Cred, uint32_t xid, ZnNFSRenameargs&) { Unavailable(source, xid); }
void ZnNFSServer::ProcLink(Src source, Cred, uint32_t xid, ZnNFSLinkargs&) { Unavailable(source, xid); }
void ZnNFSServer::ProcSymlink(Src source, Cred, uint32_t xid, ZnNFSSymlinkargs&) { Unavailable(source, xid); }
void ZnNFSServer::ProcMkdir(Src source, Cred, uint32_t xid, ZnNFSCreateargs&) { Unavailable(source, xid); }
void ZnNFSServer::ProcRmdir(Src source, Cred, uint32_t xid, ZnNFSDiropargs&) { Unavailable(source, xid); }
void ZnNFSServer::ProcReaddir(Src source, Cred, uint32_t xid, ZnNFSReaddirargs&) { Unavailable(source, xid); }
void ZnNFSServer::ProcStatfs(Src source, Cred, uint32_t xid, ZnNFSFileHandle&) { Unavailable(source, xid); }
// MOUNT has its own null procedure, so a client can probe it separately from NFS.
void ZnNFSServer::MntProcNull(Src source, Cred, uint32_t xid) { Empty(source, xid); }
void ZnNFSServer::MntProcMount(Src source, Cred, uint32_t xid, ZnNFSMountargs&) { Unavailable(source, xid); }
// DUMP, UMNTALL and EXPORT take no arguments, so unlike the mount and unmount defaults these can
// never be preceded by GARBAGE_ARGS.
void ZnNFSServer::MntProcDump(Src source, Cred, uint32_t xid) { Unavailable(source, xid); }
void ZnNFSServer::MntProcUnmount(Src source, Cred, uint32_t xid, ZnNFSMountargs&) { Unavailable(source, xid); }
void ZnNFSServer::MntProcUnmountAll(Src source, Cred, uint32_t xid) { Unavailable(source, xid); }
void ZnNFSServer::MntProcExport(Src source, Cred, uint32_t xid) { Unavailable(source, xid); }
// Gives unlisted NFS procedures the same answer as listed ones that are not overridden.
void ZnNFSServer::HandleOtherNfsMessage(Src source, Cred, uint32_t xid, ZnPacket&) { Unavailable(source, xid); }
