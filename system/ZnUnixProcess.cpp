#include "system/ZnUnixProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/ZnDVector.h"
#include "foundation/ZnOStream.h"
#include "system/ZnUnixUser.h"

ZnUnixProcess* the_current_process = nullptr;

namespace {

// Programs run with this PATH whatever the environment says.
constexpr const char* kFixedPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// How long Infanticide(true) lets children end after SIGTERM, and then after
// SIGKILL, before it gives up on them.
constexpr long kGraceMillis = 5000;
constexpr long kKillMillis = 2000;

// The pending set holds signal numbers below this without growing.
constexpr int kSignalLimit = 256;

volatile sig_atomic_t recording = 1;

// Every recorded signal writes a byte here; event loops watch the read end.
int signalPipe[2] = {-1, -1};

bool installed[kSignalLimit];

void OpenSignalPipe() {
  if (signalPipe[0] >= 0) return;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signalPipe[1] = ends[1];
  signalPipe[0] = ends[0];
}

void InstallHandler(int signal) {
  if (signal <= 0 || signal >= kSignalLimit || installed[signal]) return;
  OpenSignalPipe();
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = had_a_signal_from;
  // A handler never interrupts another, so the pending count stays exact.
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  if (sigaction(signal, &action, nullptr) == 0) installed[signal] = true;
}

// Blocks every signal for the life of the guard.
class ZnSignalBlock {
 public:
  ZnSignalBlock() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved);
  }
  ~ZnSignalBlock() { sigprocmask(SIG_SETMASK, &saved, nullptr); }
  ZnSignalBlock(const ZnSignalBlock&) = delete;
  ZnSignalBlock& operator=(const ZnSignalBlock&) = delete;

 private:
  sigset_t saved;
};

long MillisNow() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMillis(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

// Makes fd the given standard descriptor, inherited by the program.
bool MakeStandard(int fd, int target) {
  if (fd != target && dup2(fd, target) < 0) return false;
  return fcntl(target, F_SETFD, 0) == 0;
}

ZnUniString Quoted(const char* text) { return ZnUniString("\"") + ZnUniString(text ? text : "") + ZnUniString("\""); }

// The programs that keep every group of a user retry a refused list with this
// many of its groups.
constexpr unsigned int kRetryGroups = 16;

// The supplementary groups the process holds now.
ZnDVector<long> GroupsInForce() {
  ZnDVector<long> groups;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return groups;
  ZnDVector<gid_t> ids{unsigned(n)};
  const int got = getgroups(n, ids.AsTheUnderlyingVectorAndIDoKnowWhatIAmDoing());
  if (got <= 0) return groups;
  groups.Resize(unsigned(got));
  for (unsigned int i = 0; i < unsigned(got); ++i) groups[i] = long(ids[i]);
  return groups;
}

bool SameGroups(const ZnDVector<long>& a, const ZnDVector<long>& b) {
  if (a.Size() != b.Size()) return false;
  for (unsigned int i = 0; i < a.Size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The unprivileged account, found once and kept for the life of the program.
ZnUnixUser& Nobody() {
  static ZnUnixUser nobody;
  return nobody;
}

bool nobodyFound = false;

}  // namespace

void had_a_signal(int signal) {
  const int saved = errno;
  if (recording && the_current_process && signal > 0 && signal < kSignalLimit) the_current_process->Record(signal, 0);
  errno = saved;
}

void had_a_signal_from(int signal, siginfo_t* info, void*) {
  const int saved = errno;
  // Only a process's own request names a sender; the kernel's signals
  // (SIGCHLD's si_pid is the child) have none.
  long sender = 0;
  if (info && (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL))
    sender = long(info->si_pid);
  if (recording && the_current_process && signal > 0 && signal < kSignalLimit)
    the_current_process->Record(signal, sender);
  errno = saved;
}

ZnEventSignal::ZnEventSignal(ZnCallback<ZnUnixProcess::child_info>* callback, long pid)
    : exitCallback(callback), signal(SIGCHLD), pid(pid) {}

ZnUnixProcess::ZnUnixProcess()
    : processId(getpid()),
      children(10),
      effectiveUserId(geteuid()),
      effectiveGroupId(getegid()),
      pending(kSignalLimit),
      pendingCount(0),
      senders(),
      senderCount(0),
      sendersLost(kSignalLimit),
      running(),
      runningCount(0),
      runningLost(kSignalLimit),
      registrations(10),
      currentUserInvalid(false),
      parentId(getppid()),
      effectiveGroups(GroupsInForce()) {
  InstallHandler(SIGCHLD);
}

ZnUnixProcess::~ZnUnixProcess() {
  // The handler must never record into a dead object.
  if (the_current_process == this) the_current_process = nullptr;
  ZnDListIterator<ZnEventSignal*> it(registrations);
  while (it++) delete *it.Current();
  registrations.Flush();
}

void ZnUnixProcess::StartSignals() { recording = 1; }

void ZnUnixProcess::StopSignals() { recording = 0; }

namespace {
int loopsRunning = 0;
}  // namespace

ZnUnixProcess::LoopSignals::LoopSignals() : held(true) {
  ++loopsRunning;
  StartSignals();
}

void ZnUnixProcess::LoopSignals::End() {
  if (!held) return;
  held = false;
  if (--loopsRunning == 0) StopSignals();
}

int ZnUnixProcess::SignalDescriptor() { return signalPipe[0]; }

void ZnUnixProcess::DrainSignalDescriptor() {
  if (signalPipe[0] < 0) return;
  char bytes[64];
  while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
  }
}

// Runs in the signal handler, with every signal blocked.
void ZnUnixProcess::Record(int signal, long sender) {
  pending.Set(unsigned(signal), 1);
  pendingCount = pendingCount + 1;
  if (sender > 0) {
    // A flood from one process takes one slot.
    bool noted = false;
    for (unsigned int i = 0; i < senderCount && !noted; ++i)
      noted = senders[i].signal == signal && senders[i].pid == sender;
    if (!noted && senderCount < kSenderSlots) {
      senders[senderCount] = Sender{signal, sender};
      senderCount = senderCount + 1;
    } else if (!noted) {
      sendersLost.Set(unsigned(signal), 1);
    }
  }
  if (signalPipe[1] >= 0) {
    const char byte = 0;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const ssize_t n = write(signalPipe[1], &byte, 1);
  }
}

int ZnUnixProcess::CatchSignal(unsigned int signal, ZnCallback<ZnEvent::cbdispatch>* callback) {
  addcb(new ZnEventSignal(callback, int(signal)));
  return 1;
}

int ZnUnixProcess::CatchExit(ZnCallback<child_info>* callback, long pid) {
  addcb(new ZnEventSignal(callback, pid));
  return 1;
}

void ZnUnixProcess::addcb(ZnEventSignal* entry) {
  registrations.Insert(entry);
  InstallHandler(entry->signal);
}

bool ZnUnixProcess::ProcessSignals() {
  if (pendingCount == 0) return false;
  ZnBitSet<unsigned int> now(kSignalLimit);
  {
    ZnSignalBlock block;
    now = pending;
    pending.ClearAll();
    pendingCount = 0;
    runningCount = senderCount;
    for (unsigned int i = 0; i < runningCount; ++i) running[i] = senders[i];
    runningLost = sendersLost;
    senderCount = 0;
    sendersLost.ClearAll();
  }
  InstallHandler(SIGCHLD);
  ZnBitSetIter<unsigned int> it(now);
  for (int signal = it.NextOne(); signal >= 0; signal = it.NextOne()) {
    if (signal == SIGCHLD) ReapChildren();
    else DispatchSignal(unsigned(signal));
  }
  return true;
}

bool ZnUnixProcess::SignalSenders(unsigned int signal, ZnDVector<long>& found) const {
  found.Resize(0);
  for (unsigned int i = 0; i < runningCount; ++i) {
    if (running[i].signal != int(signal)) continue;
    found.Resize(found.Size() + 1);
    found[found.Size() - 1] = running[i].pid;
  }
  return !runningLost.IsSet(signal);
}

int ZnUnixProcess::WatchParent(bool& ended) const {
  ended = false;
  if (parentId <= 1) return -1;
  const int fd = int(syscall(SYS_pidfd_open, pid_t(parentId), 0));
  // Asked after the open: a parent that ended before it left us adopted,
  // and its id may since name another process.
  if (ParentEnded()) {
    if (fd >= 0) close(fd);
    ended = true;
    return -1;
  }
  return fd;
}

bool ZnUnixProcess::ParentEnded() const { return parentId > 1 && getppid() != pid_t(parentId); }

void ZnUnixProcess::DispatchSignal(unsigned int signal) {
  // Registrations made by the callbacks count from the next processing.
  // Only this signal's are copied: a session manager holds one
  // registration per engine, and runs this for every engine it forks.
  ZnDList<ZnEventSignal*> snapshot(4);
  ZnDListIterator<ZnEventSignal*> all(registrations);
  while (all++) {
    ZnEventSignal* entry = *all.Current();
    if (entry->signal == int(signal) && entry->signalCallback) snapshot.Insert(entry);
  }
  ZnDListIterator<ZnEventSignal*> it(snapshot);
  while (it++) (*it.Current())->signalCallback->Dispatch(ZnEvent::Happened);
}

void ZnUnixProcess::ReapChildren() {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    children.Remove(long(pid));
    const int low = status & 0xFF;
    const int second = (status >> 8) & 0xFF;
    if (low != 0 && second != 0) continue;  // neither an exit nor a kill
    child_info info;
    info.pid = pid;
    info.exitStatus = low ? 0 : second;
    info.signal = low ? (status & 0x7F) : 0;
    // This child's registrations only, so that a reap costs one pass over
    // the list, not one per registration.
    ZnDList<ZnEventSignal*> snapshot(2);
    ZnDListIterator<ZnEventSignal*> all(registrations);
    while (all++) {
      ZnEventSignal* entry = *all.Current();
      if (entry->exitCallback && entry->pid == long(pid)) snapshot.Insert(entry);
    }
    ZnDListIterator<ZnEventSignal*> it(snapshot);
    while (it++) {
      ZnEventSignal* entry = *it.Current();
      // A callback that ran a nested loop may have retired an entry.
      if (!registrations.IsMember(entry)) continue;
      entry->exitCallback->Dispatch(info);
      // The registration was for this one child.
      registrations.Remove(entry);
      delete entry;
    }
  }
}

int ZnUnixProcess::Pipe(int* ends) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) return 1;
  error.Set("pipe", "int [2]");
  return 0;
}

int ZnUnixProcess::Fork(ForkParams& params) {
  params.childPid = 0;
  int ends[2] = {-1, -1};
  if (params.wantPipe && !Pipe(ends)) return 0;
  const pid_t pid = fork();
  if (pid < 0) {
    error.Set("fork", "");
    if (params.wantPipe) {
      close(ends[0]);
      close(ends[1]);
    }
    return 0;
  }
  if (pid > 0) {
    params.childPid = pid;
    children.Insert(long(pid));
    if (params.exitCallback) CatchExit(params.exitCallback, pid);
    if (params.wantPipe) {
      close(ends[0]);
      params.pipeEnd = ends[1];
    }
    InstallHandler(SIGCHLD);
    return 1;
  }

  parentId = processId;
  processId = getpid();
  children.Flush();
  {
    // The child gets a wake-up pipe of its own, else the parent's loop
    // could swallow the child's wake-ups and the child the parent's.
    ZnSignalBlock block;
    if (signalPipe[0] >= 0) {
      close(signalPipe[0]);
      close(signalPipe[1]);
      signalPipe[0] = signalPipe[1] = -1;
      OpenSignalPipe();
      if (pendingCount != 0 && signalPipe[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = write(signalPipe[1], &byte, 1);
      }
    }
  }
  if (params.wantPipe) {
    close(ends[1]);
    params.pipeEnd = ends[0];
  }
  if (!params.argv) {
    InstallHandler(SIGCHLD);
    return 1;
  }
  if (params.wantPipe) {
    const int end = params.pipeEnd;
    if (!MakeStandard(end, 0)) {
      error.Set("dup2 stdin", "");
      params.execFailed = true;
      return 0;
    }
    if (!MakeStandard(end, 1)) {
      error.Set("dup2 stdout", "");
      params.execFailed = true;
      return 0;
    }
    if (end > 1) close(end);
  }
  Exec(params.argv, params);
  params.execFailed = true;
  return 0;
}

void ZnUnixProcess::Exec(const char** argv, ForkParams& params) {
  static const char* const kCalls[3] = {"dup2 stdin", "dup2 stdout", "dup2 stderr"};
  const int wanted[3] = {params.stdIn, params.stdOut, params.stdErr};
  for (int i = 0; i < 3; ++i) {
    if (wanted[i] < 0) continue;
    if (!MakeStandard(wanted[i], i)) {
      error.Set(kCalls[i], "");
      return;
    }
  }
  if (params.setEffectiveUser || params.setEffectiveGroup || params.setRealUser || params.setRealGroup) {
    if (!DropIdentity(params)) return;
  }
  RunProgram(argv);
}

// Runs the child wholly as the one identity asked for: real, effective and
// saved ids alike, with that user's groups, so that the program can never
// return to the server's identity.
bool ZnUnixProcess::DropIdentity(const ForkParams& params) {
  const uid_t before = geteuid();
  if (effectiveUserId != 0) {
    if (seteuid(0) != 0) {
      SetUidError(kSetEUid, 0);
      return false;
    }
    effectiveUserId = 0;
  }
  const uid_t uid = params.setEffectiveUser ? uid_t(params.effectiveUserId)
                    : params.setRealUser    ? uid_t(params.realUserId)
                                            : before;
  const gid_t gid = params.setEffectiveGroup ? gid_t(params.effectiveGroupId)
                    : params.setRealGroup    ? gid_t(params.realGroupId)
                                             : getegid();

  // The identity the server already acts as keeps the groups it was given;
  // another takes its own from the account database.
  int result = 0;
  ZnDVector<gid_t> groups;
  if (uid == before) {
    const int n = getgroups(0, nullptr);
    if (n > 0) {
      groups.Resize(unsigned(n));
      const int got = getgroups(n, groups.AsTheUnderlyingVectorAndIDoKnowWhatIAmDoing());
      groups.Resize(got > 0 ? unsigned(got) : 0);
    }
    result = setgroups(groups.Size(), groups.AsTheUnderlyingVectorAndIDoKnowWhatIAmDoing());
  } else if (const struct passwd* account = getpwuid(uid)) {
    result = initgroups(account->pw_name, gid);
  } else {
    result = setgroups(0, nullptr);
  }
  if (result != 0) {
    const int saved = errno;
    ZnOSStream text;
    text << groups.Size() << ZnUniString(",<gid_t *>{");
    for (unsigned int i = 0; i < groups.Size(); ++i) {
      if (i) text << ZnUniString(",");
      text << (unsigned long)groups[i];
    }
    text << ZnUniString("}");
    errno = saved;
    error.Set("setgroups", text);
    return false;
  }

  if (setresgid(gid, gid, gid) != 0) {
    SetUidError(kSetGid, long(gid));
    return false;
  }
  if (setresuid(uid, uid, uid) != 0) {
    SetUidError(kSetUid, long(uid));
    return false;
  }
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  bool held = getresuid(&ruid, &euid, &suid) == 0 && getresgid(&rgid, &egid, &sgid) == 0 && ruid == uid &&
              euid == uid && suid == uid && rgid == gid && egid == gid && sgid == gid;
  // Dropped for good only if root cannot be had back.
  if (held && uid != 0 && setuid(0) == 0) held = false;
  if (!held) {
    errno = EPERM;
    SetUidError(kSetUid, long(uid));
    return false;
  }
  effectiveUserId = uid;
  effectiveGroupId = gid;
  return true;
}

// Never searches the inherited PATH and never runs a name relative to the
// working directory.
void ZnUnixProcess::RunProgram(const char** argv) {
  const char* file = argv ? argv[0] : nullptr;
  char* const* args = const_cast<char* const*>(argv);
  if (!file || !*file) {
    errno = ENOENT;
  } else if (setenv("PATH", kFixedPath, 1) != 0) {
    // errno says why
  } else if (std::strchr(file, '/')) {
    if (file[0] == '/') execve(file, args, environ);
    else errno = EACCES;
  } else {
    int failure = ENOENT;
    char path[4096];
    const char* dir = kFixedPath;
    while (*dir) {
      const char* end = std::strchr(dir, ':');
      const size_t dirLength = end ? size_t(end - dir) : std::strlen(dir);
      const size_t nameLength = std::strlen(file);
      if (dirLength + 1 + nameLength < sizeof path) {
        std::memcpy(path, dir, dirLength);
        path[dirLength] = '/';
        std::memcpy(path + dirLength + 1, file, nameLength + 1);
        execve(path, args, environ);
        if (errno == EACCES) failure = EACCES;
        else if (errno != ENOENT && errno != ENOTDIR) {
          failure = errno;
          break;
        }
      } else {
        failure = ENAMETOOLONG;
      }
      dir = end ? end + 1 : dir + dirLength;
    }
    errno = failure;
  }

  const int saved = errno;
  ZnOSStream text;
  text << Quoted(file) << ZnUniString(", const char[]={");
  for (int i = 0; argv && argv[i]; ++i) {
    if (i) text << ZnUniString(", ");
    text << Quoted(argv[i]);
  }
  text << ZnUniString("}");
  errno = saved;
  error.Set("execvp", text);
}

int ZnUnixProcess::Infanticide(bool wait) {
  {
    ZnDListIterator<long> it(children);
    while (it++) kill(pid_t(*it.Current()), SIGTERM);
  }
  if (!wait) return 1;

  // Collects the children that have ended; true when some are still alive.
  auto collect = [this]() {
    bool alive = false;
    ZnDList<long> snapshot(children);
    ZnDListIterator<long> it(snapshot);
    while (it++) {
      const long id = *it.Current();
      int status;
      if (waitpid(pid_t(id), &status, WNOHANG) == 0) {
        alive = true;
        continue;
      }
      children.Remove(id);
    }
    return alive;
  };

  const long termDeadline = MillisNow() + kGraceMillis;
  while (collect()) {
    if (MillisNow() >= termDeadline) break;
    SleepMillis(10);
  }
  if (children.Empty()) return 0;

  // Whoever ignored SIGTERM gets SIGKILL; a child that still does not end
  // (stuck in the kernel) is left behind rather than waited for forever.
  {
    ZnDListIterator<long> it(children);
    while (it++) kill(pid_t(*it.Current()), SIGKILL);
  }
  const long killDeadline = MillisNow() + kKillMillis;
  while (collect() && MillisNow() < killDeadline) SleepMillis(10);
  return 0;
}

void ZnUnixProcess::Abort(bool killChildren, bool signalParent) {
  if (killChildren) {
    ZnDListIterator<long> it(children);
    while (it++) kill(pid_t(*it.Current()), SIGABRT);
  }
  // Only the process that forked us, never whoever adopted us since.
  if (signalParent && parentId > 1 && getppid() == pid_t(parentId)) kill(pid_t(parentId), SIGABRT);
  kill(pid_t(processId), SIGABRT);
  Exit(134);
}

void ZnUnixProcess::Exit(int status, bool killChildren, bool signalParent) {
  if (killChildren) Infanticide(false);
  if (signalParent && parentId > 1 && getppid() == pid_t(parentId)) kill(pid_t(parentId), SIGTERM);
  Exit(status);
}

void ZnUnixProcess::Exit(int status) { std::exit(status); }

int ZnUnixProcess::SetUserId(long id) { return setuid(uid_t(id)); }

int ZnUnixProcess::SetGroupId(long id) { return setgid(gid_t(id)); }

int ZnUnixProcess::SetEffectiveUserId(long id) { return seteuid(uid_t(id)); }

int ZnUnixProcess::SetEffectiveGroupId(long id) { return setegid(gid_t(id)); }

void ZnUnixProcess::SetUidError(UidType type, long id) {
  static const char* const kNames[4] = {"setuid", "setgid", "seteuid", "setegid"};
  const int saved = errno;
  ZnOSStream text;
  text << id;
  errno = saved;
  error.Set(kNames[type], text);
}

int ZnUnixProcess::BecomeRoot() { return BecomeUser(RootUser()); }

int ZnUnixProcess::BecomeNobody() {
  if (!nobodyFound) {
    ZnUnixUser found(ZnUniString("nobody"), true);
    if (!found.IsValid()) found = ZnUnixUser(ZnUniString("nouser"), true);
    if (!found.IsValid()) {
      errno = ENOENT;
      error.Set("User lookup", "'nobody' or 'nouser'");
      return 0;
    }
    Nobody() = found;
    nobodyFound = true;
  }
  return BecomeUser(Nobody());
}

int ZnUnixProcess::BecomeUser(const ZnUnixUser& user) {
  // An account that was not found has ids 0: acting as it would be root.
  if (!user.IsValid()) {
    ZnUniString name = ZnUniString("'") + user.Name() + ZnUniString("'");
    errno = ENOENT;
    error.Set("User lookup", name);
    return 0;
  }
  return SwitchIdentity(long(user.UserId()), long(user.GroupId()), user.Groups());
}

ZnUnixProcess::Identity ZnUnixProcess::CurrentIdentity() const {
  Identity identity;
  identity.userId = effectiveUserId;
  identity.groupId = effectiveGroupId;
  identity.groups = effectiveGroups;
  identity.invalid = currentUserInvalid;
  return identity;
}

int ZnUnixProcess::ReturnTo(const Identity& identity) {
  if (identity.invalid) currentUserInvalid = true;
  return SwitchIdentity(identity.userId, identity.groupId, identity.groups);
}

// The fields follow every call that succeeds, so that they always say what
// the process holds, even after a switch that failed half way.
int ZnUnixProcess::SwitchIdentity(long uid, long gid, const ZnDVector<long>& groups) {
  // Another account with the same ids may carry other groups.
  if (!currentUserInvalid && effectiveUserId == uid && effectiveGroupId == gid && SameGroups(effectiveGroups, groups))
    return 1;
  if (!EffectiveRoot()) return 0;

  errno = 0;
  if (SetGroups(groups, groups.Size()) != 0) {
    const bool retry = errno == EINVAL && ZnUnixUser::GroupLimit() == 0 && groups.Size() > kRetryGroups;
    if (!retry || SetGroups(groups, kRetryGroups) != 0) {
      SetGroupsError(groups, retry ? kRetryGroups : groups.Size());
      currentUserInvalid = true;
      return 0;
    }
  }
  effectiveGroups = groups;

  if (effectiveGroupId != gid) {
    if (SetEffectiveGroupId(gid) != 0) {
      SetUidError(kSetEGid, gid);
      currentUserInvalid = true;
      return 0;
    }
    effectiveGroupId = gid;
  }
  if (effectiveUserId != uid) {
    if (SetEffectiveUserId(uid) != 0) {
      SetUidError(kSetEUid, uid);
      currentUserInvalid = true;
      return 0;
    }
    effectiveUserId = uid;
  }
  currentUserInvalid = false;
  return 1;
}

// Only root may change the groups and take up another identity.
bool ZnUnixProcess::EffectiveRoot() {
  if (effectiveUserId == 0) return true;
  if (SetEffectiveUserId(0) != 0) {
    SetUidError(kSetEUid, 0);
    currentUserInvalid = true;
    return false;
  }
  effectiveUserId = 0;
  return true;
}

int ZnUnixProcess::SetGroups(const ZnDVector<long>& groups, unsigned int count) {
  ZnDVector<gid_t> ids(count);
  for (unsigned int i = 0; i < count; ++i) ids[i] = gid_t(groups[i]);
  return setgroups(count, ids.AsTheUnderlyingVectorAndIDoKnowWhatIAmDoing());
}

void ZnUnixProcess::SetGroupsError(const ZnDVector<long>& groups, unsigned int count) {
  const int saved = errno;
  ZnOSStream text;
  text << count << ZnUniString(",<gid_t *>{");
  for (unsigned int i = 0; i < count; ++i) {
    if (i) text << ZnUniString(",");
    text << groups[i];
  }
  text << ZnUniString("}");
  errno = saved;
  error.Set("setgroups", text);
}

int ZnUnixProcess::FixGroups(ZnUnixUser& user) {
  if (!EffectiveRoot()) return 0;
  // Below, the groups change without the ids following: only a complete
  // switch may be trusted afterwards.
  currentUserInvalid = true;
  ZnDVector<long>& groups = user.Groups();
  const unsigned int n = groups.Size();
  if (n == 0) return 0;

  errno = 0;
  if (SetGroups(groups, n) == 0) {
    effectiveGroups = groups;
    return 0;
  }
  if (errno != EINVAL) {
    SetGroupsError(groups, n);
    return 0;
  }
  unsigned int accepted = n;
  while (accepted > 0) {
    --accepted;
    if (SetGroups(groups, accepted) == 0) break;
    if (accepted == 0) {
      SetGroupsError(groups, 0);
      return 0;
    }
  }
  groups.Resize(accepted);
  effectiveGroups = groups;
  return BecomeUser(user);
}

int ZnUnixProcess::SwitchEffectiveUser(long& uid) {
  const long before = long(geteuid());
  if (SetEffectiveUserId(uid) != 0) {
    SetUidError(kSetEUid, uid);
    return 0;
  }
  effectiveUserId = uid;
  uid = before;
  return 1;
}
