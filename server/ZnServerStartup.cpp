/*
 * Turns the command line and environment into a profile path and configuration text, loads the
 * configuration, applies process-wide settings, goes into the background and runs the server until
 * it ends or is to be restarted. Main fixes the order: parsing fills profilePath and configText,
 * loading reads both, the encodings follow, and ApplySettings then opens the logs and stores
 * lockPid. Parsing and ApplySettings hand back kGoOn or an exit status, which Main acts on. Until
 * the logs are open, complaints go to the diagnostics stream. Once lockPid is known, a failed
 * start, a shutdown and a restart send that process SIGTERM.
 */
#include "server/ZnServerStartup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/ZnConfigHooks.h"
#include "config/ZnDefaultProfile.h"
#include "config/ZnLogStreams.h"
#include "config/ZnSMBConfig.h"
#include "config/generated/logevents.h"
#include "foundation/ZnCodesetConverter.h"
#include "foundation/ZnOStream.h"
#include "foundation/ZnSmbEncoding.h"
#include "foundation/ZnSysEncoding.h"
#include "foundation/ZnTimeVal.h"
#include "foundation/ZnUsage.h"
#include "server/ZnAuthentication.h"
#include "server/ZnPasswordIterator.h"
#include "server/ZnServerProcess.h"
#include "server/ZnStatistics.h"
#include "system/ZnRandom.h"
#include "system/ZnSMBPasswordEntry.h"
#include "system/ZnUserCache.h"
#include "system/ZnUserDatabase.h"

namespace {

constexpr unsigned int kInvalidEncoding = ZnCodesetConverter::kInvalidEncoding;
// The largest number that still names an encoding, one below the mark for an unknown one, so a
// single comparison tells a usable value.
constexpr unsigned int kLastEncoding = kInvalidEncoding - 1;
constexpr unsigned int kInvalidOption = ZnCodesetConverter::kInvalidOption;

// Programs started by the daemon see this PATH whatever it inherited.
constexpr const char* kFixedPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

const char kProduct[] = "Ryk Quillfen";

// Bytes of a text in an encoding, NUL-terminated.
ZnByteBuffer Bytes(const ZnUniString& text, unsigned int encoding, unsigned int options = 0) {
  return text.AsEncoding(encoding, options);
}

// The pointer lives only as long as the buffer. Passing C(Bytes(...)) straight to a call works
// because the temporary lasts to the end of the full expression; storing the pointer would leave
// it dangling.
const char* C(const ZnByteBuffer& bytes) { return reinterpret_cast<const char*>(bytes.Data()); }

ZnUniString FromUtf8(const char* text) {
  ZnByteBuffer bytes;
  bytes.Append(reinterpret_cast<const unsigned char*>(text), uint32_t(std::strlen(text)));
  return ZnUniString::CreateFrom(bytes, kUTF8, 0);
}

// A descriptor of 0 to 2 that is not open would be taken by the next open,
// and reports meant for standard error would reach a socket.
void OpenStandardDescriptors() {
  // Going upwards matters: open returns the lowest free descriptor, so with all lower ones already
  // filled it normally returns fd itself, and the dup2 is needed only when it does not.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// On success uid is overwritten with the previous effective user, so a second call with the same
// variable switches back: as root with uid 1000, the process becomes 1000 and uid becomes 0. Run
// sets the process object; until then the switch is done here by hand. It goes through root first,
// since an unprivileged effective user may not switch to an arbitrary other one.
bool SwitchEffectiveUserHook(long& uid) {
  if (the_smbserver_process) return the_smbserver_process->SwitchEffectiveUser(uid) != 0;
  const long previous = long(geteuid());
  if (previous != 0 && seteuid(0) != 0) return false;
  if (uid != 0 && seteuid(uid_t(uid)) != 0) return false;
  uid = previous;
  return true;
}

}  // namespace

// The rows serve both the help text and the option lookup. ParseCommandLine handles --help and
// --sane before the lookup, so their empty keys are never used. The profile key is a blank rather
// than empty because an empty key means that no option is pending. The array size is also declared
// in the header and must change with the rows.
const ZnServerStartup::Option ZnServerStartup::kOptions[8] = {
    {"--profile", " ", "directory", "(Required) Specifies the directory containing the server profile."},
    {"--help", "", "", "Displays this help."},
    {"--sane", "", "",
     "Runs the server using a safe configuration, where factory settings take precedence over customization."},
    {"--diag", "smbserver/server/diagnostics/dir", "directory",
     "Specifies the directory in which the server writes diagnostic files."},
    {"--admin", "smbserver/server/admin", "username", "Specifies the administrator."},
    {"--nbtconnectionport", "smbserver/netbios/ip/connectionmanager/port", "integer",
     "Specifies the Connection Manager port."},
    {"--nbtsessionport", "smbserver/netbios/ip/sessionmanager/port", "integer", "Specifies the Session Manager port."},
    {"--nbtnames", "smbserver/netbios/ip/naming/names", "strings",
     "Specifies the NetBIOS (over TCP/IP) names used for the server:- name:workgroup:*:::comment"},
};

ZnServerStartup::ZnServerStartup(FILE* diagnostics, FILE* help) : out(diagnostics), helpOut(help) {}

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vasprintf allocates as much as the text needs, so the length has no fixed limit, and the buffer
// has to be freed here. A failed call gives an empty string.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  const int n = vasprintf(&text, format, args);
  va_end(args);
  std::string result = n >= 0 && text ? std::string(text, size_t(n)) : std::string();
  std::free(text);
  return result;
}

}  // namespace

std::string ZnServerStartup::HelpText() {
  std::string text =
      "Ryk Quillfen\nCommand line options are listed below.\nAll arguments following an option are "
      "treated as\na list of arguments for that option. For example,\n--nbtworkgroup wg1 wg2 "
      "wg3\nputs the server in three workgroups.\n";
  // The starting widths are the lengths of the headings "Option" and "Type", so the columns never
  // get narrower than their titles.
  size_t w1 = 6;
  size_t w2 = 4;
  for (const Option& row : kOptions) {
    w1 = std::max(w1, std::strlen(row.option));
    w2 = std::max(w2, std::strlen(row.type));
  }
  w1 += 2;
  w2 += 2;
  // kHelpWidth covers all three columns together. The longest option, --nbtconnectionport, has 19
  // characters and the longest type, directory, has 9; with two blanks after each, 75 - 21 - 11
  // leaves 43 for the description.
  const size_t width = kHelpWidth - w1 - w2;
  text += Format("%-*s%-*s%s\n", int(w1), "Option", int(w2), "Type", "Description");
  for (const Option& row : kOptions) {
    text += Format("%-*s%-*s", int(w1), row.option, int(w2), row.type);
    const char* rest = row.help;
    while (std::strlen(rest) > width) {
      // The last blank at or before column width; a word longer than
      // the column is cut where the column ends.
      size_t cut = width;
      while (cut > 0 && rest[cut - 1] != ' ') --cut;
      // The blank at the cut is neither printed nor carried over. For --profile, the last blank
      // within 43 characters is the 35th: 34 characters are printed, the text moves on by 35, and
      // the next line starts with "containing", indented by 32. Every round moves on by at least
      // one character, so the loop ends.
      const size_t take = cut > 0 ? cut - 1 : width;
      text += Format("%.*s\n%*s", int(take), rest, int(w1 + w2), "");
      rest += cut > 0 ? cut : width;
    }
    text += Format("%s\n", rest);
  }
  return text;
}

int ZnServerStartup::PrintHelp() { return ZnUsage::Help(HelpText(), helpOut); }

int ZnServerStartup::WrongCommandLine(const std::string& complaint) {
  return ZnUsage::Wrong(complaint, "\n" + HelpText(), out);
}

// Any failure of stat gives status 6, a wrong owner or mode gives 1, and access by others alone
// only warns. The path is converted twice: in the file system encoding for stat and in Latin-1 for
// the messages. During start-up this runs before ApplyEncodings, so the configured file system
// encoding does not apply yet.
int ZnServerStartup::CheckProfileDirectory(const ZnUniString& directory) {
  const ZnByteBuffer path = Bytes(directory, ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  const ZnByteBuffer shown = Bytes(directory, kLatin1);
  struct stat st;
  if (stat(C(path), &st) != 0) {
    std::fprintf(out, "\n%s\n  The directory containing the specified profile\n  (%s) doesn't exist.\n", kProduct,
                 C(shown));
    return 6;
  }
  // Whoever can write the profile runs the server: refuse, do not warn.
  if (st.st_uid != 0) {
    std::fprintf(out,
                 "\n%s\n  The directory containing the specified profile\n  (%s) must be owned by\n  root. The "
                 "security of your machine can be compromised\n  by users who can access the directory.  You "
                 "can correct the\n  problem by typing the following command as root:\n     chown root %s\n",
                 kProduct, C(shown), C(shown));
    return 1;
  }
  // 022 is the write bit of group and of others. Mode 0775 is refused here, 0755 passes but draws
  // the warning below, and 0700 passes silently.
  if (st.st_mode & 022) {
    std::fprintf(out,
                 "\n%s\n  The directory containing the specified profile\n  (%s) must not be writable by group "
                 "or \"other\".\n  The security of your machine can be compromised\n  by users who can access "
                 "the directory.  You can correct the\n  problem by typing the following command as root:\n     "
                 "chmod go-w %s\n",
                 kProduct, C(shown), C(shown));
    return 1;
  }
  if (st.st_mode & 7) {
    std::fprintf(out,
                 "\n%s WARNING\n  The directory containing the specified profile\n  (%s) must not be accessable "
                 "by \"other\".\n  The security of your machine can be compromised\n  by users who can access "
                 "the directory.  You can correct the\n  problem by typing the following command as root:\n     "
                 "chmod 700 %s\n",
                 kProduct, C(shown), C(shown));
  }
  const ZnUniString profile = directory + ZnUniString("/current.prf");
  const ZnByteBuffer profileBytes = Bytes(profile, ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  // A current.prf that does not exist passes this test; the load in Main has a failure path of its
  // own.
  if (stat(C(profileBytes), &st) == 0 && (st.st_uid != 0 || (st.st_mode & 022))) {
    const ZnByteBuffer shownProfile = Bytes(profile, kLatin1);
    std::fprintf(out,
                 "\n%s\n  The specified profile\n  (%s) must be owned by root and must not be writable\n  by "
                 "group or \"other\". You can correct the problem by typing\n  the following commands as root:\n "
                 "    chown root %s\n     chmod go-w %s\n",
                 kProduct, C(shownProfile), C(shownProfile), C(shownProfile));
    return 1;
  }
  // Set only after all checks have passed. If --profile is given twice, the later directory
  // replaces the earlier one.
  profilePath = profile;
  return kGoOn;
}

int ZnServerStartup::HandleOption(const ZnUniString& key, ZnDList<ZnUniString>& arguments) {
  // Nothing is pending before the first option, nor after --sane, which takes effect at once.
  if (!key.Length()) return kGoOn;
  if (key == ZnUniString(" ")) {
    if (arguments.Length() != 1) {
      std::string complaint = Format(
          "\n%s\n  --profile takes exactly one argument.\n  NB options start with "
          "two dashes.\n  Values were (%u):",
          kProduct, arguments.Length());
      ZnDListIterator<ZnUniString> it(arguments);
      bool first = true;
      while (it++) {
        complaint += Format("%c%s ", first ? ' ' : ',', C(Bytes(*it.Current(), kLatin1)));
        first = false;
      }
      return WrongCommandLine(complaint + "\n");
    }
    return CheckProfileDirectory(*Member(0, arguments));
  }
  // Settings pile up in the order they are handled: the environment first, then the options from
  // left to right. An option without arguments gets here too, with an empty list.
  configText = configText + ZnSMBConfig::ToConfigString(key, arguments);
  return kGoOn;
}

int ZnServerStartup::ParseCommandLine(int argc, char** argv) {
  ZnDList<ZnUniString> arguments(10);
  static const struct {
    const char* variable;
    const char* key;
  } kEnvironment[2] = {{"_qlnlockd_port", "smbserver/lock/port"}, {"_qlnlockd_pid", "smbserver/lock/pid"}};
  // The two variables take the same way as options, each as a key with one argument. ApplySettings
  // later reads the pid back from the loaded configuration.
  for (const auto& entry : kEnvironment) {
    const char* value = std::getenv(entry.variable);
    if (!value) continue;
    arguments.Flush();
    arguments.Insert(FromUtf8(value));
    const int status = HandleOption(ZnUniString(entry.key), arguments);
    if (status != kGoOn) return status;
  }
  arguments.Flush();
  ZnUniString key;
  for (int i = 1; i < argc && argv[i]; ++i) {
    const char* text = argv[i];
    // An option is complete only when the next one starts, as the number of its arguments is not
    // known before. For "--profile /p --nbtnames a b", reaching --nbtnames handles the profile
    // with /p, and the call after the loop handles the names with a and b. Anything starting with
    // two dashes counts as an option, while "-5" is an argument.
    if (text[0] == '-' && text[1] == '-') {
      const int status = HandleOption(key, arguments);
      if (status != kGoOn) return status;
      // Cleared before --help and --sane are looked at, so that an argument straight after --sane
      // is reported as bad instead of joining the option before it.
      key = ZnUniString();
      arguments.Flush();
      // The preceding option has been handled by now, so a refused profile directory ends the
      // start-up before the help is shown. Options after --help are not looked at.
      if (std::strcmp(text, "--help") == 0) return PrintHelp();
      if (std::strcmp(text, "--sane") == 0) {
        configText = configText + ZnUniString(config_defaults);
        continue;
      }
      const Option* row = nullptr;
      for (const Option& candidate : kOptions) {
        if (std::strcmp(candidate.option, text) == 0) {
          row = &candidate;
          break;
        }
      }
      if (!row) {
        return WrongCommandLine(
            Format("\n%s\n  Bad option \"%s\"\n  Use --help to see the list of valid "
                   "options.\n",
                   kProduct, C(Bytes(FromUtf8(text), kLatin1))));
      }
      key = ZnUniString(row->key);
      continue;
    }
    if (!key.Length()) {
      return WrongCommandLine(
          Format("\n%s\n  Bad argument \"%s\"\n  Use --help to see the list of valid "
                 "options.\n",
                 kProduct, C(Bytes(FromUtf8(text), kLatin1))));
    }
    arguments.Insert(FromUtf8(text));
  }
  // The last option has no successor to complete it.
  const int status = HandleOption(key, arguments);
  if (status != kGoOn) return status;
  if (!profilePath.Length()) {
    return WrongCommandLine(
        Format("\n%s\n  You have not specified a profile.\n  Use --profile to specify one, "
               "or\n      --help to see the list of options.\n",
               kProduct));
  }
  return kGoOn;
}

// Uses the diagnostics stream rather than the logs, because in Main's order it is needed before
// the log streams are opened and, from Restart, after they are closed.
void ZnServerStartup::Report(const char* event, const ZnUniString& text, unsigned int encoding, unsigned int options) {
  ZnTimeVal now;
  now.now();
  ZnOSStream stream;
  stream << now << ZnUniString("\t") << ZnUniString(event) << ZnUniString("\t") << ZnUniString(kProduct)
         << ZnUniString("(3.0)\n") << text;
  std::fprintf(out, "\n%s\n", C(Bytes(stream, encoding, options)));
  std::fflush(out);
}

void ZnServerStartup::ReadEncodingSetting(const ZnUniString& key, const ZnUniString& optionKey, unsigned int& encoding,
                                          unsigned int& options) {
  // Both results start as invalid marks, so that the caller can tell a missing or unknown setting
  // from a real one and keep its default.
  encoding = kInvalidEncoding;
  options = kInvalidOption;
  ZnUniString name;
  if (ZnSMBConfig::GetValue(key, name)) {
    encoding = ZnUniString::GetEncoding(C(Bytes(name, kUTF8)));
    if (encoding > kLastEncoding) {
      encoding = kInvalidEncoding;
      // The shell encoding is itself one of the settings being read: a complaint about one handled
      // earlier, such as filesystem, is written in whatever the shell encoding is at that moment.
      Report("config/readencoding/failure",
             ZnUniString("Invalid encoding: ") + name + ZnUniString("\nin config key: ") + key, ZnSysEncoding::shell,
             ZnSysEncoding::shellopt);
    }
  }
  ZnDList<ZnUniString> items(10);
  if (!ZnSMBConfig::GetValue(optionKey, items, 0, 64)) return;
  // From here on the list counts as read. If it holds only unknown names, the result is 0 and not
  // the invalid mark, and so still replaces a default.
  options = 0;
  ZnDListIterator<ZnUniString> it(items);
  while (it++) {
    const unsigned int option = ZnUniString::GetEncOption(C(Bytes(*it.Current(), kUTF8)));
    if (option < kInvalidOption) {
      // Options are bits: 1 and 2 together give 3, the highest value ApplyEncodings accepts.
      options |= option;
      continue;
    }
    Report("config/readencoding/failure",
           ZnUniString("Invalid encoding option: ") + *it.Current() + ZnUniString("\nin config key: ") + optionKey,
           ZnSysEncoding::shell, ZnSysEncoding::shellopt);
  }
}

void ZnServerStartup::ApplyEncodings() {
  struct Use {
    const char* name;
    unsigned int* encoding;
    unsigned int* options;
  };
  const Use uses[10] = {
      {"filesystem", &ZnSysEncoding::filesystem, &ZnSysEncoding::filesystemopt},
      {"userdb", &ZnSysEncoding::userdb, &ZnSysEncoding::userdbopt},
      {"dnsname", &ZnSysEncoding::dnsname, &ZnSysEncoding::dnsnameopt},
      {"interfacename", &ZnSysEncoding::interfacename, &ZnSysEncoding::interfacenameopt},
      {"passwordcrypt", &ZnSysEncoding::passwordcrypt, &ZnSysEncoding::passwordcryptopt},
      {"sysinfo", &ZnSysEncoding::sysinfo, &ZnSysEncoding::sysinfoopt},
      {"inetaddr", &ZnSysEncoding::inetaddr, &ZnSysEncoding::inetaddropt},
      {"shell", &ZnSysEncoding::shell, &ZnSysEncoding::shellopt},
      {"netbiosname", &ZnSmbEncoding::netbiosname, &ZnSmbEncoding::netbiosnameopt},
      {"windowsenc", &ZnSmbEncoding::windowsenc, &ZnSmbEncoding::windowsencopt},
  };
  const ZnUniString prefix("smbserver/server/encoding/");
  unsigned int encoding = 0;
  unsigned int options = 0;
  ReadEncodingSetting(prefix + ZnUniString("default"), prefix + ZnUniString("defaultopt"), encoding, options);
  for (const Use& use : uses) {
    *use.encoding = encoding;
    *use.options = 0;
  }
  // The default options reach only these two. The eight system encodings start with 0 and get
  // option bits only from their own settings.
  ZnSmbEncoding::netbiosnameopt = options;
  ZnSmbEncoding::windowsencopt = options;
  for (const Use& use : uses) {
    const ZnUniString key = prefix + ZnUniString(use.name);
    ReadEncodingSetting(key, key + ZnUniString("opt"), encoding, options);
    // Encoding and options are judged separately: an unknown encoding name keeps the default
    // encoding, while valid options beside it still take effect.
    if (encoding <= kLastEncoding) *use.encoding = encoding;
    if (options <= 3) *use.options = options;
  }
}

void ZnServerStartup::Fail(int status) {
  if (lockPid > 0) kill(pid_t(lockPid), SIGTERM);
  std::exit(status);
}

int ZnServerStartup::ApplySettings() {
  int recover = 0;
  ZnSMBConfig::GetValue(ZnUniString("smbserver/server/encoding/recoverchar"), recover, 0, 127);
  if (recover) ZnCodesetConverter::recoverchar = static_cast<unsigned char>(recover);

  int dumpcore = 0;
  ZnSMBConfig::GetValue(ZnUniString("smbserver/server/dumpcore"), dumpcore, 0, 1);
  // Core files stay off unless the setting is exactly 1. The hard limit drops to 0 as well, and
  // processes forked later inherit both.
  if (dumpcore != 1) {
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
  }
  int maximise = 0;
  ZnSMBConfig::GetValue(ZnUniString("smbserver/server/maximiselimits"), maximise, 0, 1);
  if (maximise) {
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
      // Raising the soft limit up to the hard one needs no privilege: with 1024 and 4096, the
      // process may then open 4096 descriptors.
      files.rlim_cur = files.rlim_max;
      setrlimit(RLIMIT_NOFILE, &files);
    }
  }

  // Only a pid that was really given is ever signalled: a negative or zero
  // one would reach whole process groups.
  int pid = 0;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/lock/pid"), pid, 1, 9999999) || pid < 1) pid = 0;
  // Stored before the first step that can fail, so that Fail can already stop the lock daemon.
  lockPid = pid;

  SetLogStreamType(ZnUniString("in"));
  if (!OpenLogStreams()) return 17;

  // Before the first read of the password file and the first fork: its
  // damage is then reported once, not by every engine.
  ZnAuthFileDamage::ShareAcrossProcesses();
  int method = 0;
  if (ZnSMBConfig::GetValue(ZnUniString("smbserver/server/authentication/method"), method, 0, 3) && method == 2) {
    ZnUniString file;
    bool found = false;
    if (ZnSMBConfig::GetValue(ZnUniString("smbserver/server/authentication/authfile"), file)) {
      ZnAuthentication::PasswordIterator entries(file);
      found = entries.Next() != 0;
    }
    // Without a readable first entry the start-up only logs this and goes on.
    if (!found) Log0150();
  }
  if (!ZnUserGroupDatabase::InitialiseSecurity()) return 18;

  int cache = 1;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/usercache/mode"), cache, 0, 2)) cache = 1;
  ZnUserCache::InitialiseCache(unsigned(cache));

  int namecheck = 0;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/shares/unix/defaults/printer/namecheck"), namecheck, 0, 3))
    namecheck = 0;
  // The value is two switches in one: 2 and 3 set up the printer names, while 1 and 3 turn the
  // clash check off. So 0 leaves only the check on, and 3 does the set-up without the check.
  if (namecheck >= 2) ZnSMBConfig::SetupPrinterNames();
  ZnSMBConfig::checkuserprinterclash = (namecheck & 1) ? 0 : 1;

  int random = 0;
  if (!ZnSMBConfig::GetValue(ZnUniString("smbserver/server/random/initmode"), random, 0, 2)) random = 0;
  // The first stage runs once, before any fork; ServerFork runs the second in each new engine with
  // that engine's own pid.
  if (!ZnRandom::RndInitialise_Stage1(random)) return 20;
  if (!ZnAuthentication::Initialise()) return 19;
  return kGoOn;
}

void ZnServerStartup::Restart(char** argv) {
  const char* base = std::getenv("QUORLE_DIR");
  const ZnUniString path = FromUtf8(base ? base : "") + ZnUniString("/quillfen/bin/_init");
  const ZnByteBuffer bytes = Bytes(path, ZnSysEncoding::filesystem, ZnSysEncoding::filesystemopt);
  // Run as root: only a script that root alone can change, under an
  // absolute directory.
  struct stat st;
  // The refusals set errno themselves, so that one report below can give the reason for every kind
  // of failure, including those of stat and execv.
  if (!base || base[0] != '/') {
    errno = EINVAL;
  } else if (stat(C(bytes), &st) != 0) {
    // errno says why
  } else if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022)) {
    errno = EACCES;
  } else {
    setenv("PATH", kFixedPath, 1);
    // The script gets this process's own argument list, and so the same options.
    execv(C(bytes), argv);
  }
  // Saved at once, since building the report may change errno.
  const int failure = errno;
  Report(
      "process/exec/failure",
      ZnUniString("Failed to exec restart script: ") + path + ZnUniString("\n") + ZnUniString(std::strerror(failure)),
      kLatin1, 0);
}

void ZnServerStartup::Main(int argc, char** argv) {
  // Ignored signals stay ignored across fork and exec. With SIGPIPE and SIGXFSZ ignored, a write
  // to a closed connection or past the file size limit fails with an error instead of ending the
  // process.
  static const int kIgnored[] = {SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN, SIGTSTP, SIGXFSZ};
  for (int signal : kIgnored) std::signal(signal, SIG_IGN);
  datasegend = reinterpret_cast<uintptr_t>(sbrk(0));
  OpenStandardDescriptors();

  int status = ParseCommandLine(argc, argv);
  // A plain exit is enough here and after a failed load: lockPid is not known yet, so there is
  // nobody to signal.
  if (status != kGoOn) std::exit(status);
  tzset();
  if (!ZnSMBConfig::Initialise(profilePath, configText)) {
    ZnTimeVal now;
    now.now();
    ZnOSStream text;
    text << now << ZnUniString("\tconfig/load/failure\t") << ZnUniString(kProduct) << ZnUniString("(3.0)\n")
         << ZnSMBConfig::lasterror;
    std::fprintf(out, "\n%s\n", C(Bytes(text, kLatin1)));
    std::exit(32);
  }
  ApplyEncodings();
  // Before any fork, so that every process of this server shares it.
  ZnSMBConfig::ShareLoads();
  ZnConfigHooks::switchEffectiveUser = SwitchEffectiveUserHook;
  ZnConfigHooks::log5005 = Log5005;
  status = ApplySettings();
  if (status != kGoOn) Fail(status);

  Log0001();
  FlushLogStreams();
  // Text still buffered at the fork would exist in both processes and could be written twice.
  std::fflush(nullptr);
  ZnSMBServerProcess process;
  ZnUnixProcess::ForkParams daemon;
  // The parent leaves through _exit, so no exit handlers or destructors run in it. If the fork
  // fails, the condition is false and the start-up goes on in the original process.
  if (process.Fork(daemon) && daemon.childPid != 0) _exit(0);

  SetLogStreamType(ZnUniString("cm"));
  ForkLogStreams();
  // Standard input is the terminal no more, but never a closed descriptor
  // that the next open would take.
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    // The copy on descriptor 0 does not carry the close-on-exec flag, so programs started later
    // still have a standard input.
    dup2(null, 0);
    if (null != 0) close(null);
  }
  // Detaches from the terminal's session. setsid fails for a process group leader, which a freshly
  // forked child is not.
  setsid();
  // Run can return in the session manager as well as in the daemon; comparing pids afterwards
  // tells which one this is.
  const pid_t daemonPid = getpid();

  status = process.Run();
  ZnSMBConfig::Uninitialise();
  // A session manager that outlived the daemon ends qlnd in its stead.
  const bool orphan = process.Type() == ZnSMBServerProcess::sessionManager && process.ParentEnded();
  if (orphan && lockPid > 0) kill(pid_t(lockPid), SIGTERM);
  if (getpid() == daemonPid) {
    if (lockPid > 0) kill(pid_t(lockPid), SIGTERM);
    // Status 42 asks for a restart. The lock daemon has been signalled and the logs are closed
    // before the script takes over this process; 33 is reached only if Restart came back without
    // replacing it.
    if (status == 42) {
      Log0002();
      CloseLogStreams();
      Restart(argv);
      std::exit(33);
    }
    Log0003();
  }
  CloseLogStreams();
  std::exit(status);
}
