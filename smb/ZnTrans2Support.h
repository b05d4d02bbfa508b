#pragma once
// Small steps the trans2 and NT handlers share: FIDs for new opens, Unix
// file facts in their wire forms, the directory-making step, and appending a
// packed record to a transaction block.

#include <cstdint>

#include "foundation/ZnCString.h"
#include "foundation/ZnTrans2Buffer.h"
#include "foundation/ZnUniString.h"
#include "smb/ZnInfoFields.h"

class ZnConnectionTree;
struct ZnTrans2Common;
class ZnSMBFile;
class ZnSMBRequest;
struct ZnDirectoryEntry;

namespace ZnTrans2Support {

// ERRDOS/ERRinvalidparam, ERRDOS/ERRnotalink and ERRDOS/ERReasnotsupported.
inline constexpr uint32_t kInvalidParameter = 0x5701;
inline constexpr uint32_t kNotALink = 0x20101;
inline constexpr uint32_t kEAsNotSupported = 0x11A01;
// DELETE in an NT access mask.
inline constexpr uint32_t kDeleteAccess = 0x00010000;
// The reply-flags bits of a granted exclusive and batch oplock.
inline constexpr uint8_t kExclusiveGranted = 0x20;
inline constexpr uint8_t kBatchGranted = 0x40;

// Enters the file under the lowest free FID from `first` to 65534; false,
// with the file not entered, when every FID is taken.
bool EnterFile(ZnConnectionTree& tree, ZnSMBFile* file, unsigned short first, unsigned short& fid);

// 0 other, 1 directory, 2 symbolic link, 3 character device, 4 block device,
// 5 named pipe.
uint32_t UnixFileType(uint32_t mode);
uint64_t DeviceMajor(uint64_t device);
uint64_t DeviceMinor(uint64_t device);
// The device in the high 32 bits, the inode in the low 32 bits.
uint64_t UniqueId(const ZnDirectoryEntry& entry);

// The directory-making step of CREATE_DIRECTORY and the NT create: a writable
// share, the user, right 0, a name that does not exist yet, a parent that
// does. 0 or the error; the user and right checks set theirs on the request.
uint32_t MakeDirectoryStep(ZnConnectionTree& tree, ZnSMBRequest& request, const ZnUniString& path);

// Whether an extended-attribute list holds attributes: its length word,
// which counts itself, is above 4. A block too short for the word holds none.
bool HoldsEAs(const unsigned char* list, uint32_t length);

// Sends the answer's blocks, with no setup words, within the client's limits.
unsigned int Send(ZnConnectionTree& tree, ZnSMBRequest& request, const ZnTrans2Common& common,
                  ZnTrans2Buffer& parameters, ZnTrans2Buffer& data);

// Appends the record's packed image; false when memory runs out.
template <class R>
bool Append(ZnTrans2Buffer& block, R& record) {
  const uint32_t n = record.HowBig();
  return n == 0 || block.Append(record.Where(), n);
}

}  // namespace ZnTrans2Support
