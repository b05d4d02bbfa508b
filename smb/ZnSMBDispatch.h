#pragma once
// The table of SMB commands the request engine handles, one row per command
// code, and the executor that enforces a row's requirements before its
// handler runs.

#include <cstdint>

class ZnSMBRequest;

// What the table says about one command code.
struct ZnSMBCommandInfo {
  uint8_t code;
  const char* name;
  uint8_t minWords;      // words the block must have at least (0: none)
  uint8_t setupCountAt;  // byte of the words holding a SetupCount that adds to minWords, or kNoSetup
  bool needsTree;
  bool andx;
  static constexpr uint8_t kNoSetup = 0xFF;
};

class ZnSMBDispatch {
 public:
  ZnSMBDispatch() = delete;

  // The row of a command code, or null when the command is not handled.
  // SESSION_SETUP_ANDX has two rows: the NT form after an "NT LM 0.12"
  // negotiation, the older one otherwise.
  static const ZnSMBCommandInfo* Lookup(uint8_t code, bool ntDialect = true);
  // The number of command codes handled.
  static uint32_t CommandCount();

 private:
  friend class ZnSMBRequest;
  // Runs the request's current block (ZnSMBRequest::Process).
  static unsigned int Run(ZnSMBRequest& request);
};
