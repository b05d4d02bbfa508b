#pragma once
// The two SMB names of a Unix file name: a long name without the characters
// SMB forbids and an 8.3 short name, mangled with checksum digits when a form
// cannot show the name faithfully, so that different names stay different.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/ZnCString.h"
#include "foundation/ZnUniString.h"

class ZnNameGen {
 public:
  ZnNameGen() = delete;

  // A share's name settings; a null pointer stands for the defaults.
  struct FNConfig {
    uint16_t manglechar = '~';
    uint32_t manglelength = 2;  // checksum digits, 0 to 6
    uint32_t shortnotlong = 1;
    uint32_t shortwithbad = 0;
    uint32_t shortnotupper = 0;
    uint32_t shortnotlower = 0;
    uint32_t longwithbad = 0;
    uint32_t longnotupper = 0;
    uint32_t longnotlower = 0;
    bool operator==(const FNConfig&) const = default;
  };

  static const char* const reserved_names[12];
  static constexpr uint32_t longest_reserved_length = 6;
  static const char short_bad_chars[];
  static const char long_bad_chars[];

  // Makes both SMB names of a Unix name; always true.
  static bool SetNames(const ZnCString& unixName, const FNConfig* settings, ZnUniString& shortName,
                       ZnUniString& longName);
  // SetNames answered from the names it made last: a lookup that reads a
  // directory for a name makes both names of every entry, on every lookup.
  static void SetNamesKept(const ZnCString& unixName, const FNConfig* settings, ZnUniString& shortName,
                           ZnUniString& longName);
  // Both names with both forms mangled, as a form that cannot show the name
  // faithfully is: what a directory lists for a device name whose form
  // another file there bears. With mangle length 0 the same as SetNames.
  static void SetMangledNames(const ZnCString& unixName, const FNConfig* settings, ZnUniString& shortName,
                              ZnUniString& longName);
  // Tells from the bytes of a Unix name alone that neither of its SMB names
  // can equal a wanted name caselessly, so that a directory scan makes the
  // names of only the entries that may match. It rules out only plain ASCII
  // names, where both SMB names are the Unix name itself or carry a mark the
  // wanted name lacks; everything else is left to SetNames.
  class CaselessFilter {
   public:
    CaselessFilter(const ZnUniString& wanted, const FNConfig* settings);
    // False whenever the Unix name may match.
    bool RulesOut(const char* unixName, size_t length) const;
    bool Active() const { return active_; }

   private:
    bool active_ = false;
    std::string folded_;  // the wanted name in ASCII lower case
  };

  // True when the name, upper-cased, is a DOS device name.
  static bool IsReservedName(const ZnUniString& name);
  // True for the form SetNames gives a device name: a reserved name, or
  // nothing, then '_', without extension ("CON_", "nul_", "_").
  static bool IsDeviceForm(const ZnUniString& name);
  // A plain 8.3 form of a name, without mangling.
  static ZnUniString ToShortName(const ZnUniString& name);
  // A valid long form of a name, without mangling.
  static ZnUniString ToLongName(const ZnUniString& name);

  static bool IsShortBad(uint16_t c);
  static bool IsLongBad(uint16_t c);

 private:
  static void Generate(const ZnCString& unixName, const FNConfig* settings, bool mangleBoth, ZnUniString& shortName,
                       ZnUniString& longName);
};
