#pragma once
// The WINS-database pipe "RURURIR": a partner WINS server writes one copy
// request and reads back the entries of this server's "winsdbase".

#include <cstdint>

#include "foundation/ZnByteBuffer.h"
#include "foundation/ZnCString.h"
#include "ipc/ZnSMBIPCFile.h"

class ZnPacket;
struct ZnIPCPipeOpen;

class ZnIPCWINSDatabaseFile : public ZnSMBIPCFile {
 public:
  ZnIPCWINSDatabaseFile(ZnIPCConnectionTree& tree, const ZnUniString& smbName, const ZnCString& unixName,
                        const ZnDirectoryEntry& entry, SMB_FILEMODE mode, SMB_ACCESSMASK access,
                        SMB_OPENFUNCTION openFunction);

  // Answers the request the input holds, one answer per call.
  void Dispatch(ZnSMBRequest& request) override;
  // The database may be larger than other pipes' replies.
  uint32_t Cap() const override;

  static ZnSMBIPCFile* Make(ZnIPCConnectionTree& tree, const ZnIPCPipeOpen& open);

  // The answer to the request at the front of data (header and response
  // appended to out) and how many input bytes it consumed. dump is the
  // content of "winsdbase", null when the caller may not have it or it
  // cannot be read; both refusals answer kind 1.
  static uint32_t Answer(const unsigned char* data, uint32_t length, const ZnPacket* dump, uint32_t now,
                         const ZnCString& host, ZnByteBuffer& out);

 private:
  // A partner named in the profile's sync list, or an administrator who
  // gave a password.
  bool MayCopy(const ZnSMBRequest& request) const;
};
