#pragma once
// The user-name map file: lines that tie the names a client logs on with to a
// Unix user name and to the name the password is checked under.

#include "foundation/ZnDList.h"
#include "foundation/ZnUniString.h"
#include "server/ZnAuthentication.h"
#include "server/ZnFileIterator.h"

// One line: Windows names (lower-cased), Unix name, authentication name.
class ZnAuthentication::Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping& other) = default;
  Mapping& operator=(const Mapping& other) = default;

  ZnDList<ZnUniString> names{4};
  ZnUniString unixname;
  ZnUniString authname;
  ZnUniString extra1;
  ZnUniString extra2;
  ZnUniString extra3;

  // Parses one line without its newline; false for a line that is no
  // mapping (a comment, invalid UTF-8, a NUL, fewer than six fields).
  bool Parse(const unsigned char* bytes, uint32_t length);
};

class ZnAuthentication::MappingIterator : public ZnFileIterator<ZnAuthentication::Mapping> {
 public:
  explicit MappingIterator(const ZnUniString& name) : ZnFileIterator<Mapping>(name) {}

  // The next valid line: 1 with it as the current record, 0 at the end.
  int Read() override;
  // Searches from the first line; 1 with the first matching line current.
  int Find(ZnUniString key, Mapfield field);
  int FindWin(const ZnUniString& key) { return Find(key, MapWin); }
  int FindUnix(const ZnUniString& key) { return Find(key, MapUnix); }
  int FindAuth(const ZnUniString& key) { return Find(key, MapAuth); }

  // Longest piece of a line taken at once; a longer line is several.
  static constexpr uint32_t kPiece = 1023;

 protected:
  // A file that others than root can change could map anyone to anyone.
  bool Acceptable() override;
};
