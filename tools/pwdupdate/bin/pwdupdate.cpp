// pwdupdate: the administrator's tool for qlnd's SMB password file.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/ZnUsage.h"
#include "system/ZnSecretPrompt.h"
#include "tools/pwdupdate/ZnPwdUpdate.h"

namespace {

// The password to store; "-" reads it, without echo and twice on a
// terminal: an argument is seen by every user of ps. False after a message.
bool Password(const char* argument, std::string& password) {
  if (std::strcmp(argument, "-") != 0) {
    password = argument;
    return true;
  }
  return ZnPwdUpdate::ReadPassword(STDIN_FILENO, STDERR_FILENO, password);
}

// The value of "--generate fixed", which prints passwords and stores none:
// "-" reads it once and takes any line, the empty one included.
std::string Value(const char* argument) {
  if (std::strcmp(argument, "-") != 0) return argument;
  std::string line;
  if (::isatty(STDIN_FILENO)) {
    ZnSecretPrompt::Read(STDIN_FILENO, STDERR_FILENO, "Password: ", line);
    return line;
  }
  ZnSecretPrompt::ReadLine(STDIN_FILENO, line);
  return line;
}

int Add(ZnPwdUpdate& editor, char** argv, const std::string& password) {
  const int status = editor.AddUser(argv[3], ZnPwdUpdate::PasswordText(password), true);
  if (status == 0) ZnPwdUpdate::WarnWithoutUnixAccount(argv[3]);
  return status;
}

int Generate(ZnPwdUpdate& editor, char** argv, const std::string&) {
  const std::string method = argv[3];
  return editor.GeneratePasswords(method, method == "fixed" ? Value(argv[4]) : std::string(argv[4]));
}

// One row per option: its name, the argument count it needs (the program
// and the option included), whether argv[4] is a password to store, and
// what it does to the file of argv[2].
struct Option {
  const char* name;
  int least;
  bool password;
  int (*run)(ZnPwdUpdate& editor, char** argv, const std::string& password);
};

const Option kOptions[] = {
    {"--remove", 4, false,
     [](ZnPwdUpdate& e, char** argv, const std::string&) { return e.AmmendUser(argv[3], ZnUniString(), true); }},
    {"--add", 5, true, Add},
    {"--amend", 5, true,
     [](ZnPwdUpdate& e, char** argv, const std::string& password) {
       return e.AmmendUser(argv[3], ZnPwdUpdate::PasswordText(password), false);
     }},
    {"--list", 3, false, [](ZnPwdUpdate& e, char**, const std::string&) { return e.ListUsers(); }},
    {"--query", 4, false, [](ZnPwdUpdate& e, char** argv, const std::string&) { return e.QueryUser(argv[3]); }},
    {"--generate", 5, false, Generate},
    {"--load", 8, false,
     [](ZnPwdUpdate& e, char** argv, const std::string&) {
       return e.LoadPasswords(argv[3], argv[4], argv[5], argv[6], argv[7]);
     }},
};

}  // namespace

const char kUsage[] =
    "usage: pwdupdate --add    FILE USER PASSWORD   (PASSWORD \"-\": read it, twice without echo on a terminal)\n"
    "       pwdupdate --amend  FILE USER PASSWORD\n"
    "       pwdupdate --remove FILE USER\n"
    "       pwdupdate --list   FILE                 (the names go to standard error)\n"
    "       pwdupdate --query  FILE USER            (status 0 when USER is present)\n"
    "       pwdupdate --generate FILE none|fixed|random|user VALUE\n"
    "       pwdupdate --load   FILE INPUT REPLACE MAILCOMMAND MAILDOMAIN TEMPLATE\n"
    "Keeps qlnd's SMB password file FILE; root only.\n";

int main(int argc, char** argv) {
  if (ZnUsage::AsksForHelp(argc, argv)) return ZnUsage::Help(kUsage);
  if (argc < 3) return ZnUsage::Wrong("Incorrect number of arguments", kUsage);
  ::umask(077);
  const Option* option = nullptr;
  for (const Option& o : kOptions) {
    if (std::strcmp(argv[1], o.name) == 0) option = &o;
  }
  if (option == nullptr) return ZnUsage::Wrong(std::string(argv[1]) + " : option unknown", kUsage);
  ZnPwdUpdate::CheckRoot(stderr);
  if (argc < option->least) return ZnUsage::Wrong("incorrect number of arguments", kUsage);
  // Read before the file is touched: a refused password leaves it as it was.
  std::string password;
  if (option->password && !Password(argv[4], password)) return 1;
  ZnPwdUpdate editor(argv[2]);
  return option->run(editor, argv, password);
}
