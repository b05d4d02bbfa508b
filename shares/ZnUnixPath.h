#pragma once
// The Unix paths of one disk share, resolved beneath its root: neither ".."
// nor a symbolic link leads out of the share, and links are followed only
// when the share allows them and their target stays inside the root.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "foundation/ZnCString.h"
#include "foundation/ZnUniString.h"

class ZnUnixPath {
 public:
  ZnUnixPath() = default;
  ~ZnUnixPath();
  ZnUnixPath(const ZnUnixPath&) = delete;
  ZnUnixPath& operator=(const ZnUnixPath&) = delete;

  // Takes the share's root directory; false with errno set when it cannot be
  // opened (every later call then fails with that errno).
  bool SetRoot(const ZnCString& root);
  void SetFollowLinks(bool follow) { followLinks_ = follow; }
  bool FollowLinks() const { return followLinks_; }
  const ZnCString& Root() const { return root_; }

  // The part of an absolute path below the root ("." for the root itself);
  // false when the path does not lie beneath the root.
  bool Relative(const ZnCString& path, std::string& relative) const;

  // A close-on-exec descriptor of the path opened with the flags, or -1 with
  // errno set. A final link is followed only when followLast is true and the
  // share follows links; a path that would leave the root fails with EACCES.
  int Open(const ZnCString& path, int flags, mode_t mode, bool followLast) const;
  // The directory that holds the path's last component (opened O_PATH) and
  // that component; -1 with errno set, EINVAL when the component is empty,
  // "." or "..".
  int OpenParent(const ZnCString& path, std::string& name) const;

  // A file that one create made: the directory it was made in, its name
  // there and its identity, so that an open refused afterwards takes back
  // that file and never another one that has since come to bear the name.
  class Made {
   public:
    Made() = default;
    ~Made() { Keep(); }
    Made(const Made&) = delete;
    Made& operator=(const Made&) = delete;
    bool Holds() const { return directory_ >= 0; }
    // The file stays; the record is dropped.
    void Keep();
    // Unlinks the name when it still leads to the file made; false (the name
    // untouched) otherwise. The record is dropped either way.
    bool Remove();

   private:
    friend class ZnUnixPath;
    int directory_ = -1;
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
  };
  // Open with O_CREAT, except that a file this call makes is recorded in
  // made. A name that exists already is opened as Open would (refused when
  // flags hold O_EXCL), and made stays empty.
  int Create(const ZnCString& path, int flags, mode_t mode, Made& made) const;

  // The calls of the namespace operations; false with errno set.
  bool Stat(const ZnCString& path, bool follow, struct stat& status) const;
  // The target of the link the path names (not followed); EINVAL when it
  // is not a link.
  bool ReadLink(const ZnCString& path, std::string& target) const;
  // A stream on the directory, null with errno set; closedir closes it.
  DIR* OpenDirectory(const ZnCString& path) const;
  bool MakeDirectory(const ZnCString& path, mode_t mode) const;
  bool Unlink(const ZnCString& path) const;
  bool RemoveDirectory(const ZnCString& path) const;
  // Never replaces another file: one at to is kept (EEXIST), checked in the
  // same step as the rename. A name that is the same file as from (the old
  // name in another case on a case-insensitive file system) succeeds.
  bool Rename(const ZnCString& from, const ZnCString& to) const;
  bool Mknod(const ZnCString& path, mode_t mode, dev_t device) const;
  bool Chmod(const ZnCString& path, mode_t mode) const;
  bool Chown(const ZnCString& path, uid_t uid, gid_t gid) const;
  // Whole seconds.
  bool Utime(const ZnCString& path, int64_t accessTime, int64_t modifyTime) const;
  // Regular files only.
  bool Truncate(const ZnCString& path, uint64_t length) const;

  // A client's name in the file-system encoding; false when the converted
  // name is empty, holds '/' or NUL, or is "..", or is "." without the
  // client's name being "." itself.
  static bool UnixName(const ZnUniString& name, ZnCString& out);
  // Conversions between client text and Unix paths in the file-system
  // encoding, without the checks of UnixName.
  static ZnCString Encode(const ZnUniString& text);
  static ZnUniString Decode(const ZnCString& path);

 private:
  // One openat2 from a directory beneath the root; errno EXDEV when the
  // path climbs above that directory.
  int OpenBeneath(int directory, const std::string& relative, int flags, mode_t mode, bool followLast) const;
  int OpenRelative(const std::string& relative, int flags, mode_t mode, bool followLast) const;
  // A path longer than one openat2 takes, a directory at a time.
  int OpenInSteps(const std::string& relative, int flags, mode_t mode, bool followLast) const;
  // After the kernel refused a link that climbs out or is absolute: its
  // target, when that lies inside the root, reached without links.
  int OpenCanonical(const std::string& relative, int flags, mode_t mode, bool followLast) const;

  ZnCString root_;
  std::string canonicalRoot_;
  int rootFd_ = -1;
  int rootErrno_ = ENOENT;
  bool followLinks_ = false;
};
