#pragma once
// The gateway's status values and their names: request states, session
// operations and their progress, control request codes and the bits of a
// share's name rules. The numbers are stored in commands, sent on the wire
// (control codes) and named in users' error logs, so they never change.

#include "foundation/ZnUniString.h"

class ZnSMBNFSEnum {
 public:
  enum Status {
    STStart = 0,
    STError = 1,
    STLookup = 5,
    STLookup2 = 6,
    STLookup3 = 7,
    STLookup4 = 8,
    STUpdate = 11,
    STSetAttribs = 12,
    STOpen = 13,
    STRead = 14,
    STWrite = 15,
    STCreate = 16,
    STClose = 17,
    STRemove = 18,
    STRename = 19,
    STStatfs = 20,
    STUpdate2 = 21,
    STUpdate3 = 22,
    STSetTimes = 23,
    STSetAllAttribs = 24,
  };
  enum SessionCommand {
    SCRequestShares = 0,
    SCRequestDirs = 1,
    SCRequestAttribs = 2,
    SCRequestMkdir = 3,
    SCRequestSetAllAttribs = 4,
    SCRequestRmdir = 5,
    SCRequestCreateFile = 6,
    SCRequestOpenFile = 7,
    SCRequestWrite = 8,
    SCRequestRead = 9,
    SCRequestRm = 10,
    SCRequestSetAttribs = 11,
    SCRequestSetTimes = 12,
    SCRequestRename = 13,
    SCCleanUp = 20,
  };
  enum SessionStatus {
    SSTStart = 0,
    SSTError = 1,
    SSTGetAddress = 10,
    SSTConnect = 11,
    SSTConnectTree = 13,
    SSTGetShares = 14,
    SSTGetDirs = 15,
    SSTGetAttribs = 16,
    SSTMkdir = 17,
    SSTGetSetAttribs = 18,
    SSTRmdir = 19,
    SSTCreateFile = 30,
    SSTClosedAllFiles = 31,
    SSTCloseFiles = 32,
    SSTOpenFile = 33,
    SSTWrite = 34,
    SSTRead = 35,
    SSTRm = 36,
    SSTClosedAllTrees = 37,
    SSTGetOldAttribs = 38,
    SSTGetSetOldAttribs = 39,
    SSTSetTimes = 40,
    SSTRename = 41,
    SSTGetTime = 42,
    SSTGotTime = 43,
  };
  enum ClientCommand {
    CCFlushSession = 101,
    CCSetConfig = 102,
    CCGetConfig = 103,
    CCListSessions = 104,
  };
  enum AllowedNames {
    ANMustBeLong = 1,
    ANMustBeShort = 2,
    ANNoReserved = 32,
    ANNoMangled = 64,
    ANNoShortMatch = 256,
    ANNoLongMatch = 512,
    ANMustBeUpper = 4096,
    ANMustBeLower = 8192,
  };

  // A value's name, or "Unknown <Enumeration> (<value>)". Names compare
  // byte for byte; an unknown name gives the value after the enumeration's
  // last member (a combination of AllowedNames bits has no name).
  static ZnUniString StatusString(int value);
  static int StatusFromString(const ZnUniString& name);
  static ZnUniString SessionCommandString(int value);
  static int SessionCommandFromString(const ZnUniString& name);
  static ZnUniString SessionStatusString(int value);
  static int SessionStatusFromString(const ZnUniString& name);
  static ZnUniString ClientCommandString(int value);
  static int ClientCommandFromString(const ZnUniString& name);
  static ZnUniString AllowedNamesString(int value);
  static int AllowedNamesFromString(const ZnUniString& name);
};
