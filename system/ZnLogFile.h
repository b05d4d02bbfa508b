#pragma once
// Opens the files the servers log to, so that every one a root process makes
// is root's, whatever effective identity the process has taken on.

#include <sys/types.h>

enum class ZnLogFileMake {
  kIfMissing,  // opens the file, making it when it is missing
  kOnlyNew,    // makes a missing file; an existing one is left alone (EEXIST)
};

// A close-on-exec descriptor open for appending, or -1 with errno set. Never
// follows a link and takes only a regular file, which ends with the mode
// asked for. A process whose real user is root acts as root meanwhile and
// gives a file it makes, or one of root's, owner and group 0; an existing
// file that another user owns is kept as it is, but refused (EPERM) when the
// mode asked lets others write.
int ZnOpenLogFile(const char* path, mode_t mode, ZnLogFileMake make = ZnLogFileMake::kIfMissing);
