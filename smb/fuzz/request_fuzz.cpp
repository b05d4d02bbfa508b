// Message loading, dispatch with AndX chains, and every byte-area decoder,
// over arbitrary bytes. The first input byte picks the session's state.

#include <cstddef>
#include <cstdint>

#include "smb/tests/smb_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  FakeSession session;
  session.unicode = (mode & 1) != 0;
  session.dialect = (mode & 2) != 0 ? SMB_DialectNTLM012 : SMB_DialectLANMAN21;
  session.authServer = (mode & 4) != 0;
  session.authServerEncrypts = (mode & 8) != 0;
  session.securityMode = (mode & 16) != 0 ? 1 : 0;
  session.tree = std::make_unique<FakeTree>(session);

  auto message = std::make_unique<ZnNetBIOSMessage>();
  if (!message->Assign(data + 1, static_cast<uint32_t>(size - 1))) return 0;
  ZnSMBRequest request(session);
  if (!request.AssignNewMessage(std::move(message))) {
    request.Process();
    return 0;
  }

  // Every decoder over the first block's byte area, as each kind.
  for (uint8_t kind = 0; kind <= 8; ++kind) {
    const unsigned char* cursor = request.Bytes();
    uint32_t remaining = request.ByteCount();
    while (remaining != 0) {
      ZnSMBDataBuffer field;
      const uint32_t before = remaining;
      field.Decode(request, kind, cursor, remaining, remaining / 2);
      field.AsUniString(request);
      if (remaining == before) break;
    }
  }
  {
    const unsigned char* cursor = request.Bytes();
    uint32_t remaining = request.ByteCount();
    SMB_StringArray<SMB_DataBuffer<2>, 2> dialects(request, cursor, remaining);
    for (uint8_t type : {uint8_t{0}, uint8_t{0x10}}) {
      cursor = request.Bytes();
      remaining = request.ByteCount();
      SMB_Array<SMB_LOCKSTRUCT> ranges(request, cursor, remaining, 0xFFFF, type);
    }
    cursor = request.Bytes();
    remaining = request.ByteCount();
    SMB_NT_UNICODE_PASSWORD password(request, cursor, remaining, request.Word(0));
  }

  // The engine itself, following the chain as the session does.
  for (int links = 0; links < 256; ++links) {
    if (request.Process() != ZnSMBRequest::kNextAndX) break;
  }
  return 0;
}
