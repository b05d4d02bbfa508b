/*
 * This code keeps the SMB password file for a command-line tool: it adds, changes, removes, looks
 * up and lists users, generates passwords and loads them in bulk. One object owns one descriptor,
 * which Open makes, reuses or replaces and the other methods borrow. A change turns the name into
 * its stored field, takes the lock and scans through LockedScan, then builds a record and writes
 * it at the offset the scan found. LoadPasswords drives the same steps for each input line and can
 * mail the result. Most operations return 0 for success and print their own error, but
 * EmailUserPassword returns 1 for success and leaves the message to its caller.
 */
#include "tools/pwdupdate/ZnPwdUpdate.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "foundation/ZnCodesetConverter.h"
#include "system/ZnDNSCache.h"
#include "system/ZnSMBPasswordEntry.h"
#include "system/ZnSMBPasswordFile.h"
#include "system/ZnSecretPrompt.h"
#include "tools/pwdupdate/ZnPasswordGenerator.h"

namespace {

constexpr size_t kFieldLimit = 255;

std::string Latin1(const ZnUniString& text) {
  ZnByteBuffer b = text.AsEncoding(kLatin1, 0);
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

// The shells of accounts that can log in.
std::set<std::string> LoginShells() {
  // The strings from getusershell belong to the library and go away at endusershell, so the set
  // holds copies.
  std::set<std::string> shells;
  ::setusershell();
  while (const char* shell = ::getusershell()) shells.insert(shell);
  ::endusershell();
  return shells;
}

void Replace(std::string& text, const std::string& what, const std::string& with) {
  size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    // Goes on after the inserted text, so a replacement that contains the marker is not expanded
    // again without end. The marker itself must not be empty.
    at += with.size();
  }
}

// The bytes of one input field up to the stop character (not consumed into
// the field). Returns the character that ended it: stop, '\n', EOF, or -2
// on a read error; overlong is set when characters past the limit were
// skipped.
int ReadField(std::FILE* in, int stop, std::string& field, bool& overlong) {
  field.clear();
  overlong = false;
  for (;;) {
    int c = std::getc(in);
    if (c == EOF) return std::ferror(in) ? -2 : EOF;
    // The end is tested before the limit, so a field of exactly 255 bytes is not marked overlong.
    if (c == stop || c == '\n') return c;
    if (field.size() < kFieldLimit) {
      field.push_back(static_cast<char>(c));
    } else {
      // The surplus is still read up to the stop character, so the next field starts in the right
      // place.
      overlong = true;
    }
  }
}

}  // namespace

ZnPwdUpdate::ZnPwdUpdate(std::string file) : file_(std::move(file)) {}

ZnPwdUpdate::~ZnPwdUpdate() {
  // Through the descriptor, never the path: the path may have been swapped
  // for a link since it was opened.
  if (fd_ < 0) {
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from waiting if the path is a FIFO.
    fd_ = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd_ >= 0) {
    struct stat st;
    // The mode is set at the end of every run that can open the file, even one that only read it,
    // but never on anything other than a regular file.
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd_, 0600);
  }
  Close();
}

void ZnPwdUpdate::Close() {
  if (fd_ >= 0) ::close(fd_);
  // With fd_ at -1 a second Close does nothing, and Open knows that it has to start again.
  fd_ = -1;
}

int ZnPwdUpdate::Open(Mode mode) {
  // A descriptor open for writing also serves reads, but a read-only one is replaced when writing
  // is asked for. In a bulk load the first QueryUser opens for reading, the first AddUser reopens
  // for writing, and later calls share that descriptor. Callers must not close what they get.
  if (fd_ >= 0 && (mode_ == Mode::kWrite || mode == Mode::kRead)) return fd_;
  Close();
  if (mode == Mode::kWrite) {
    // Created 0600 before its first byte, and root's.
    fd_ = ::open(file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) (void)!::fchown(fd_, 0, 0);
  } else {
    fd_ = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd_ >= 0) {
    struct stat st;
    // Checked on the open descriptor, so the answer is about the very file that will be used.
    // Devices, FIFOs and directories count as a failed open.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) Close();
  }
  mode_ = mode;
  return fd_;
}

// Input bytes carry no encoding, so they are taken as UTF-8 when they are valid UTF-8 and as
// Latin-1 otherwise. The bytes C3 A9 give one character, U+00E9, and so does a lone E9, which is
// not valid UTF-8. Plain ASCII is the same either way.
ZnUniString ZnPwdUpdate::PasswordText(const std::string& bytes) {
  const unsigned int length = static_cast<unsigned int>(bytes.size());
  ZnCodesetConverter::ValidationInfo info;
  const bool utf8 = ZnCodesetConverter::ValidateFrom(bytes.data(), length, info, kUTF8, 0);
  return ZnUniString::CreateFrom(bytes.data(), length, utf8 ? kUTF8 : kLatin1, 0);
}

// A terminal is asked twice because the typing cannot be checked by eye, while piped input is read
// once. Whenever this returns false, password has been emptied.
bool ZnPwdUpdate::ReadPassword(int in, int promptFd, std::string& password) {
  using ZnSecretPrompt::Got;
  const bool terminal = ::isatty(in) != 0;
  // True for a line that may be a password; otherwise says why not.
  const auto usable = [](Got got, const std::string& line) {
    switch (got) {
      case Got::kLine:
        if (!line.empty()) return true;
        std::fputs("Empty password refused\n", stderr);
        return false;
      case Got::kNothing: std::fputs("No password given\n", stderr); return false;
      case Got::kError: std::fprintf(stderr, "Error reading password: %s\n", std::strerror(errno)); return false;
    }
    return false;
  };
  Got got =
      terminal ? ZnSecretPrompt::Prompt(in, promptFd, "Password: ", password) : ZnSecretPrompt::ReadLine(in, password);
  if (!usable(got, password)) {
    password.clear();
    return false;
  }
  if (!terminal) return true;
  std::string again;
  got = ZnSecretPrompt::Prompt(in, promptFd, "Retype password: ", again);
  if (got != Got::kLine) {
    // Called only for its message, since this branch fails in any case. An empty second line does
    // not come here: it is a line, and it differs from the first, so it is reported as a mismatch.
    usable(got, again);
  } else if (again != password) {
    std::fputs("Passwords do not match\n", stderr);
  } else {
    return true;
  }
  password.clear();
  return false;
}

bool ZnPwdUpdate::NameField(const std::string& user, ZnByteBuffer& field) {
  // Names are stored in small letters, so "Bob" and "bob" share one record. A name with a zero
  // byte is refused, as is one that the file's name field cannot take.
  const ZnUniString name =
      ZnUniString::CreateFrom(user.data(), static_cast<unsigned int>(user.size()), kLatin1, 0).Lowered();
  if (user.find('\0') != std::string::npos || !ZnSMBPasswordFile::NameField(name, kLatin1, 0, field)) {
    std::fprintf(stderr, "user name \"%s\" cannot be stored in the password file\n", user.c_str());
    return false;
  }
  return true;
}

void ZnPwdUpdate::WarnWithoutUnixAccount(const std::string& user) {
  // Looked up in small letters, the form in which NameField stores the name. The result is only a
  // warning and stops nothing.
  const std::string name =
      Latin1(ZnUniString::CreateFrom(user.data(), static_cast<unsigned int>(user.size()), kLatin1, 0).Lowered());
  if (::getpwnam(name.c_str()) != nullptr) return;
  std::fprintf(stderr,
               "Warning: there is no Unix account \"%s\", so this user cannot act as a Unix account (with the "
               "built-in profile, the user logs on as guest)\n",
               name.c_str());
}

// Returns 0 when the user has a record, and 1 when there is none, the name does not fit or the
// file cannot be read. It takes no lock, so the answer may be out of date by the time a writer
// acts on it, and the writers scan again.
int ZnPwdUpdate::QueryUser(const std::string& user) {
  ZnByteBuffer field;
  if (!NameField(user, field)) return 1;
  const int fd = Open(Mode::kRead);
  if (fd < 0) return 1;
  ZnSMBPasswordFile::Slot slot;
  return Scanned(ZnSMBPasswordFile::FindSlot(fd, field, slot)) && slot.own >= 0 ? 0 : 1;
}

// Locks first and scans second, so the offsets in slot still hold when the caller writes. Returns
// the descriptor, still owned by this object, or -1 after printing the reason, so callers add no
// message of their own.
int ZnPwdUpdate::LockedScan(const ZnByteBuffer& field, ZnSMBPasswordFile::Slot& slot) {
  const int fd = Open(Mode::kWrite);
  if (fd < 0) {
    std::fprintf(stderr, "Error reading password file (%s)\n", file_.c_str());
    return -1;
  }
  if (!ZnSMBPasswordFile::LockForWriting(fd)) {
    std::fputs("Error writing to file\n", stderr);
    return -1;
  }
  return Scanned(ZnSMBPasswordFile::FindSlot(fd, field, slot)) ? fd : -1;
}

// Turns the scan's outcome into a yes or no and prints the error, which keeps the wording the same
// for every caller.
bool ZnPwdUpdate::Scanned(ZnSMBPasswordFile::Scan scan) const {
  switch (scan) {
    case ZnSMBPasswordFile::Scan::kDone: return true;
    case ZnSMBPasswordFile::Scan::kReadError:
      std::fprintf(stderr, "Error reading password file (%s)\n", file_.c_str());
      return false;
    case ZnSMBPasswordFile::Scan::kCorrupt: std::fputs("Incorrect password file format\n", stderr); return false;
  }
  return false;
}

int ZnPwdUpdate::AddUser(const std::string& user, const ZnUniString& password, bool amend) {
  ZnByteBuffer field;
  if (!NameField(user, field)) return 1;
  ZnSMBPasswordFile::Slot slot;
  const int fd = LockedScan(field, slot);
  if (fd < 0) return 1;
  // The entry is looked for under the lock, so without amend an existing record is never
  // overwritten, whatever an earlier QueryUser said.
  if (slot.own >= 0 && !amend) {
    std::fprintf(stderr, "user %s has existing entry in password file\n", user.c_str());
    return 1;
  }
  if (slot.own >= 0) std::fputs("Warning: Overwriting existing entry\n", stderr);
  ZnByteBuffer lm;
  ZnByteBuffer nt;
  ZnSMBPasswordFile::Hashes(password, lm, nt);
  ZnSMBPasswordEntry record;
  if (!ZnSMBPasswordFile::Fill(record, false, field, lm, nt)) {
    if (slot.own >= 0) {
      std::fprintf(stderr, "failed to update record for %s\n", user.c_str());
    } else {
      std::fputs("failed to create a password record\n", stderr);
    }
    return 1;
  }
  // Target() and not own, because own is negative for a user who has no record yet.
  if (!ZnSMBPasswordFile::WriteRecord(fd, record, slot.Target())) {
    std::fputs("Error writing to file\n", stderr);
    return 1;
  }
  return 0;
}

int ZnPwdUpdate::AmmendUser(const std::string& user, const ZnUniString& password, bool remove) {
  ZnByteBuffer field;
  if (!NameField(user, field)) return 1;
  struct stat st;
  // Opening for writing would create the file, so a missing one has to be noticed here, or a
  // change to an unknown user would leave an empty file behind.
  if (::lstat(file_.c_str(), &st) != 0) {
    std::fprintf(stderr, "no entry for %s in the password file\n", user.c_str());
    return 1;
  }
  ZnSMBPasswordFile::Slot slot;
  const int fd = LockedScan(field, slot);
  if (fd < 0) return 1;
  if (slot.own < 0) {
    std::fprintf(stderr, "no entry for %s in the password file\n", user.c_str());
    return 1;
  }
  ZnByteBuffer lm;
  ZnByteBuffer nt;
  // Removal keeps the record in its place with its old hashes and only marks it as removed, so the
  // offsets of the other records do not move. The password argument is not used then.
  if (remove) {
    lm = slot.existing.pwdansi().data;
    nt = slot.existing.pwdnt().data;
  } else {
    ZnSMBPasswordFile::Hashes(password, lm, nt);
  }
  ZnSMBPasswordEntry record;
  if (!ZnSMBPasswordFile::Fill(record, remove, field, lm, nt)) {
    std::fprintf(stderr, "failed to update record for %s\n", user.c_str());
    return 1;
  }
  if (!ZnSMBPasswordFile::WriteRecord(fd, record, slot.own)) {
    std::fputs("Error writing to file\n", stderr);
    return 1;
  }
  return 0;
}

int ZnPwdUpdate::ListUsers() {
  const int fd = Open(Mode::kRead);
  if (fd < 0) {
    std::fprintf(stderr, "Error reading password file (%s)\n", file_.c_str());
    return 1;
  }
  // A scan for no name first: a file with a corrupt record lists nothing.
  ZnSMBPasswordFile::Slot probe;
  const ZnByteBuffer none;  // no name field is empty
  if (!Scanned(ZnSMBPasswordFile::FindSlot(fd, none, probe))) return 1;
  unsigned char buffer[ZnSMBPasswordEntry::kRecordSize];
  // Goes up to the end that the scan found, one whole record at a time. Since pread leaves the
  // file position alone, a short read or a record that no longer parses simply ends the list.
  for (long offset = 0; offset < probe.end; offset += ZnSMBPasswordEntry::kRecordSize) {
    if (::pread(fd, buffer, sizeof buffer, offset) != static_cast<ssize_t>(sizeof buffer)) break;
    ZnSMBPasswordEntry entry;
    if (ZnSMBPasswordFile::Classify(buffer, sizeof buffer, entry) != ZnSMBPasswordFile::Parse::kRecord) break;
    if (entry.removed != 0) continue;
    std::fprintf(stderr, "%s\n", Latin1(ZnSMBPasswordFile::NameText(entry, kLatin1, 0)).c_str());
  }
  return 0;
}

int ZnPwdUpdate::GeneratePasswords(const std::string& method, const std::string& value) {
  // The method is settled before the first account is read, so an unknown one prints no partial
  // list.
  std::unique_ptr<PasswordGenerator> generator;
  if (method == "none") {
    generator = std::make_unique<PasswordGenerator>("");
  } else if (method == "fixed") {
    generator = std::make_unique<PasswordGenerator>(value);
  } else if (method == "random") {
    generator = std::make_unique<RandomPasswordGenerator>("");
  } else if (method == "user") {
    generator = std::make_unique<UserPasswordGenerator>("");
  } else {
    std::fprintf(stderr, "No password generatoring method called \"%s\"\n", method.c_str());
    return 1;
  }
  const std::set<std::string> shells = LoginShells();
  ::setpwent();
  while (const struct passwd* pw = ::getpwent()) {
    // An empty shell field is skipped as well, although such an account would get the system's
    // default shell.
    if (pw->pw_dir == nullptr || pw->pw_dir[0] == '\0' || pw->pw_shell == nullptr || pw->pw_shell[0] == '\0') continue;
    // /bin/false is turned away by name, so it stays out even where the list of login shells
    // contains it.
    if (std::strcmp(pw->pw_shell, "/bin/false") == 0 || shells.count(pw->pw_shell) == 0) continue;
    // This is the "name:password" form that LoadPasswords reads. Method "none" gives "name:" with
    // nothing after the colon.
    std::printf("%s:%s\n", pw->pw_name, generator->GetPassword(pw->pw_name).c_str());
  }
  ::endpwent();
  return 0;
}

std::string ZnPwdUpdate::GetEmailTemplate(const std::string& file) {
  std::FILE* in = std::fopen(file.c_str(), "re");
  // A missing template and an empty one look the same to the caller, which treats both as a
  // failure.
  if (in == nullptr) return std::string();
  std::string text;
  char block[512];
  for (;;) {
    size_t got = std::fread(block, 1, sizeof block, in);
    // Text after a zero byte is dropped up to the end of its block: a full block with a zero at
    // index 100 adds 100 bytes, and reading goes on with the next block.
    text.append(block, ::strnlen(block, got));
    if (got < sizeof block) break;
  }
  std::fclose(in);
  return text;
}

int ZnPwdUpdate::EmailUserPassword(const std::string& user, const std::string& password, const std::string& maildomain,
                                   const std::string& mailcommand, const std::string& text) {
  std::string message = text;
  Replace(message, "%%username", user);
  Replace(message, "%%password", password);
  Replace(message, "%%hostname", Latin1(ZnDNS::GetFQHostName()));
  const std::string recipient = maildomain.empty() ? user : user + "@" + maildomain;
  // The command is the administrator's; the recipient comes from the input
  // and reaches it as one argument, never as shell text.
  const std::string command = mailcommand + " \"$1\"";

  int pipefd[2];
  // Close-on-exec matters for the child: were the write end still open in the mail command, that
  // command would wait for an end of input that never comes. The copy that dup2 puts on standard
  // input does not inherit the flag.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return 0;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return 0;
  }
  if (pid == 0) {
    if (::dup2(pipefd[0], STDIN_FILENO) < 0) ::_exit(127);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), "pwdupdate", recipient.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipefd[0]);
  // A command that does not read its input must not kill the load.
  struct sigaction ignore = {};
  // The caller's SIGPIPE handling is put back once the message has been handed over.
  struct sigaction saved = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  size_t done = 0;
  while (done < message.size()) {
    ssize_t put = ::write(pipefd[1], message.data() + done, message.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // A failed write only ends the feeding. Whether the mail counts as sent is decided by the
    // command's exit status below.
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  ::close(pipefd[1]);
  ::sigaction(SIGPIPE, &saved, nullptr);
  int status = 0;
  // The wait is repeated when a signal interrupts it, so the child is collected before its status
  // is read.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

int ZnPwdUpdate::LoadPasswords(const std::string& input, const std::string& replace, const std::string& mailcommand,
                               const std::string& maildomain, const std::string& templatefile) {
  std::FILE* in = std::fopen(input.c_str(), "rbe");
  if (in == nullptr || std::feof(in) || std::ferror(in)) {
    std::fprintf(stderr, "Error opening password file \"%s\"\n", input.c_str());
    if (in != nullptr) std::fclose(in);
    return 1;
  }
  // Closes the input on each of the returns below.
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{in};

  const bool mailing = maildomain != "none";
  std::string text;
  // The template is loaded before the first line is handled, so a missing one stops the run while
  // the password file is still untouched.
  if (mailing) {
    text = GetEmailTemplate(templatefile);
    if (text.empty()) {
      std::fprintf(stderr, "Error getting email template. Couldn't load \"%s\".\n", templatefile.c_str());
      return 1;
    }
  }
  // A user who cannot be stored or mailed sets this to 1 and the load goes on. A malformed line or
  // a read error ends the run at once, and lines handled before it stay stored.
  int result = 0;
  for (;;) {
    std::string user;
    bool overlong = false;
    int end = ReadField(in, ':', user, overlong);
    if (end == -2) {
      std::fprintf(stderr, "Error reading file \"%s\"\n", input.c_str());
      return 1;
    }
    if (end == EOF) {
      // The end of the file is fine only where a new line would begin. A name cut off before its
      // colon is an error.
      if (user.empty() && !overlong) return result;
      std::fputs("Error in input, EOF in username\n", stderr);
      return 1;
    }
    if (end == '\n') {
      std::fputs("Error in input: Newline in username\n", stderr);
      return 1;
    }
    if (overlong)
      std::fprintf(stderr, "Warning username longer than %d characters. Truncating\n", static_cast<int>(kFieldLimit));
    std::string password;
    end = ReadField(in, '\n', password, overlong);
    if (end == -2) {
      std::fprintf(stderr, "Error reading file \"%s\"\n", input.c_str());
      return 1;
    }
    if (overlong)
      std::fprintf(stderr, "Warning password longer than %d characters. Truncating\n", static_cast<int>(kFieldLimit));
    // ReadField stops at ':' only when asked to: a password may hold one.

    bool stored = false;
    // Tells a failed change from one that was never tried. A user who already has an entry, when
    // replace is not "1", is passed over without error and gets no mail.
    bool attempted = false;
    ZnByteBuffer field;
    if (!NameField(user, field)) {
      result = 1;
    } else if (QueryUser(user) != 0) {
      attempted = true;
      stored = AddUser(user, PasswordText(password), true) == 0;
    } else if (replace == "1") {
      attempted = true;
      stored = AmmendUser(user, PasswordText(password), false) == 0;
    }
    if (attempted && !stored) result = 1;
    if (stored && mailing && !EmailUserPassword(user, password, maildomain, mailcommand, text)) {
      std::fprintf(stderr, "Error mailing user \"%s\" their password\n", user.c_str());
      result = 1;
    }
    // Tested last, so a final line without a newline is still stored and mailed.
    if (end == EOF) return result;
  }
}

// This is the real user id, so a program started by another user with set-user-ID root rights does
// not count as root.
bool ZnPwdUpdate::IsRoot() { return ::getuid() == 0; }

void ZnPwdUpdate::CheckRoot(std::FILE* out) {
  if (IsRoot()) return;
  std::fputs("You must be root to run this program", out);
  std::fflush(out);
  // std::exit does not unwind the stack, so destructors of the caller's local objects do not run.
  // Call this before making an object whose destructor matters.
  std::exit(1);
}
