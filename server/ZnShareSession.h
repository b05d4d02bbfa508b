#pragma once
// What the share providers, tree connect and share lists need of the SMB
// session: its trees, the user of the request in hand, its child process and
// the mark that carries an on-connect script's verdict into the rerun.

#include <cstdint>

#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUniString.h"
#include "shares/ZnDiskShareHost.h"
#include "system/ZnUnixProcess.h"

class ZnConnectionTree;
class ZnSessionServices;

class ZnShareSession {
 public:
  // Set when a disk share's on-connect script was started for one request;
  // only the rerun of that same request on that share consumes it.
  struct ConnectMark {
    bool set = false;
    ZnUniString share;
    uint64_t request = 0;
  };

  virtual ~ZnShareSession() = default;

  // The request engine's view of the session, on which trees are built.
  virtual ZnSessionServices& TreeServices() = 0;
  virtual ZnConnectionTree* TreeAt(unsigned short tid) = 0;
  // Takes the tree over under its TID.
  virtual void FileTree(ZnConnectionTree* tree) = 0;

  // The user of the request being served (the request's UID, or the UID a
  // session setup earlier in the chain created); false when it names none.
  virtual bool ConnectingUser(ZnDiskShareHost::UserFacts& facts) const = 0;
  virtual unsigned short ConnectingUid() const = 0;
  // Identifies the request being served, so that a rerun is told from a
  // new request.
  virtual uint64_t ConnectingRequest() const = 0;

  // Runs a child for the session; 1 when started. With wait the request in
  // hand is run again when the child ends or its time-out kills it.
  virtual int RunProcess(ZnUnixProcess::ForkParams& params, const ZnTimeVal& timeout, bool wait) = 0;
  // The outcome of the last waited child.
  virtual bool ChildTimedOut() const = 0;
  virtual ZnUnixProcess::child_info LastChild() const = 0;

  // The logged-on users, for the automatic user shares.
  virtual unsigned short UsersHighestUid() const = 0;
  virtual bool UserAccount(unsigned short uid, ZnUniString& account) const = 0;

  ConnectMark& OnConnectMark() { return mark_; }

  // While a session that moved from another engine connects its trees
  // again: the TID each had, which it takes back; -1 otherwise. No
  // on-connect script runs again for such a tree.
  int RestoringTid() const { return restoringTid_; }
  void SetRestoringTid(int tid) { restoringTid_ = tid; }

 private:
  ConnectMark mark_;
  int restoringTid_ = -1;
};
