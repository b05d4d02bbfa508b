#pragma once

#include "foundation/ZnUniString.h"
#include "nfsgw/ZnSMBNFSConfig.h"

class ZnSMBNFSNode;
class ZnUnixProcess;

// A gateway user: the configuration and the error log (opened on demand).
class ZnSMBNFSUser {
 public:
  ZnSMBNFSUser() = default;
  ~ZnSMBNFSUser();
  ZnSMBNFSUser(const ZnSMBNFSUser&) = delete;
  ZnSMBNFSUser& operator=(const ZnSMBNFSUser&) = delete;

  // Appends one entry to the user's error log, opened as the user's own
  // account; a log that cannot be had safely is reported and skipped.
  void WriteLog(ZnUnixProcess* process, const ZnUniString& text);

  ZnSMBNFSNode* node = nullptr;
  ZnSMBNFSUserConfig config;
  ZnUniString logName;

 private:
  int logFd_ = -1;
};
