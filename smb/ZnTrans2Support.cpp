/*
 * Gives the open, search and directory handlers the steps they have in common. EnterFile makes an
 * opened file reachable by a FID, the converters turn mode, device and inode values into the
 * numbers of a Unix directory entry, and Send passes a handler's filled blocks to the tree's
 * send_trans2_response. Nothing is kept here between calls.
 */
#include "smb/ZnTrans2Support.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>

#include "foundation/ZnDList.h"
#include "foundation/ZnEndian.h"
#include "smb/ZnConnectionTree.h"
#include "smb/ZnSMBError.h"
#include "smb/ZnSMBRequest.h"

namespace ZnTrans2Support {

// With first 0 and FIDs 0 and 1 taken, the file gets 2; fid is written only on success.
bool EnterFile(ZnConnectionTree& tree, ZnSMBFile* file, unsigned short first, unsigned short& fid) {
  for (uint32_t candidate = first; candidate <= 65534; ++candidate) {
    const auto key = static_cast<unsigned short>(candidate);
    if (tree.GetFile(key) != nullptr) continue;
    if (!tree.Files().Insert(new ZnDIAssocOwnsMemory<unsigned short, ZnSMBFile>(key, file))) return false;
    fid = key;
    return true;
  }
  return false;
}

unsigned int Send(ZnConnectionTree& tree, ZnSMBRequest& request, const ZnTrans2Common& common,
                  ZnTrans2Buffer& parameters, ZnTrans2Buffer& data) {
  ZnDList<unsigned short> setup(1);
  return tree.send_trans2_response(request, common.maxSetupCount, common.maxParameterCount, common.maxDataCount, setup,
                                   parameters, data, 0);
}

bool HoldsEAs(const unsigned char* list, uint32_t length) {
  if (list == nullptr || length < 4) return false;
  return ZnLoad<uint32_t>(list) > 4;
}

// Regular files and sockets match none of the tests and give 0.
uint32_t UnixFileType(uint32_t mode) {
  if (S_ISDIR(mode)) return 1;
  if (S_ISLNK(mode)) return 2;
  if (S_ISCHR(mode)) return 3;
  if (S_ISBLK(mode)) return 4;
  if (S_ISFIFO(mode)) return 5;
  return 0;
}

uint64_t DeviceMajor(uint64_t device) { return major(static_cast<dev_t>(device)); }

uint64_t DeviceMinor(uint64_t device) { return minor(static_cast<dev_t>(device)); }

// The mask keeps high inode bits out of the device half: device 0x801 with inode 5 gives
// 0x80100000005.
uint64_t UniqueId(const ZnDirectoryEntry& entry) { return entry.devicenum << 32 | (entry.inodenum & 0xFFFFFFFF); }

uint32_t MakeDirectoryStep(ZnConnectionTree& tree, ZnSMBRequest& request, const ZnUniString& path) {
  if (!tree.Writable()) return ZnSMBErr::ERRDOS_ERRnoaccess;
  uint32_t error = tree.SetUserContext(request);
  if (error != 0) return error;
  error = tree.EnsureRight(request, ZnSMBRights::MakeDirectory);
  if (error != 0) return error;
  std::unique_ptr<ZnDirectory> dir(tree.AllocDir());
  if (dir == nullptr) return ZnSMBErr::ERRDOS_ERRnomem;
  ZnDirectoryEntry existing;
  // Only a successful lookup refuses the name. Any failure goes on, and PathToDirAndName below
  // reports a parent that cannot be reached.
  if (tree.PathToDirAndEntry(path, dir.get(), existing) == 0) return ZnSMBErr::ERRDOS_ERRfilexists;
  std::unique_ptr<ZnDirectory> parent(tree.AllocDir());
  if (parent == nullptr) return ZnSMBErr::ERRDOS_ERRnomem;
  ZnUniString name;
  error = tree.PathToDirAndName(path, parent.get(), name);
  if (error != 0) return error;
  return tree.MakeDirectory(request, parent->Path(), name);
}

}  // namespace ZnTrans2Support
