#pragma once
// Ids for the accounts tests make in a private /etc: the host's own users
// and groups may already hold the numbers a test would like.

#include <grp.h>
#include <pwd.h>

namespace qlntest {

inline bool IdTaken(long id) {
  return getpwuid(static_cast<uid_t>(id)) != nullptr || getgrgid(static_cast<gid_t>(id)) != nullptr;
}

// The first of count ids in a row, from wanted on, that no user and no
// group of this host has; a test numbers its accounts from there.
inline long FreeIdBlock(long wanted, long count) {
  long base = wanted;
  for (long i = 0; i < count;) {
    if (IdTaken(base + i)) {
      base += i + 1;
      i = 0;
    } else {
      ++i;
    }
  }
  return base;
}

}  // namespace qlntest
