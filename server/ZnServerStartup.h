#pragma once
// qlnd's start-up: the command line and environment turned into profile
// text, the process-wide settings, the background fork, and the restart.

#include <cstdio>
#include <string>

#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"

class ZnServerStartup {
 public:
  // One row of the option table: option, configuration key, argument
  // type and help text. The key " " marks the profile option.
  struct Option {
    const char* option;
    const char* key;
    const char* type;
    const char* help;
  };
  static const Option kOptions[8];

  // A start-up step's verdict: go on, or end the process with a status.
  static constexpr int kGoOn = -1;

  // Diagnostics of the command line go to the first stream, the help
  // asked for to the second.
  explicit ZnServerStartup(FILE* diagnostics, FILE* help = stdout);

  // The whole start-up; ends the process (or replaces it by the restart
  // script) and never returns.
  [[noreturn]] void Main(int argc, char** argv);

  // Reads the environment and the options into the profile path and the
  // configuration text; kGoOn, or the status to exit with.
  int ParseCommandLine(int argc, char** argv);
  // Completes one option once all its arguments are known.
  int HandleOption(const ZnUniString& key, ZnDList<ZnUniString>& arguments);
  // The option table as help text.
  static std::string HelpText();
  // Writes the help asked for; returns 0.
  int PrintHelp();
  // Writes a complaint about the command line and the help; returns 2.
  int WrongCommandLine(const std::string& complaint);
  // One encoding setting: its encoding number (47 when unknown) and its
  // option bits (4 when not read); unknown names are reported.
  void ReadEncodingSetting(const ZnUniString& key, const ZnUniString& optionKey, unsigned int& encoding,
                           unsigned int& options);
  // Fills the process-wide encodings from the configuration.
  void ApplyEncodings();

  const ZnUniString& ProfilePath() const { return profilePath; }
  const ZnUniString& ConfigText() const { return configText; }
  // The lock daemon's process id; 0 when none is known.
  long LockDaemon() const { return lockPid; }

  // Width of the help's description column.
  static constexpr unsigned int kHelpWidth = 75;

 private:
  // The steps after the configuration is loaded, up to the banner;
  // kGoOn or the status to exit with.
  int ApplySettings();
  // Ends a failed start-up: the lock daemon is told, then the status.
  [[noreturn]] void Fail(int status);
  // Replaces the process by the restart script; returns only on failure.
  void Restart(char** argv);
  // Writes text with the current time and the product in front.
  void Report(const char* event, const ZnUniString& text, unsigned int encoding, unsigned int options);
  int CheckProfileDirectory(const ZnUniString& directory);

  FILE* out;
  FILE* helpOut;
  ZnUniString profilePath;
  ZnUniString configText;
  long lockPid = 0;
};
