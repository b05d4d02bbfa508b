/*
 * Carries out one print command against an SMB server: it sends a file or standard input as a job,
 * lists printers and their queues, or deletes, pauses or resumes a job. Run fetches the password
 * if asked to, then Connect splits the UNC name, finds the server through Lookup and logs on, and
 * one action uses the resulting client. The server's machine and the password that opened the
 * session are kept, so a second Connect needs no new lookup and Print can present the password to
 * the share. Actions return 0 or 1 as the exit status.
 */
#include "tools/qlncprint/ZnCPrint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/ZnCallback.h"
#include "foundation/ZnDList.h"
#include "netbios/ZnNBTNameQuery.h"
#include "smbclient/ZnSMBCObjects.h"
#include "smbclient/ZnSMBClient.h"
#include "smbclient/ZnSMBClientUtils.h"
#include "smbclient/generated/smbclientvalues.h"
#include "system/ZnDNSCache.h"
#include "system/ZnEventLoop.h"
#include "system/ZnInetAddr.h"
#include "system/ZnMachine.h"
#include "system/ZnSecretPrompt.h"
#include "system/ZnSysInfo.h"
#include "tools/qlncprint/ZnCPrintFormat.h"

namespace {

using V = ZnSMBClientValues;
// Every text conversion of the tool is ISO-8859-1 without option bits.
constexpr unsigned kSessionPort = 139;
// Counts the prompts after the first try, so one LogOn makes at most four tries.
constexpr int kMaxPrompts = 3;
constexpr const char* kStdinTitle = "Ryk Quillfen Print 3.0";

ZnUniString Uni(const std::string& s) {
  return ZnUniString::CreateFrom(s.data(), static_cast<unsigned>(s.size()), kLatin1, 0);
}

std::string Text(const ZnUniString& s) {
  const ZnByteBuffer b = s.AsEncoding(kLatin1, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

void Out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
// Standard output is flushed first, so that messages keep their order when both streams go to the
// same place.
void Err(const std::string& s) {
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// clear() alone would only set the length to 0 and leave the characters in memory. The volatile
// pointer keeps the compiler from dropping the zeroing as useless.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Reads one line from the terminal with echo off; false without a terminal.
bool ReadSecret(const std::string& prompt, std::string& out) {
  // Uses the controlling terminal and not descriptor 0, which may be carrying the data to print.
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  const bool got = ZnSecretPrompt::Read(fd, fd, prompt, out);
  ::close(fd);
  return got;
}

bool HaveTerminal() {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// One line of standard input, read a byte at a time so that what follows
// stays there for "--print -".
std::string ReadLineFromStdin() {
  std::string line;
  char c = 0;
  while (::read(0, &c, 1) == 1 && c != '\n') line += c;
  // Drops the \r of a CRLF line end: "abc\r\n" gives "abc". End of input also ends the line, so no
  // input gives an empty string.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Grows the buffer by 1 MiB ahead of each read and cuts it to the bytes received at the end. False
// on a read error or when the data is too long.
bool ReadAll(int fd, ZnByteBuffer& out) {
  constexpr uint32_t kStep = 1 << 20;
  uint32_t have = 0;
  for (;;) {
    // Written as a subtraction because have + kStep could wrap around in 32 bits. The last length
    // that may still grow is 4294967295 - 1048576 = 4293918719.
    if (UINT32_MAX - have < kStep) return false;  // the client writes at 32-bit offsets
    out.SetLength(have + kStep);
    const ssize_t n = ::read(fd, out.WritableData() + have, kStep);
    if (n < 0) return false;
    if (n == 0) break;
    have += static_cast<uint32_t>(n);
  }
  out.SetLength(have);
  return true;
}

// Empty entries are kept: "a::b" gives "a", "" and "b", and an empty string gives one empty entry.
std::vector<std::string> SplitColons(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t colon = s.find(':', start);
    out.push_back(s.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// Resolves every entry, keeping each entry's whole address list in order.
bool ResolveList(const char* variable, ZnDList<ZnInetAddr>& out) {
  // Takes the variable's value, not its name. The first entry that does not resolve fails the
  // whole list, though out may already hold the addresses of earlier entries.
  for (const std::string& entry : SplitColons(variable)) {
    ZnDList<ZnInetAddr> one(4);
    if (ZnDNS::GetAddressList(Uni(entry), one, false) != ZnDNSCache::kFound) {
      Err("Address not found: " + entry + "\n");
      return false;
    }
    // The iterator starts before the first element; the first it++ moves onto it.
    ZnDListIterator<ZnInetAddr> it(one);
    while (it++) out.Insert(*it.Current());
  }
  return true;
}

// Ends the lookup's loop with the query's outcome: 1 answered, 0 not.
class QueryDone : public ZnCallback<bool> {
 public:
  explicit QueryDone(ZnEventLoop* loop) : loop_(loop) {}
  // The value given here is what EnterEventLoop returns to the code waiting in Lookup.
  void Dispatch(bool answered) override { loop_->ExitEventLoop(answered ? 1 : 0); }

 private:
  ZnEventLoop* loop_;
};

}  // namespace

// Makes a NetBIOS name from a host name's first label: "lp1.office" gives "lp1". A label of digits
// alone is taken for part of a numeric address, so the generic "*SMBSERVER" is used; an empty
// label ends there too.
std::string ZnCPrint::FallbackName(const std::string& host) {
  const std::string label = host.substr(0, host.find('.'));
  for (const char c : label)
    if (c < '0' || c > '9') return label;
  return "*SMBSERVER";
}

struct ZnCPrint::Server {
  ZnMachine machine;
  std::string password;  // the one the session was opened with
};

ZnCPrint::ZnCPrint(ZnCPrintOptions options, std::string login)
    : options_(std::move(options)), login_(std::move(login)), server_(std::make_unique<Server>()) {}

ZnCPrint::~ZnCPrint() {
  // The client was built on the loop, so it has to go before the loop does.
  client_.reset();
  loop_.reset();
  Wipe(options_.password);
  Wipe(server_->password);
}

void ZnCPrint::PrintError(int result) const {
  // Only kFailed has a reason to ask the client for; other results get the general message. Both
  // go to standard output.
  if (result == ZnSMBClient::kFailed && client_) Out(Text(client_->ReasonAsString()) + "\n");
  else Out("There has been an internal error\n");
}

// Fills server_->machine with a name and an address on port 139. The sources are tried in order:
// the WINS servers, a broadcast, then DNS.
bool ZnCPrint::Lookup(const std::string& name) {
  // The broadcast list is required even where WINS or DNS would answer: without it the lookup ends
  // before any query.
  const char* bcast = std::getenv("QLNC_BCAST");
  if (bcast == nullptr) {
    Err("Error: QLNC_BCAST not set\n");
    return false;
  }
  ZnDList<ZnInetAddr> broadcasts(4);
  if (!ResolveList(bcast, broadcasts) || broadcasts.Empty()) return false;
  ZnDList<ZnInetAddr> wins(4);
  if (const char* w = std::getenv("QLNC_WINS"); w != nullptr && !ResolveList(w, wins)) return false;
  if (name.empty()) return false;
  ZnMachine& m = server_->machine;
  m.Name(Uni(name), ZnMachine::kServer);

  // The queries run on a loop of their own, gone with the lookup.
  ZnEventLoop loop(nullptr);
  ZnNBTNameQuery query(&loop, 0);
  query.SetDefaults(0, ZnTimeVal(0, 400000));
  QueryDone done(&loop);
  ZnDList<ZnInetAddr> answer(4);
  // Runs the loop until QueryDone ends it, then takes the first address of the answer. It yields
  // false for no answer, which lets the next source be tried.
  const auto answered = [&] {
    if (loop.EnterEventLoop() != 1 || query.LookupResults(answer) != 1) return false;
    ZnDListIterator<ZnInetAddr> a(answer);
    a++;
    ZnInetAddr address = *a.Current();
    address.Port(kSessionPort);
    m.Name(address);
    return true;
  };
  if (!wins.Empty()) {
    // Anything but 1 from this call ends the whole lookup; a query that merely goes unanswered
    // falls through to the broadcast.
    if (query.Lookup(m, wins, &done, -1, ZnTimeVal(), false) != 1) return false;
    if (answered()) return true;
  }
  if (query.Lookup(m, broadcasts, &done, -1, ZnTimeVal(), true) == 1 && answered()) return true;

  // DNS yields an address but no NetBIOS name. The name comes from the option if set, else from
  // the host's own node status, else from FallbackName.
  ZnDList<ZnInetAddr> found(4);
  if (ZnDNS::GetAddressList(Uni(name), found, false) != ZnDNSCache::kFound || found.Empty()) return false;
  ZnDListIterator<ZnInetAddr> first(found);
  first++;
  ZnInetAddr address = *first.Current();
  address.Port(kSessionPort);
  if (!options_.netbiosname.empty()) {
    m.Name(Uni(options_.netbiosname), ZnMachine::kServer);
    m.Name(address);
    return true;
  }
  ZnMachine target(ZnUniString(""), ZnMachine::kWorkstation);
  target.Name(address);
  if (query.NodeStatus(target, &done, -1, ZnTimeVal(), false) == 1 && loop.EnterEventLoop() == 1) {
    ZnDList<ZnMachine> names(8);
    query.NodeStatusResults(names);
    ZnDListIterator<ZnMachine> it(names);
    // The first entry of type server replaces the machine. If the reply lists none, the name set
    // at the start stays and just the address is added.
    while (it++) {
      if (it.Current()->Type() != ZnMachine::kServer) continue;
      m = *it.Current();
      return true;
    }
    m.Name(address);
    return true;
  }
  m.Name(Uni(FallbackName(name)), ZnMachine::kServer);
  m.Name(address);
  return true;
}

bool ZnCPrint::Connect(const std::string& unc, ZnSMBCTreeObject& tree) {
  ZnUniString server, share, uncShare, rest;
  // Only a server with an optional share is accepted; a path after the share makes the argument
  // invalid.
  if (ZnSMBClientUtils::DecodeUNC(Uni(unc), server, share, uncShare, rest) != 1 || rest.Length() != 0 ||
      server.Length() == 0) {
    Err("Invalid input argument: " + unc + "\n");
    return false;
  }
  // On a second Connect, as PrintQueue makes, the address is already known and the lookup is
  // skipped.
  if (!server_->machine.IsAddressKnown() && !Lookup(Text(server))) {
    Err("Server not found: " + Text(server) + "\n");
    return false;
  }
  tree = ZnSMBCTreeObject(server_->machine, share);
  if (!loop_) loop_ = std::make_unique<ZnEventLoop>(nullptr);
  // The old client goes before a new one is made on the same loop, so each Connect starts with a
  // fresh session.
  client_.reset();
  client_ = std::make_unique<ZnSMBClient>(loop_.get());
  if (const char* d = std::getenv("QLNC_DOMAIN"); d != nullptr && *d != '\0') client_->NativeDomain(Uni(d));
  return LogOn();
}

bool ZnCPrint::LogOn() {
  std::string password;
  int prompts = 0;
  int last = ZnSMBClient::kFailed;
  for (int pass = 0;; ++pass) {
    if (pass == 0) {
      // With prompt set, the first try sends "\n" in place of the stored password; the user is
      // asked only once the server has refused it.
      password = options_.prompt ? "\n" : options_.password;
    } else {
      // No terminal, or the prompts used up: the refusal stands.
      if (prompts == kMaxPrompts || !HaveTerminal() || !ReadSecret("Password for " + options_.user + "? ", password)) {
        Wipe(password);
        PrintError(last);
        return false;
      }
      ++prompts;
    }
    const ZnUniString user = Uni(options_.user), secret = Uni(password);
    // The first pass opens the session; later passes retry on the same client with the newly typed
    // password.
    last = pass == 0 ? client_->OpenSession(server_->machine, ZnSysInfoHostName(), user, secret, nullptr)
                     : client_->OpenSessionRetry(user, secret, nullptr);
    if (last == ZnSMBClient::kDone) {
      Wipe(server_->password);
      // Keeps the accepted password, which may be a typed one and differ from options_.password;
      // Print hands it to TreeConnect.
      server_->password = password;
      Wipe(password);
      return true;
    }
    // The error class is in the low byte and the code above it: 2 | 2 << 8 is 0x0202, 2 | 4 << 8
    // is 0x0402 and 1 | 5 << 8 is 0x0501. These mean a bad password or no access, so another
    // password may help; other errors end the logon at once.
    const uint32_t e = client_->SMBError();
    const bool refused = last == ZnSMBClient::kFailed && client_->Reason() == V::ErrSMB &&
                         (e == (2u | 2u << 8) || e == (2u | 4u << 8) || e == (1u | 5u << 8));
    if (!refused) {
      Wipe(password);
      PrintError(last);
      return false;
    }
    options_.prompt = true;
  }
}

int ZnCPrint::Run() {
  if (options_.readPassword) {
    // With a terminal on standard input the password is asked for without echo. Otherwise it is
    // the first line of the input, and the rest remains as the data to print.
    if (::isatty(0)) ReadSecret("Password for " + options_.user + "? ", options_.password);
    else options_.password = ReadLineFromStdin();
  }
  ZnSMBCTreeObject tree;
  if (!Connect(options_.unc, tree)) return 1;
  using A = ZnCPrintOptions::Action;
  switch (options_.action) {
    case A::Print: return Print(tree);
    case A::List: return List(tree, tree.sharename.Length() != 0);
    case A::Delete:
    case A::Pause:
    case A::Resume: return ModifyJob();
    case A::None: break;
  }
  return 1;
}

int ZnCPrint::Print(ZnSMBCTreeObject& tree) {
  const bool fromStdin = options_.file == "-";
  int fd = 0;
  if (!fromStdin) fd = ::open(options_.file.c_str(), O_RDONLY | O_CLOEXEC);
  ZnByteBuffer data;
  // The data is read in full before the share is connected, so an unreadable file leaves no job on
  // the server.
  const bool read = fd >= 0 && ReadAll(fd, data);
  if (fd > 0) ::close(fd);
  if (!read) {
    Err("Error: Unable to open " + options_.file + "\n");
    return 1;
  }
  // A path would be taken for a directory on the printer share: the job is
  // named by the file's own name.
  const std::string base = options_.file.substr(options_.file.rfind('/') + 1);
  // The title option wins, then the fixed title for standard input, then the base name:
  // "/tmp/a.ps" gives "a.ps". Without a slash, npos + 1 wraps to 0 and the whole name is used.
  const std::string title = !options_.title.empty() ? options_.title : fromStdin ? kStdinTitle : base;

  tree.service = V::ServicePrinter;
  int r = client_->TreeConnect(tree, Uni(server_->password), nullptr);
  // The comma prints the error first and then returns 1.
  if (r != ZnSMBClient::kDone) return PrintError(r), 1;
  ZnSMBCFileObject file(tree, Uni(title), V::AccessWrite);
  r = client_->OpenFile(file, V::DenyAll, true, true, nullptr);
  if (r != ZnSMBClient::kDone) return PrintError(r), 1;
  r = client_->WriteFile(file, 0, data, nullptr);
  if (r != ZnSMBClient::kDone) return PrintError(r), 1;
  ZnSMBCSpoolFileObject job(tree, Uni(title));
  // The job is identified by the open file's fid, so this request has to come before CloseFile.
  job.fid = file.fid;
  // Not every server tells the job number; printing goes on without it.
  if (client_->ModifyPrintJob(job, V::IPCDOSPrintJobSetInfo, true, nullptr) == ZnSMBClient::kDone)
    Out(std::to_string(job.jobid) + "\n");
  r = client_->CloseFile(file, ZnTimeVal(static_cast<uint32_t>(std::time(nullptr)), 0), nullptr);
  // A failed close counts as a failed print, even though the data was written and a job number may
  // have been shown.
  if (r != ZnSMBClient::kDone) return PrintError(r), 1;
  return 0;
}

int ZnCPrint::List(ZnSMBCTreeObject& tree, bool printerNamed) {
  // A printer named in the UNC is listed with its jobs whatever options_.all says; the share list,
  // and with it the remark, is not fetched.
  if (printerNamed) {
    ZnSMBCPrinterObject printer(server_->machine, tree.sharename);
    printer.queuename = tree.sharename;
    return PrintQueue(printer, "", true);
  }
  ZnDList<ZnSMBCShareObject> shares(16);
  const int r = client_->ListShares(shares, nullptr);
  if (r != ZnSMBClient::kDone) return PrintError(r), 1;
  bool any = false;
  ZnDListIterator<ZnSMBCShareObject> it(shares);
  while (it++) {
    const ZnSMBCShareObject& share = *it.Current();
    if (share.service != V::ServicePrinter) continue;
    any = true;
    ZnSMBCPrinterObject printer(server_->machine, share.sharename);
    printer.queuename = share.sharename;
    // The first queue that cannot be read ends the listing with 1, and the printers after it are
    // not shown.
    if (PrintQueue(printer, Text(share.comment), options_.all) != 0) return 1;
    if (options_.all) Out("\n");
  }
  if (!any) Out(ZnCPrintFormat::kNoPrinters);
  return 0;
}

int ZnCPrint::PrintQueue(ZnSMBCPrinterObject& printer, const std::string& remark, bool withJobs) {
  ZnDList<ZnSMBCSpoolFileObject> jobs(16);
  const int r = client_->GetPrintQueue(printer, jobs, nullptr);
  if (r != ZnSMBClient::kDone) {
    const uint32_t e = client_->SMBError();
    const bool refused = r == ZnSMBClient::kFailed && client_->Reason() == V::ErrSMB &&
                         (e == (2u | 2u << 8) || e == (2u | 4u << 8) || e == (1u | 5u << 8));
    if (refused && options_.guest && !login_.empty()) {
      // A guest may not read the queue: try again as the user at the keyboard.
      options_.guest = false;
      options_.user = login_;
      options_.prompt = true;
      ZnSMBCTreeObject tree;
      // After escaping, this has the form \\SERVER\share, as Connect expects. Connect replaces
      // client_, so the repeated call below asks with the new session.
      const std::string unc = "\\\\" + Text(server_->machine.TrimmedName()) + "\\" + Text(printer.sharename);
      if (!Connect(unc, tree)) return 1;
      return PrintQueue(printer, remark, withJobs);
    }
    PrintError(r);
    return 1;
  }
  Out(ZnCPrintFormat::PrinterLine(Text(printer.sharename), remark, Text(printer.PrinterStatusString()), jobs.Length()));
  if (!withJobs) return 0;
  Out(ZnCPrintFormat::JobHeader());
  if (jobs.Empty()) Out(ZnCPrintFormat::kNoJobs);
  ZnDListIterator<ZnSMBCSpoolFileObject> it(jobs);
  while (it++) {
    const ZnSMBCSpoolFileObject& j = *it.Current();
    ZnCPrintFormat::Job job;
    job.id = j.jobid;
    job.user = Text(j.username);
    job.name = Text(j.path);
    job.size = j.size;
    ZnUniString when;
    // When PrettyTime returns 0 the job's time is left unset.
    if (ZnSMBClientUtils::PrettyTime(j.modtime, when) != 0) job.time = Text(when);
    job.status = j.status;
    Out(ZnCPrintFormat::JobLine(job));
  }
  return 0;
}

// Works on the job number alone, without a tree connection. Run calls it for Delete, Pause and
// Resume, so the last branch below stands for Resume.
int ZnCPrint::ModifyJob() {
  ZnSMBCSpoolFileObject job;
  job.jobid = options_.jobid;
  using A = ZnCPrintOptions::Action;
  const V::LanmanIPC fn = options_.action == A::Delete  ? V::IPCDOSPrintJobDel
                          : options_.action == A::Pause ? V::IPCDOSPrintJobPause
                                                        : V::IPCDOSPrintJobContinue;
  const int r = client_->ModifyPrintJob(job, fn, false, nullptr);
  if (r != ZnSMBClient::kDone) return PrintError(r), 1;
  return 0;
}
