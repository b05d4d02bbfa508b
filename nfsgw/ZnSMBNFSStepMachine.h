#pragma once
// The request state machine: for each NFS procedure and for control
// requests, a table of the states a command passes through and what follows
// each, down to the reply.

class ZnSMBNFSCommand;
class ZnSMBNFSFileSystem;
class ZnSMBNFSServer;

class ZnSMBNFSStepMachine {
 public:
  ZnSMBNFSStepMachine(ZnSMBNFSServer& server, ZnSMBNFSFileSystem& fileSystem)
      : server_(server), fileSystem_(fileSystem) {}
  ZnSMBNFSStepMachine(const ZnSMBNFSStepMachine&) = delete;
  ZnSMBNFSStepMachine& operator=(const ZnSMBNFSStepMachine&) = delete;

  // Starts the step that follows the command's state, or replies; a state
  // the procedure does not know ends the command without a reply.
  void Run(ZnSMBNFSCommand* command);

 private:
  // The tables' rows and what they do, kept beside the tables.
  struct Steps;
  friend struct Steps;

  ZnSMBNFSServer& server_;
  ZnSMBNFSFileSystem& fileSystem_;
};
