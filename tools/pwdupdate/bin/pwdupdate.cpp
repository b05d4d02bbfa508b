// pwdupdate: the administrator's tool for qlnd's SMB password file.

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "foundation/ZnUsage.h"
#include "tools/pwdupdate/ZnPwdUpdate.h"

namespace {

struct Option {
  const char* name;
  int least;
};

// "-" reads the password from the terminal without echo, or from the
// standard input: an argument is seen by every user of ps.
std::string Password(const char* argument) {
  if (std::strcmp(argument, "-") != 0) return argument;
  std::string line;
  struct termios saved;
  const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::getline(std::cin, line);
  if (terminal) {
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

const char kUsage[] =
    "usage: pwdupdate --add    FILE USER PASSWORD   (PASSWORD \"-\": read it, without echo on a terminal)\n"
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
  static const Option kOptions[] = {{"--remove", 4}, {"--add", 5},      {"--amend", 5}, {"--list", 3},
                                    {"--query", 4},  {"--generate", 5}, {"--load", 8}};
  const Option* option = nullptr;
  for (const Option& o : kOptions) {
    if (std::strcmp(argv[1], o.name) == 0) option = &o;
  }
  if (option == nullptr) return ZnUsage::Wrong(std::string(argv[1]) + " : option unknown", kUsage);
  ZnPwdUpdate::CheckRoot(stderr);
  if (argc < option->least) return ZnUsage::Wrong("incorrect number of arguments", kUsage);
  const std::string name = option->name;
  ZnPwdUpdate editor(argv[2]);
  if (name == "--remove") return editor.AmmendUser(argv[3], ZnUniString(), true);
  if (name == "--add") {
    const int status = editor.AddUser(argv[3], ZnPwdUpdate::PasswordText(Password(argv[4])), true);
    if (status == 0) ZnPwdUpdate::WarnWithoutUnixAccount(argv[3]);
    return status;
  }
  if (name == "--amend") return editor.AmmendUser(argv[3], ZnPwdUpdate::PasswordText(Password(argv[4])), false);
  if (name == "--list") return editor.ListUsers();
  if (name == "--query") return editor.QueryUser(argv[3]);
  if (name == "--generate") {
    const std::string method = argv[3];
    return editor.GeneratePasswords(method, method == "fixed" ? Password(argv[4]) : std::string(argv[4]));
  }
  return editor.LoadPasswords(argv[3], argv[4], argv[5], argv[6], argv[7]);
}
