#pragma once
// LAN Manager remote administration (RAP) on \PIPE\LANMAN: the decoded
// request, the function table, and what a handler gets to build its reply
// (the parameter block, the data block and the strings its records point at).

#include <cstdint>

#include "foundation/ZnCString.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnTrans2Buffer.h"
#include "foundation/ZnUniString.h"
#include "smb/ZnSMBError.h"
#include "wire/ZnRAPCodes.h"

class ZnIPCConnectionTree;
class ZnLANMANIPCParamReturn;
class ZnRAPParamReader;
class ZnSMBRequest;
struct ZnRAPCall;

// What a handler returns besides 0 and an SMB error value: the request waits.

// A request's parameter bytes, decoded. Texts are kept as the client sent
// their bytes; `name` is the share, user or queue name of the function.
struct ZnRAPRequest {
  uint16_t function = 0;
  ZnCString paramDesc;
  ZnCString dataDesc;
  uint16_t level = 0;
  uint16_t bufferSize = 0;
  uint16_t jobId = 0;
  uint32_t serverType = 0;
  ZnCString name;
  ZnCString auxDesc;
  ZnCString domain;       // NetServerEnum2, ISO-8859-1
  ZnCString user;         // logon and logoff, ISO-8859-1
  ZnCString workstation;  // logon and logoff, ISO-8859-1
};

// Decodes the parameter bytes of a transaction of more than 6 bytes. False
// when the function is not served or its parameters are short; the function
// number and descriptors are filled whenever present.
bool ZnRAPDecode(const unsigned char* bytes, uint32_t length, ZnRAPRequest& out);

// A handler: 0 to send the reply as built, ZnSMBErr::Pending, or an SMB error.
using ZnRAPHandler = unsigned int (ZnIPCConnectionTree::*)(ZnRAPCall& call);

// Reads a function's own parameters after the descriptors; false when they
// are too short.
using ZnRAPDecoder = bool (*)(ZnRAPParamReader& reader, ZnRAPRequest& out);

// One served function.
struct ZnRAPFunction {
  uint16_t number;
  const char* name;
  ZnRAPDecoder decode;
  ZnRAPHandler handler;
};

// The served functions; null for another number.
const ZnRAPFunction* ZnRAPFind(uint16_t number);

// One request in the making.
struct ZnRAPCall {
  ZnRAPCall(ZnSMBRequest& request, const ZnRAPRequest& in, ZnLANMANIPCParamReturn& reply, ZnTrans2Buffer& data,
            unsigned int encoding)
      : request(request), in(in), reply(reply), data(data), encoding(encoding), strings(8), positions(8) {}

  ZnSMBRequest& request;
  const ZnRAPRequest& in;
  ZnLANMANIPCParamReturn& reply;
  ZnTrans2Buffer& data;
  unsigned int encoding;  // the session's code set

  // Strings for FillInOffsets, each with the data-block position of the
  // pointer that is to name it.
  ZnDList<ZnUniString> strings;
  ZnDList<unsigned int> positions;

  bool ParamDescIs(const char* text) const { return in.paramDesc == ZnCString(text); }
  // Notes a string for the pointer at position `at` of a record that starts
  // at `base` in the data block; a pointer the layout lacks is skipped.
  void Point(uint32_t base, uint32_t at, const ZnUniString& text);
  // Appends a record's image to the data block.
  template <class R>
  bool Append(R& record) {
    const uint32_t n = record.HowBig();
    return n == 0 || data.Append(record.Where(), n);
  }
  // Appends the noted strings and fills their pointers.
  void FillStrings(unsigned int encodingOfStrings);
  // A session text in the session's code set, and back.
  ZnUniString FromSession(const ZnCString& bytes) const;
  ZnCString ToSession(const ZnUniString& text) const;
};
