#pragma once
// The running Unix process: its children, deferred signals and child-exit
// callbacks, fork and exec, and ending the process.

#include <csignal>
#include <cstdint>

#include "foundation/ZnBitSet.h"
#include "foundation/ZnCallback.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnDVector.h"
#include "foundation/ZnError.h"

class ZnEventSignal;
class ZnUnixUser;

class ZnUnixProcess {
 public:
  // What a child-exit callback receives.
  struct child_info {
    long pid = 0;
    int exitStatus = 0;  // the status passed to exit(), else 0
    int signal = 0;      // the signal that killed the child, else 0
  };

  // What Fork and Exec are asked to do, and what they report.
  struct ForkParams {
    bool setEffectiveUser = false;
    bool setEffectiveGroup = false;
    bool setRealUser = false;
    bool setRealGroup = false;
    long effectiveUserId = 0;
    long effectiveGroupId = 0;
    long realUserId = 0;
    long realGroupId = 0;
    const char** argv = nullptr;  // null-terminated; null: fork only
    int pipeEnd = -1;             // out: this side's end of the pipe
    bool wantPipe = false;
    bool execFailed = false;  // out, in the child
    int stdIn = -1;           // -1 leaves the inherited descriptor
    int stdOut = -1;
    int stdErr = -1;
    long childPid = 0;  // out: the child's id in the parent, 0 in the child
    ZnCallback<child_info>* exitCallback = nullptr;
  };

  // Which identity call failed.
  enum UidType { kSetUid = 0, kSetGid = 1, kSetEUid = 2, kSetEGid = 3 };

  // The identity last set through this object, kept to return to later.
  struct Identity {
    long userId = 0;
    long groupId = 0;
    ZnDVector<long> groups;
    bool invalid = false;
  };

  ZnUnixProcess();
  virtual ~ZnUnixProcess();
  ZnUnixProcess(const ZnUnixProcess&) = delete;
  ZnUnixProcess& operator=(const ZnUnixProcess&) = delete;

  virtual void Abort(bool children, bool parent);
  // Fills two descriptors that each carry data both ways.
  virtual int Pipe(int* ends);
  virtual int Fork(ForkParams& params);
  // Returns only when the program could not be run.
  virtual void Exec(const char** argv, ForkParams& params);
  virtual void Exit(int status, bool children, bool parent);
  virtual int Infanticide(bool wait);

  // Identity switching moves the effective user and group and the
  // supplementary groups; the real ids stay root's so that root can always
  // be had back. Each returns 1, or 0 with Error() set; a failure may leave
  // the process acting as root, and the caller must refuse its work.
  virtual int BecomeRoot();
  // The account "nobody", else "nouser", without supplementary groups.
  virtual int BecomeNobody();
  virtual int BecomeUser(const ZnUnixUser& user);
  // After a refused BecomeUser: cuts the user's group list down to the
  // longest leading part the system accepts and tries again with it.
  virtual int FixGroups(ZnUnixUser& user);
  // Exchanges the effective user with uid; called again with what it
  // returned in uid, it switches back. Groups stay as they are.
  virtual int SwitchEffectiveUser(long& uid);

  static void Exit(int status);

  // The process-wide switch of signal recording.
  static void StartSignals();
  static void StopSignals();

  // Held by a running event loop: recording is on while it runs and goes
  // off when the outermost loop ends, not when a loop run from inside
  // another's callback does (the process would stop hearing SIGTERM).
  class LoopSignals {
   public:
    LoopSignals();
    ~LoopSignals() { End(); }
    LoopSignals(const LoopSignals&) = delete;
    LoopSignals& operator=(const LoopSignals&) = delete;
    // Leaves before the scope ends; later calls do nothing.
    void End();

   private:
    bool held;
  };

  int CatchSignal(unsigned int signal, ZnCallback<ZnEvent::cbdispatch>* callback);
  int CatchExit(ZnCallback<child_info>* callback, long pid);
  // Takes ownership of the entry.
  void addcb(ZnEventSignal* entry);

  // Runs the callbacks of the signals that arrived since the last call and
  // reaps ended children; false when nothing was pending.
  bool ProcessSignals();

  // From a signal callback: the processes that sent the signal being run
  // (by kill, sigqueue or tkill) since the last processing, each once; a
  // signal the kernel raised has no sender. False when more senders came
  // than could be noted, so that some are missing.
  bool SignalSenders(unsigned int signal, ZnDVector<long>& senders) const;

  // Watches the process that forked this one: a descriptor (close-on-exec,
  // the caller's to close) that becomes readable once that parent has
  // ended. -1 with ended set when it has ended already; -1 alone when the
  // system cannot watch a process, and ParentEnded must be asked instead.
  int WatchParent(bool& ended) const;
  // The process that forked this one has ended (this one was adopted).
  bool ParentEnded() const;

  // The read end of the pipe that every recorded signal writes a byte to;
  // an event loop watches it so that a signal arriving just before it
  // blocks still wakes it. -1 before any handler is installed.
  static int SignalDescriptor();
  // Empties that pipe; the loop calls it when the descriptor is readable.
  static void DrainSignalDescriptor();

  int SetUserId(long id);
  int SetGroupId(long id);
  int SetEffectiveUserId(long id);
  int SetEffectiveGroupId(long id);
  void SetUidError(UidType type, long id);
  void InvalidateCurrentUser() { currentUserInvalid = true; }
  Identity CurrentIdentity() const;
  // Becomes a saved identity again; 1, or 0 with Error() set.
  int ReturnTo(const Identity& identity);

  ZnDList<long>& Children() { return children; }
  const ZnDList<long>& Children() const { return children; }
  unsigned int NumberOfChildren() const { return children.Length(); }
  const ZnUnixError& Error() const { return error; }
  long Id() const { return processId; }

 private:
  friend void had_a_signal(int signal);
  friend void had_a_signal_from(int signal, siginfo_t* info, void* context);

  // One sender of a signal, as the handler notes it.
  struct Sender {
    int signal;
    long pid;
  };
  // Room for every engine that may report in one turn (the accepting one
  // and those forked ahead) and a few outside senders besides.
  static constexpr unsigned int kSenderSlots = 256;

  void Record(int signal, long sender);
  void DispatchSignal(unsigned int signal);
  void ReapChildren();
  bool DropIdentity(const ForkParams& params);
  void RunProgram(const char** argv);
  int SwitchIdentity(long uid, long gid, const ZnDVector<long>& groups);
  bool EffectiveRoot();
  int SetGroups(const ZnDVector<long>& groups, unsigned int count);
  void SetGroupsError(const ZnDVector<long>& groups, unsigned int count);

  ZnUnixError error;
  long processId;
  ZnDList<long> children;
  long effectiveUserId;
  long effectiveGroupId;
  ZnBitSet<unsigned int> pending;
  volatile unsigned int pendingCount;
  // The senders noted since the last processing, and those being run.
  Sender senders[kSenderSlots];
  volatile unsigned int senderCount;
  ZnBitSet<unsigned int> sendersLost;
  Sender running[kSenderSlots];
  unsigned int runningCount;
  ZnBitSet<unsigned int> runningLost;
  ZnDList<ZnEventSignal*> registrations;
  bool currentUserInvalid;
  // The process that forked us; only it is signalled by Abort and Exit.
  long parentId;
  // The supplementary groups last asked for through this object.
  ZnDVector<long> effectiveGroups;
};

// One signal or child-exit registration; belongs to the process object.
class ZnEventSignal {
 public:
  ZnEventSignal(ZnCallback<ZnEvent::cbdispatch>* callback, int signal) : signalCallback(callback), signal(signal) {}
  ZnEventSignal(ZnCallback<ZnUnixProcess::child_info>* callback, long pid);

  ZnCallback<ZnEvent::cbdispatch>* signalCallback = nullptr;
  ZnCallback<ZnUnixProcess::child_info>* exitCallback = nullptr;
  int signal = 0;
  long pid = 0;
};

// The object the signal handler records into; the program sets it.
extern ZnUnixProcess* the_current_process;

// The deferring handler installed for every caught signal; it notes the
// sender too.
void had_a_signal_from(int signal, siginfo_t* info, void* context);
// The same for a signal whose sender is not known.
void had_a_signal(int signal);
