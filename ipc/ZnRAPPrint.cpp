// The print-queue functions: DosPrintQGetInfo, DosPrintQEnum and
// DosPrintJobDel over the printer shares' queue dumps.
#include "ipc/ZnIPCConnectionTree.h"
#include "ipc/ZnIPCHost.h"
#include "ipc/ZnRAP.h"
#include "ipc/ZnRAPRecords.h"
#include "shares/ZnPrintConnectionTree.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"

namespace {

constexpr uint16_t kPriority = 5;
constexpr uint32_t kDriverVersion = 1000;

// Where the next record goes in the data block, and the strings to place
// after the records.
struct QueueReply {
  ZnRAPCall& call;
  uint32_t offset = 0;
};

// A refusal the caller passes over must not leave an error reply behind
// for the RAP reply to be appended to.
void ForgetRefusal(ZnSMBRequest& request) {
  if (request.HasReply()) request.DiscardReply();
}

ZnUniString Text(const QueueReply& q, const ZnPrintText& text) { return q.call.FromSession(text.Value()); }

// Status 50 for a level or descriptor no queue record has: answering 0 with
// queues counted but no records sent would make clients read records that
// are not there.
constexpr uint32_t kNoRecord = 0xFFFFFFFF;

// One queue record; 0, kNoRecord, or GetGlobalInfo's result.
uint32_t fill_in_pq_global(ZnPrintConnectionTree& tree, const ZnCString& descriptor, const ZnCString& auxDescriptor,
                           uint32_t level, QueueReply& q) {
  ZnPrinterGlobalInfo info;
  if (const uint32_t result = tree.GetGlobalInfo(info); result != 0) return result;

  const ZnUniString share = tree.ShareName();
  ZnLANMANIPCPrintQueueInfo record(descriptor, level);
  record.queue_name(ZnRAPText<13>(q.call.ToSession(share)));
  record.priority(kPriority);
  record.start_time(0);
  record.until_time(0);
  record.status(info->status);
  // At level 2 the count says how many job records follow the queue, so a
  // job descriptor those records do not have makes it 0.
  uint32_t jobs = tree.Queue().Count();
  if (level == 2 && ZnLANMANIPCPrintJobInfo(auxDescriptor, 2).HowBig() == 0) jobs = 0;
  record.job_count(static_cast<uint16_t>(jobs > 0xFFFF ? 0xFFFF : jobs));
  const uint32_t size = record.HowBig();
  if (size == 0) return kNoRecord;

  using Q = ZnLANMANIPCPrintQueueInfo;
  auto at = [&](Q::Pointer p) { return record.PointerAt(p); };
  // The driver data travels as its 40 bytes, one Latin-1 character each,
  // which the Latin-1 string area gives back unchanged.
  if (at(Q::driver_data) != kZnRAPNoPointer) {
    ZnLANMANIPCPrintDriverDataInfo driver;
    driver.version(kDriverVersion);
    driver.device_name(ZnRAPText<32>(ZnCString("NULL")));
    q.call.Point(q.offset, at(Q::driver_data), ZnUniString::CreateFrom(driver.Where(), driver.HowBig(), kLatin1, 0));
  }
  q.call.Point(q.offset, at(Q::queue), share);
  q.call.Point(q.offset, at(Q::printers), share);
  q.call.Point(q.offset, at(Q::separator_file), ZnUniString());
  q.call.Point(q.offset, at(Q::print_processor), Text(q, info->print_processor_name));
  q.call.Point(q.offset, at(Q::destinations), Text(q, info->device_name));
  q.call.Point(q.offset, at(Q::parameters), ZnUniString());
  q.call.Point(q.offset, at(Q::comment), Text(q, info->comment));
  q.call.Point(q.offset, at(Q::driver_name), ZnUniString("NULL"));
  q.call.Append(record);
  q.offset += size;
  return 0;
}

// One job record per job of the queue, in dump order; stops at a descriptor
// the job record does not know.
uint32_t fill_in_pq_entries(ZnPrintConnectionTree& tree, const ZnCString& auxDescriptor, uint32_t level,
                            QueueReply& q) {
  ZnPrintQueue queue = tree.Queue();
  queue.Rewind();
  ZnPrintQueueItemInfo job;
  uint16_t position = 0;
  while (queue.Next(job)) {
    ++position;
    ZnLANMANIPCPrintJobInfo record(auxDescriptor, level);
    record.job_id(job->job_id);
    record.status(job->status);
    record.user_name(ZnRAPText<21>(job->user_name.Value()));
    record.notify_name(ZnRAPText<16>(ZnCString()));
    record.data_type(ZnRAPText<10>(ZnCString("PM_Q_RAW")));
    record.position(position);
    record.time_submitted(job->time_submitted);
    record.size(job->size);
    const uint32_t size = record.HowBig();
    if (size == 0) return 0;
    using J = ZnLANMANIPCPrintJobInfo;
    q.call.Point(q.offset, record.PointerAt(J::parameters), ZnUniString());
    q.call.Point(q.offset, record.PointerAt(J::status_text), Text(q, job->status_string));
    q.call.Point(q.offset, record.PointerAt(J::comment), Text(q, job->comment));
    q.call.Append(record);
    q.offset += size;
  }
  return 0;
}

}  // namespace

unsigned int ZnIPCConnectionTree::ipcLANMAN_DosPrintQGetInfo(ZnRAPCall& call) {
  ZnLANMANIPCParamReturn& reply = call.reply;
  reply.queue_info_total(0);
  if (!call.ParamDescIs(ZnRAPDesc::kNamedInfo) || host_ == nullptr) return 0;

  ZnPrintConnectionTree* tree = host_->PipePrintTree(call.FromSession(call.in.name));
  if (tree == nullptr) {
    reply.status(ZnRAPStatus::kQueueNotFound);
    return 0;
  }
  if (const uint32_t refused = tree->RefreshQueue(call.request); refused != 0) return refused;
  QueueReply q{call};
  const uint32_t result = fill_in_pq_global(*tree, call.in.dataDesc, call.in.auxDesc, call.in.level, q);
  if (result == kNoRecord) {
    reply.status(ZnRAPStatus::kNotSupported);
    return 0;
  }
  if (result != 0) return result;
  if (call.in.level == 2) fill_in_pq_entries(*tree, call.in.auxDesc, 2, q);
  call.FillStrings(kLatin1);
  const uint32_t length = call.data.Length();
  reply.queue_info_total(static_cast<uint16_t>(length));
  if (call.in.bufferSize < length) {
    reply.status(ZnRAPStatus::kBufTooSmall);
    call.data.Clear();
  } else {
    reply.status(ZnRAPStatus::kSuccess);
  }
  return 0;
}

unsigned int ZnIPCConnectionTree::ipcLANMAN_DosPrintQEnum(ZnRAPCall& call) {
  ZnLANMANIPCParamReturn& reply = call.reply;
  reply.queue_enum_returned(0);
  reply.queue_enum_available(0);
  if (!call.ParamDescIs(ZnRAPDesc::kEnum) || host_ == nullptr) return 0;

  ZnDList<ZnIPCHost::Share> shares(8);
  if (const unsigned int error = host_->PipeShareList(call.request, shares); error != 0) return error;
  QueueReply q{call};
  uint32_t returned = 0;
  uint32_t available = 0;
  ZnDListIterator<ZnIPCHost::Share> it(shares);
  while (it++) {
    if (it.Current()->type != ZnIPCHost::Share::PrintQueue) continue;
    ++available;
    ZnPrintConnectionTree* tree = host_->PipePrintTree(it.Current()->name);
    if (tree == nullptr) continue;
    if (tree->RefreshQueue(call.request) != 0) {
      ForgetRefusal(call.request);
      continue;
    }
    const uint32_t result = fill_in_pq_global(*tree, call.in.dataDesc, call.in.auxDesc, call.in.level, q);
    if (result == kNoRecord) {
      reply.status(ZnRAPStatus::kNotSupported);
      reply.queue_enum_available(0);
      call.data.Clear();
      return 0;
    }
    if (result != 0) continue;
    if (call.in.level == 2) fill_in_pq_entries(*tree, call.in.auxDesc, 2, q);
    ++returned;
  }
  call.FillStrings(kLatin1);
  reply.queue_enum_available(static_cast<uint16_t>(available > 0xFFFF ? 0xFFFF : available));
  if (call.in.bufferSize < call.data.Length()) {
    reply.status(ZnRAPStatus::kBufTooSmall);
    call.data.Clear();
    returned = 0;
  } else {
    reply.status(ZnRAPStatus::kSuccess);
  }
  reply.queue_enum_returned(static_cast<uint16_t>(returned > 0xFFFF ? 0xFFFF : returned));
  return 0;
}

// Status 0 only when a removal was started; 50 when a queue holding the job
// has no removal command; 5 when some queue refused the caller and none
// removed the job; 2151 when no queue holds it.
unsigned int ZnIPCConnectionTree::ipcLANMAN_DosRmPrintJob(ZnRAPCall& call) {
  if (!call.ParamDescIs(ZnRAPDesc::kJob) || host_ == nullptr) return 0;
  ZnDList<ZnIPCHost::Share> shares(8);
  if (const unsigned int error = host_->PipeShareList(call.request, shares); error != 0) return error;
  constexpr uint32_t kNoSuchJob = 0x0502;
  bool refused = false;
  bool unsupported = false;
  ZnDListIterator<ZnIPCHost::Share> it(shares);
  while (it++) {
    if (it.Current()->type != ZnIPCHost::Share::PrintQueue) continue;
    ZnPrintConnectionTree* tree = host_->PipePrintTree(it.Current()->name);
    if (tree == nullptr) continue;
    uint32_t result = tree->RefreshQueue(call.request);
    if (result == 0) result = tree->RemoveJob(call.request, call.in.jobId);
    if (result == 0) {
      call.reply.status(ZnRAPStatus::kSuccess);
      return 0;
    }
    ForgetRefusal(call.request);
    if (result == ZnSMBErr::ERRSRV_ERRnosupport) {
      unsupported = true;
    } else if (result != kNoSuchJob) {
      refused = true;
    }
  }
  call.reply.status(unsupported ? ZnRAPStatus::kNotSupported
                    : refused   ? ZnRAPStatus::kAccessDenied
                                : ZnRAPStatus::kJobNotFound);
  return 0;
}
