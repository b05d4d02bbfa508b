#pragma once
// A Unix account as identity switching uses it: name, user id, primary group
// and supplementary groups, looked up through the process-wide user cache.

#include <cstdint>

#include "foundation/ZnDVector.h"
#include "foundation/ZnUniString.h"

class ZnOStream;

class ZnUser {
 public:
  ZnUser() = default;
  ZnUser(const ZnUniString& name, bool mapped) : name_(name), mapped_(mapped ? 1 : 0) {}
  virtual ~ZnUser() = default;

  const ZnUniString& Name() const { return name_; }
  // False for the guest account.
  bool IsMapped() const { return mapped_ == 1; }

 protected:
  ZnUniString name_;
  uint32_t mapped_ = 0;
};

class ZnUnixUser : public ZnUser {
 public:
  ZnUnixUser() = default;
  // Looks the name up (through the user cache); no supplementary groups yet.
  ZnUnixUser(const ZnUniString& name, bool mapped);

  // The ids mean something only when the account was found.
  bool IsValid() const { return valid_ == 1; }
  uint32_t UserId() const { return uid_; }
  uint32_t GroupId() const { return gid_; }
  // An account may serve with another primary group than its own.
  void SetGroupId(uint32_t gid) { gid_ = gid; }
  const ZnDVector<long>& Groups() const { return groups_; }
  // Writable so that a refused list can be shortened.
  ZnDVector<long>& Groups() { return groups_; }

  // Every group of the group database that lists the user as a member, in
  // database order, up to GroupLimit() of them.
  void PopulateGroups();
  bool MemberOf(long gid) const;

  // The most groups PopulateGroups collects; 0 collects every one. The
  // server (the default) keeps 16; the mount gateway and print client all.
  static void SetGroupLimit(uint32_t limit) { groupLimit = limit; }
  static uint32_t GroupLimit() { return groupLimit; }

 private:
  static uint32_t groupLimit;

  bool IsListed(long gid) const;
  void CollectGroups();

  uint32_t valid_ = 0;
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  ZnDVector<long> groups_;
};

// The empty user; lives for the process.
ZnUser& NoUser();
// The account "root", looked up on first use; lives for the process.
ZnUnixUser& RootUser();

// The name, followed by "<GUEST>" for a non-empty guest.
ZnOStream& operator<<(ZnOStream& stream, const ZnUser& user);
