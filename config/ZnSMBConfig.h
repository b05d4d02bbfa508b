#pragma once
// The process-wide configuration of qlnd: the built-in defaults, the profile
// file and the command-line text in one database, looked up with bounds,
// share defaults and token substitution, and reloaded when the file changes.

#include <cstdint>
#include <memory>

#include "config/ZnDatabase.h"
#include "config/ZnProfileStore.h"
#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"

class ZnSMBConfig {
 public:
  ZnSMBConfig() = delete;

  // What identifies one state of the profile file: a change of any field,
  // including within the same second, means the file must be read again.
  struct FileStamp {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    bool operator==(const FileStamp& other) const = default;
  };

  // Loads the defaults, the profile file and the command-line text in that
  // order; 0 with lasterror set when a source cannot be read or parsed.
  static int Initialise(const ZnUniString& profile, const ZnUniString& commandline);
  static void Uninitialise();
  // Lets every process forked after this call take up the newest profile
  // that loaded in any of them when its own reload fails; false when no
  // store can be made (each process then keeps to its own copy).
  static bool ShareLoads();
  // The whole profile file as text; the text is unchanged on failure.
  static int GetFileContents(ZnUniString& text);

  // The lookups: 1 on success, 0 with the reason in lasterror. A number
  // outside its bounds is never stored: the caller keeps its own value.
  static int GetValue(const ZnUniString& key, ZnDList<ZnUniString>& values, int minItems, int maxItems);
  static int GetValue(const ZnUniString& key, ZnUniString& value);
  static int GetValue(const ZnUniString& key, int& value, int minimum, int maximum);
  static int GetValue(const ZnUniString& key, unsigned int& value, int minimum, int maximum);
  static int GetValue(const ZnUniString& key, ZnDList<int>& values, int minimum, int maximum, int minItems,
                      int maxItems);
  static ZnDBModifierState& ModState() { return db->ModState(); }

  // The values of the key or of the share default standing in for it, with
  // tokens substituted; 0 when no key applies.
  static int SynthValues(const ZnUniString& key, ZnDList<ZnUniString>& values);
  static int Substitute(ZnDList<ZnUniString>& values, const ZnUniString& share);
  static void Substitute(ZnUniString& value, const ZnUniString& share);
  static void LoadSubstitutions();
  // Warms the user cache with the names of the printer list.
  static void SetupPrinterNames();

  // Stores the configuration's serial number, first reloading a changed
  // profile file; 0 with lasterror set when that failed. A failed state of
  // the file is tried once in each process, and reported once by all the
  // processes that share the configuration: any other call on it returns 1. On failure the process keeps its own copy, or
  // takes up a newer one that another process loaded (the serial then
  // rises), never an older one.
  static int Serial(unsigned int& serial);
  static bool IsAdministrator(const ZnUniString& user);
  static int GetNodes(const ZnUniString& prefix, ZnDList<ZnUniString>& nodes);
  static ZnUniString ToConfigString(const ZnUniString& key, ZnDList<ZnUniString>& values);
  // Pattern lists: the result fields of the first value whose leading fields
  // match the subjects; 0, with the result untouched, when none matches.
  static int Match(ZnDList<ZnUniString>& values, ZnDList<ZnUniString>& subjects, ZnDList<ZnUniString>& result,
                   unsigned short separator, bool caseSensitive);
  static int Match(ZnDList<ZnUniString>& values, ZnDList<ZnUniString>& subjects, ZnDList<int>& result,
                   unsigned short separator, bool caseSensitive);

  static ZnDatabase* db;
  static ZnUniString defaults;
  static ZnUniString configfile;
  static ZnUniString cmdline;
  static FileStamp filetime;
  static uint32_t serialno;
  // The shared store's generation of the configuration in use; 0 for the
  // one loaded at start.
  static uint64_t generation;
  static std::unique_ptr<ZnProfileStore> shared;
  static ZnUniString lasterror;
  static uint32_t isencrypted;
  static uint32_t checkuserprinterclash;
  static ZnDList<ZnUniString> substitutions;

  static const ZnUniString key_diskshare;
  static const ZnUniString key_printshare;
  static const ZnUniString key_defaults;
  static const ZnUniString key_printdefaults;
  static const ZnUniString key_printers;
  static const ZnUniString key_admin;
  static const ZnUniString sharenametoken;
  static const ZnUniString userdescriptiontoken;

 private:
  // Reads the stamp of configfile; false with lasterror set on failure,
  // when the stamp stands for the kind of failure.
  static bool StatProfile(FileStamp& stamp);
  // The profile file's bytes; 0 with lasterror set on failure.
  static int ReadProfile(ZnByteBuffer& bytes);
  static int DecodeProfile(const ZnByteBuffer& bytes, ZnUniString& text);
  // Replaces the configuration with the defaults, the profile bytes and the
  // command line; 0 with lasterror set, and nothing changed, on failure.
  static int LoadFrom(const ZnByteBuffer& bytes);
  // After a failed reload: the newest shared profile when it is newer than
  // the one in use; lasterror stays as the failure left it.
  static void TakeUpNewer();
  // Whether the user database knows name.
  static bool UserExists(const ZnUniString& name);
  template <class Result, class Convert>
  static int MatchInto(ZnDList<ZnUniString>& values, ZnDList<ZnUniString>& subjects, Result& result,
                       unsigned short separator, bool caseSensitive, Convert convert);
};
