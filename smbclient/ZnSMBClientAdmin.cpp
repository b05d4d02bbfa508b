// Remote administration over \PIPE\LANMAN of the IPC$ tree (print queues
// and jobs, the server's time, a user's privilege, the share and server
// lists), and any TRANSACTION on any tree.

#include <initializer_list>

#include "foundation/ZnDList.h"
#include "foundation/ZnEndian.h"
#include "smbclient/ZnSMBCRAP.h"
#include "smbclient/ZnSMBClient.h"

namespace {

using V = ZnSMBClientValues;
using Result = ZnSMBClient::Result;
using WireString = ZnSMBCUniString<true, true>;

const char* const kLanmanPipe = "\\PIPE\\LANMAN";
// The most reply data the server is told it may send back. A share or server list that does not
// fit comes back cut short with the status "more data".
constexpr uint16_t kReceiveBuffer = 4096;
constexpr uint16_t kTODBuffer = 21;
constexpr uint16_t kPrintJobComment = 11;
constexpr uint16_t kIoctlPrinter = 0x53;
constexpr uint16_t kIoctlJobId = 0x60;
constexpr uint32_t kHighestPrivilege = V::PrivAdmin;

// The tree id of the IPC$ connection, none before it is made.
uint16_t TidOf(const ZnSMBCTreeObject* tree) { return tree != nullptr ? tree->tid : ZnSMBCTreeObject::kNoTid; }

// Starts the parameter block of a RAP call: the function number, then one descriptor string for
// the parameters and one for the records of the reply. The caller adds just the fields its
// parameter descriptor announces, since the server reads the block by that descriptor.
ZnSMBCLanman_ReqParams Call(V::LanmanIPC function, const char* params, const char* data) {
  ZnSMBCLanman_ReqParams p;
  p.command(static_cast<uint16_t>(function));
  p.reqparams_enc(ZnSMBCAnsiString(params));
  p.respdata_enc(ZnSMBCAnsiString(data));
  return p;
}

// Builds the server list request for both ListServers and the second attempt in ListServersCB. The
// data descriptor must agree with the level, because the reply is later parsed by level: 100 picks
// the detailed record, anything else the plain one.
ZnSMBCLanman_ReqParams ServerEnum(uint32_t level, uint32_t typeMask, const ZnUniString& domain, uint32_t codeset,
                                  uint16_t bufferSize) {
  ZnSMBCLanman_ReqParams p = Call(V::IPCNetServerEnum, ZnRAPDesc::kServerEnum2,
                                  level == 100 ? ZnRAPDesc::kServerInfo100 : ZnRAPDesc::kServerInfo1);
  p.infolevel(static_cast<uint16_t>(level));
  p.bufsize(bufferSize);
  p.service(typeMask);
  p.domain(WireString(domain, codeset));
  return p;
}

// The RAP call that controls a job: delete, pause, continue, or set its
// comment to the document name.
void JobCall(V::LanmanIPC function, const ZnSMBCSpoolFileObject& job, uint32_t codeset, ZnSMBCLanman_ReqParams& p,
             ZnSMBCLanman_ReqData& d) {
  if (function == V::IPCDOSPrintJobSetInfo) {
    // Level 1 goes with the kPrintJob1 descriptor, and the field number limits the change to the
    // comment. The new text travels in the data block, not among the parameters.
    p = Call(function, ZnRAPDesc::kJobSetInfo, ZnRAPDesc::kPrintJob1);
    p.infolevel(1);
    p.infofield(kPrintJobComment);
    d = ZnSMBCLanman_ReqData(function);
    d.name(WireString(job.path, codeset));
  } else {
    // The data descriptor is empty because these calls carry no record, only the job number.
    p = Call(function, ZnRAPDesc::kJob, "");
    d = ZnSMBCLanman_ReqData(function);
  }
  // Set after both branches because each assigns a whole new block to p, which would wipe a job
  // number stored earlier.
  p.job(job.jobid);
}

// Sends the two RAP blocks as the parameters and data of a TRANSACTION without setup words. The
// last argument asks for a response, which the callbacks depend on.
Result SendRAP(ZnSMBClient& c, ZnSMBCPacket& none, ZnSMBCLanman_ReqParams& p, ZnSMBCLanman_ReqData& d) {
  return c.SendTrans(ZnUniString(kLanmanPipe), none, p, d, false);
}

// The server's comment at a 32-bit RAP pointer: the low word is the offset.
uint16_t Offset(uint32_t pointer) { return static_cast<uint16_t>(pointer & 0xFFFF); }

// Only the low byte of the status word counts, so 0x0100 gives 0. A value beyond SpoolComplete is
// reported as SpoolError, which keeps unknown codes out of the job object.
uint32_t SpoolStatus(uint16_t status) {
  const uint32_t low = status & 0xFF;
  return low <= V::SpoolComplete ? low : static_cast<uint32_t>(V::SpoolError);
}

bool Accepted(uint16_t status, std::initializer_list<uint16_t> accepted) {
  for (const uint16_t a : accepted)
    if (a == status) return true;
  return false;
}

}  // namespace

// The reply of a RAP call: 1 while pieces are missing; 2 with the reason set
// (ErrIPC for a status not accepted); 0 with the parameter block read, and
// the data block too when the status is success or "more data".
static Result ReadRAP(ZnSMBClient& c, ZnByteBuffer& setup, ZnByteBuffer& params, ZnByteBuffer& data, uint32_t& ipcError,
                      uint32_t function, uint32_t level, std::initializer_list<uint16_t> accepted,
                      ZnSMBCLanman_RespParams& p, ZnSMBCLanman_RespData& d) {
  // Pending and failed results go straight back to the caller; nothing is parsed until the whole
  // reply is gathered.
  const Result read = c.RecvTrans(setup, params, data);
  if (read != ZnSMBClient::kDone) return read;
  // A RAP reply has no setup words, so any that arrive mean the message is not the expected one.
  if (setup.Length() != 0) return c.Reason(V::ErrRead);
  const unsigned char* cursor = params.Data();
  uint32_t remaining = params.Length();
  if (p.Read(cursor, remaining, function) == 0) return c.Reason(V::ErrRead);
  // Stored before the status is judged, so IPCError() also explains a call that ends with ErrIPC.
  ipcError = p.status();
  if (!Accepted(p.status(), accepted)) return c.Reason(V::ErrIPC);
  // An accepted refusal ends here with kDone but with d unread. A caller that accepts more than
  // success and "more data" must therefore look at p.status() before it uses d.
  if (p.status() != ZnRAPStatus::kSuccess && p.status() != ZnRAPStatus::kMoreData) return ZnSMBClient::kDone;
  cursor = data.Data();
  remaining = data.Length();
  // The entry count comes from the parameter block, which is why that block has to be read first.
  if (d.Read(cursor, remaining, function, level, p.entries()) == 0) return c.Reason(V::ErrRead);
  return ZnSMBClient::kDone;
}

// Asks for one queue and its jobs. The caller's objects are remembered and the list is emptied
// only after the send succeeded, so a request that could not be sent leaves jobs as it was. Both
// objects must live until the operation ends.
ZnSMBClient::Result ZnSMBClient::GetPrintQueue(ZnSMBCPrinterObject& printer, ZnDList<ZnSMBCSpoolFileObject>& jobs,
                                               Callback* cb) {
  if (CheckReadyOnTree(TidOf(ipcTree_.get())) != kDone) return kFailed;
  ZnSMBCLanman_ReqParams p = Call(V::IPCDOSPrintGetInfo, ZnRAPDesc::kNamedInfo, ZnRAPDesc::kPrintQueue2);
  p.queue(WireString(printer.queuename, encoding8Bit_));
  p.infolevel(2);
  p.bufsize(kReceiveBuffer);
  // The reply holds a queue record followed by job records, so a second descriptor is needed to
  // lay out the jobs.
  p.auxdata_enc(ZnSMBCAnsiString(ZnRAPDesc::kPrintJob1));
  ZnSMBCLanman_ReqData d;
  if (SendRAP(*this, emptyPacket_, p, d) != kDone) return kFailed;
  storage_.printer = &printer;
  storage_.joblist = &jobs;
  storage_.infolevel = 2;
  jobs.Flush();
  // Must come before StartOperation, which with a null callback already waits there for the reply
  // that these buffers gather.
  EmptyTransBuffers();
  return StartOperation(V::StatePrintQueue, cb);
}

ZnSMBClient::Result ZnSMBClient::GetPrintQueueCB() {
  ZnSMBCLanman_RespParams p;
  ZnSMBCLanman_RespData d;
  const Result read = ReadRAP(*this, setupBuffer_, paramsBuffer_, dataBuffer_, ipcError_, V::IPCDOSPrintGetInfo,
                              storage_.infolevel, {ZnRAPStatus::kSuccess}, p, d);
  if (read != kDone) return read;
  // RAP string pointers are in the server's own terms: the converter is subtracted from the low
  // word to find the text in the data block. With a low word of 0x1234 and a converter of 0x1200
  // the string starts at byte 0x34.
  const uint16_t converter = p.convertor();
  const ZnSMBCLanman_PRQINFO& queue = d.printqinfo();
  ZnSMBCPrinterObject& printer = *storage_.printer;
  // The printer is filled in step by step, so a bad string offset further down fails the operation
  // with the status, and perhaps some strings, already replaced.
  printer.status = queue.status();
  if (DecodeStringOffset(printer.comment, dataBuffer_, Offset(queue.comment_offset()), converter) != kDone ||
      DecodeStringOffset(printer.destinations, dataBuffer_, Offset(queue.destination_offset()), converter) != kDone ||
      DecodeStringOffset(printer.separatorfile, dataBuffer_, Offset(queue.seperator_file_offset()), converter) !=
          kDone ||
      DecodeStringOffset(printer.printprocessor, dataBuffer_, Offset(queue.print_processor_offset()), converter) !=
          kDone)
    return kFailed;
  // The iterator wants a non-const list; the cast serves only that, as the loop just reads the
  // entries.
  ZnDListIterator<ZnSMBCLanman_PRJINFO> it(const_cast<ZnSMBCLanman_RespData::Jobs&>(d.printqjobs()));
  while (it++) {
    const ZnSMBCLanman_PRJINFO& entry = *it.Current();
    ZnSMBCSpoolFileObject job(*ipcTree_, ZnUniString());
    // The job's comment serves as its path, the counterpart of JobCall, which writes the path into
    // the comment. If an offset is bad the operation fails, but jobs inserted earlier stay in the
    // caller's list.
    if (DecodeStringOffset(job.path, dataBuffer_, Offset(entry.comment_offset()), converter) != kDone) return kFailed;
    job.jobid = entry.jobid();
    job.username = From8Bit(entry.user_name());
    job.modtime = ZnTimeVal(entry.time_submitted(), 0);
    job.size = entry.size();
    job.status = SpoolStatus(entry.status());
    storage_.joblist->Insert(job);
  }
  return kDone;
}

// Controls a print job in one or two steps. With a known job number the RAP call goes out at once;
// with askJobId an IOCTL on the job's open file fetches the number first, and ModifyPrintJobCB
// sends the RAP call when it arrives.
ZnSMBClient::Result ZnSMBClient::ModifyPrintJob(ZnSMBCSpoolFileObject& job, V::LanmanIPC function, bool askJobId,
                                                Callback* cb) {
  if (CheckReadyOnTree(TidOf(ipcTree_.get())) != kDone) return kFailed;
  const bool controls = function == V::IPCDOSPrintJobDel || function == V::IPCDOSPrintJobPause ||
                        function == V::IPCDOSPrintJobContinue || function == V::IPCDOSPrintJobSetInfo;
  // IPCDOSPrintGetInfo stands for "only fetch the job number", so it makes sense only together
  // with askJobId. Any other function outside the four controls is refused before anything is
  // sent.
  if (!controls && !(function == V::IPCDOSPrintGetInfo && askJobId)) return Reason(V::ErrNotSupported);
  Result sent = kFailed;
  if (askJobId) {
    sent = SendIoctl(job.fid, kIoctlPrinter, kIoctlJobId, emptyPacket_, emptyPacket_);
  } else {
    ZnSMBCLanman_ReqParams p;
    ZnSMBCLanman_ReqData d;
    JobCall(function, job, encoding8Bit_, p, d);
    sent = SendRAP(*this, emptyPacket_, p, d);
  }
  if (sent != kDone) return kFailed;
  storage_.job = &job;
  storage_.function = function;
  storage_.askJobId = askJobId;
  EmptyTransBuffers();
  return StartOperation(V::StateModifyPrintJob, cb);
}

ZnSMBClient::Result ZnSMBClient::ModifyPrintJobCB() {
  ZnSMBCSpoolFileObject& job = *storage_.job;
  // The command tells which of the two requests was answered, since both steps run under the same
  // operation state.
  switch (header_.command()) {
    case V::CmdIoctl: {
      const Result read = RecvIoctl(paramsBuffer_, dataBuffer_);
      if (read != kDone) return read;
      // The job number is the first 16-bit word of the data. Fewer than two bytes would make the
      // load run past the buffer; extra bytes are ignored.
      if (paramsBuffer_.Length() != 0 || dataBuffer_.Length() < 2) return Reason(V::ErrRead);
      job.jobid = ZnLoad<uint16_t>(dataBuffer_.Data());
      // Nothing but the number was wanted, so the operation ends without a RAP call.
      if (storage_.function == V::IPCDOSPrintGetInfo) return kDone;
      ZnSMBCLanman_ReqParams p;
      ZnSMBCLanman_ReqData d;
      JobCall(storage_.function, job, encoding8Bit_, p, d);
      // The same buffers gather the next reply, so the IOCTL's bytes have to go before the RAP
      // call is sent. Returning kPending keeps the operation alive for that second reply.
      EmptyTransBuffers();
      return SendRAP(*this, emptyPacket_, p, d) == kDone ? kPending : kFailed;
    }
    case V::CmdTrans: {
      ZnSMBCLanman_RespParams p;
      ZnSMBCLanman_RespData d;
      const Result read = ReadRAP(*this, setupBuffer_, paramsBuffer_, dataBuffer_, ipcError_, storage_.function,
                                  kZnRAPNoLevel, {ZnRAPStatus::kSuccess}, p, d);
      if (read != kDone) return read;
      // Done only after the server confirmed the deletion; pausing, continuing or renaming leaves
      // the open state alone.
      if (storage_.function == V::IPCDOSPrintJobDel) job.open = 0;
      return kDone;
    }
    default: return Reason(V::ErrInternal);
  }
}

ZnSMBClient::Result ZnSMBClient::GetServerTime(ZnSMBCTimeObject& time, Callback* cb) {
  if (CheckReadyOnTree(TidOf(ipcTree_.get())) != kDone) return kFailed;
  ZnSMBCLanman_ReqParams p = Call(V::IPCNetRemoteTOD, ZnRAPDesc::kRemoteTOD, ZnRAPDesc::kTimeOfDay);
  // This call has no information level, so the field that holds the level elsewhere carries its
  // single number.
  p.infolevel(kTODBuffer);  // the receive length
  ZnSMBCLanman_ReqData d;
  if (SendRAP(*this, emptyPacket_, p, d) != kDone) return kFailed;
  storage_.time = &time;
  EmptyTransBuffers();
  return StartOperation(V::StateTime, cb);
}

ZnSMBClient::Result ZnSMBClient::GetServerTimeCB() {
  ZnSMBCLanman_RespParams p;
  ZnSMBCLanman_RespData d;
  const Result read = ReadRAP(*this, setupBuffer_, paramsBuffer_, dataBuffer_, ipcError_, V::IPCNetRemoteTOD,
                              kZnRAPNoLevel, {ZnRAPStatus::kSuccess}, p, d);
  if (read != kDone) return read;
  const ZnSMBCLanman_TOD& tod = d.timeofday();
  // The first 32-bit field counts milliseconds since an arbitrary start;
  // the part of a second is in the hundredths.
  const uint32_t hundredths = tod.hundredths() < 100 ? tod.hundredths() : 99;
  storage_.time->time = ZnTimeVal(tod.epocseconds(), hundredths * 10000);
  // The zone is a signed count of minutes in an unsigned word, turned into seconds. 0xFFC4 is read
  // as -60 and gives -3600; without the cast it would count as 65476 minutes.
  storage_.time->zone = int32_t{static_cast<int16_t>(tod.timezone())} * 60;
  return kDone;
}

ZnSMBClient::Result ZnSMBClient::GetUserInfo(ZnSMBCUserObject& user, Callback* cb) {
  if (CheckReadyOnTree(TidOf(ipcTree_.get())) != kDone) return kFailed;
  ZnSMBCLanman_ReqParams p = Call(V::IPCNetUserGetInfo, ZnRAPDesc::kNamedInfo, ZnRAPDesc::kUserInfo11);
  p.username(WireString(user.name, encoding8Bit_));
  p.infolevel(11);
  p.bufsize(kReceiveBuffer);
  ZnSMBCLanman_ReqData d;
  if (SendRAP(*this, emptyPacket_, p, d) != kDone) return kFailed;
  storage_.user = &user;
  // Kept for the callback, which must parse the record at the level that was asked for.
  storage_.infolevel = 11;
  EmptyTransBuffers();
  return StartOperation(V::StateUserInfo, cb);
}

ZnSMBClient::Result ZnSMBClient::GetUserInfoCB() {
  ZnSMBCLanman_RespParams p;
  ZnSMBCLanman_RespData d;
  const Result read = ReadRAP(*this, setupBuffer_, paramsBuffer_, dataBuffer_, ipcError_, V::IPCNetUserGetInfo,
                              storage_.infolevel, {ZnRAPStatus::kSuccess}, p, d);
  if (read != kDone) return read;
  // Checked before the assignment, so an unknown privilege fails the operation and leaves the user
  // object unchanged.
  if (d.userinfo().priv() > kHighestPrivilege) return Reason(V::ErrRead);
  storage_.user->privilege = d.userinfo().priv();
  return kDone;
}

ZnSMBClient::Result ZnSMBClient::ListShares(ZnDList<ZnSMBCShareObject>& shares, Callback* cb) {
  if (CheckReadyOnTree(TidOf(ipcTree_.get())) != kDone) return kFailed;
  ZnSMBCLanman_ReqParams p = Call(V::IPCNetShareEnum, ZnRAPDesc::kEnum, ZnRAPDesc::kShareInfo1);
  p.infolevel(1);
  p.bufsize(kReceiveBuffer);
  ZnSMBCLanman_ReqData d;
  if (SendRAP(*this, emptyPacket_, p, d) != kDone) return kFailed;
  storage_.sharelist = &shares;
  storage_.infolevel = 1;
  // Emptied after the send and before the wait, so the list ends up with entries of this reply
  // only.
  shares.Flush();
  EmptyTransBuffers();
  return StartOperation(V::StateListShares, cb);
}

ZnSMBClient::Result ZnSMBClient::ListSharesCB() {
  ZnSMBCLanman_RespParams p;
  ZnSMBCLanman_RespData d;
  // "More data": the list is what fitted into the receive buffer.
  const Result read = ReadRAP(*this, setupBuffer_, paramsBuffer_, dataBuffer_, ipcError_, V::IPCNetShareEnum,
                              storage_.infolevel, {ZnRAPStatus::kSuccess, ZnRAPStatus::kMoreData}, p, d);
  if (read != kDone) return read;
  ZnDListIterator<ZnSMBCLanman_SHAREINFO> it(const_cast<ZnSMBCLanman_RespData::Shares&>(d.shares()));
  while (it++) {
    const ZnSMBCLanman_SHAREINFO& entry = *it.Current();
    // An entry of a type beyond the known ones is left out without failing the rest of the list.
    if (entry.service() > V::ServiceIPC) continue;
    ZnSMBCShareObject share(ipcTree_->server, From8Bit(entry.name()).Uppered());
    share.service = entry.service();
    // A bad comment offset ends the operation with a failure, though shares inserted before it
    // remain in the list.
    if (DecodeStringOffset(share.comment, dataBuffer_, Offset(entry.comment_offset()), p.convertor()) != kDone)
      return kFailed;
    storage_.sharelist->Insert(share);
  }
  return kDone;
}

// Lists the servers of a domain, at level 100 when details are wanted and at level 1 otherwise.
// The upper-case domain, type mask and buffer size are kept because ListServersCB may have to put
// the same question again at the plain level.
ZnSMBClient::Result ZnSMBClient::ListServers(const ZnUniString& domain, ZnDList<ZnSMBCServerObject>& servers,
                                             uint32_t typeMask, bool detail, Callback* cb, uint16_t bufferSize) {
  if (CheckReadyOnTree(TidOf(ipcTree_.get())) != kDone) return kFailed;
  const uint32_t level = detail ? 100 : 1;
  const ZnUniString upper = domain.Uppered();
  if (bufferSize == 0) bufferSize = kReceiveBuffer;
  listServersBuffer_ = bufferSize;
  ZnSMBCLanman_ReqParams p = ServerEnum(level, typeMask, upper, encoding8Bit_, bufferSize);
  ZnSMBCLanman_ReqData d;
  if (SendRAP(*this, emptyPacket_, p, d) != kDone) return kFailed;
  listServersTypeMask_ = typeMask;
  storage_.servertype = typeMask;
  storage_.serverdomain = upper;
  storage_.detail = detail;
  storage_.infolevel = level;
  storage_.serverlist = &servers;
  servers.Flush();
  EmptyTransBuffers();
  return StartOperation(V::StateListServers, cb);
}

ZnSMBClient::Result ZnSMBClient::ListServersCB() {
  ZnSMBCLanman_RespParams p;
  ZnSMBCLanman_RespData d;
  // Taken before the level can change below. The two refusals, "not supported" and "invalid
  // level", are accepted only while level 100 is in use; after the fallback to level 1 they end
  // the operation with ErrIPC, so the request is repeated at most once.
  const bool detailed = storage_.infolevel == 100;
  const Result read =
      ReadRAP(*this, setupBuffer_, paramsBuffer_, dataBuffer_, ipcError_, V::IPCNetServerEnum, storage_.infolevel,
              detailed ? std::initializer_list<uint16_t>{ZnRAPStatus::kSuccess, ZnRAPStatus::kMoreData,
                                                         ZnRAPStatus::kNotSupported, ZnRAPStatus::kInvalidLevel}
                       : std::initializer_list<uint16_t>{ZnRAPStatus::kSuccess, ZnRAPStatus::kMoreData},
              p, d);
  if (read != kDone) return read;
  // With "more data" the entries that fitted are kept; IPCError() tells.
  if (p.status() != ZnRAPStatus::kSuccess && p.status() != ZnRAPStatus::kMoreData) {
    // A server without the detailed level is asked for the plain one.
    storage_.infolevel = 1;
    // Repeats the question with the stored values, changing only the level. The answer comes back
    // to this method, and its status replaces the refusal in ipcError_.
    ZnSMBCLanman_ReqParams again =
        ServerEnum(1, listServersTypeMask_, storage_.serverdomain, encoding8Bit_, listServersBuffer_);
    ZnSMBCLanman_ReqData none;
    // Clears the refused reply so that the second one is gathered from the start.
    EmptyTransBuffers();
    return SendRAP(*this, emptyPacket_, again, none) == kDone ? kPending : kFailed;
  }
  ZnDListIterator<ZnSMBCLanman_SERVERINFO> it(const_cast<ZnSMBCLanman_RespData::Servers&>(d.servers()));
  while (it++) {
    const ZnSMBCLanman_SERVERINFO& entry = *it.Current();
    ZnSMBCServerObject server;
    server.name = From8Bit(entry.name());
    server.major = entry.version_major();
    server.minor = entry.version_minor();
    server.type = entry.service();
    if (DecodeStringOffset(server.comment, dataBuffer_, Offset(entry.comment_offset()), p.convertor()) != kDone)
      return kFailed;
    // The first octet is the high byte of the little-endian word.
    if (detailed) server.address = ZnInetAddr(entry.ipv4_address());
    storage_.serverlist->Insert(server);
  }
  return kDone;
}

// Runs a TRANSACTION whose blocks are raw bytes, with no RAP layout applied or checked. The three
// output buffers are emptied only after a successful send and must outlive the operation, because
// the reply is gathered directly in them.
ZnSMBClient::Result ZnSMBClient::Transaction(const ZnSMBCTreeObject& tree, const ZnUniString& name,
                                             const ZnByteBuffer& setup, const ZnByteBuffer& params,
                                             const ZnByteBuffer& data, ZnByteBuffer& setupOut, ZnByteBuffer& paramsOut,
                                             ZnByteBuffer& dataOut, Callback* cb) {
  if (CheckReadyOnTree(tree.tid) != kDone) return kFailed;
  ZnSMBCPacket s, p, d;
  s.data = setup;
  p.data = params;
  d.data = data;
  if (SendTrans(name, s, p, d, false) != kDone) return kFailed;
  setupOut = ZnByteBuffer();
  paramsOut = ZnByteBuffer();
  dataOut = ZnByteBuffer();
  storage_.setupOut = &setupOut;
  storage_.paramsOut = &paramsOut;
  storage_.dataOut = &dataOut;
  return StartOperation(V::StateTransaction, cb);
}

ZnSMBClient::Result ZnSMBClient::TransactionCB() {
  // The result passes through unchanged: pending while pieces are missing, done when all have
  // come. Any status inside the returned blocks is left for the caller to interpret, and after a
  // failure the buffers may hold part of a reply.
  return RecvTrans(*storage_.setupOut, *storage_.paramsOut, *storage_.dataOut);
}
