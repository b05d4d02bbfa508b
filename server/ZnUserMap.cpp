/*
 * Turns the lines of the map file into records and searches them. Read cuts a piece from the
 * stream, Parse splits and checks it, and a piece Parse refuses is passed over, so `current` is
 * replaced only by a valid record. Find starts again from the first line on each call, so the
 * earliest matching line wins. Acceptable judges the open file by its owner and mode.
 */
#include "server/ZnUserMap.h"

#include <sys/stat.h>

#include <cstring>

#include "config/generated/logevents.h"

namespace {

constexpr uint16_t kColon = ':';
constexpr uint16_t kComma = ',';

}  // namespace

bool ZnAuthentication::Mapping::Parse(const unsigned char* bytes, uint32_t length) {
  if (length != 0 && bytes[0] == '#') return false;
  // A NUL would end the name early once it is handed to the system.
  if (length != 0 && std::memchr(bytes, 0, length) != nullptr) return false;
  ZnByteBuffer line(bytes, length);
  if (!ZnUniString::IsValid(line, kUTF8, 0)) return false;
  ZnDList<ZnUniString> fields(8);
  Split(ZnUniString::CreateFrom(line, kUTF8, 0), fields, kColon);
  // Six fields are required although just the first three are kept: a line such as "a,b:joe:joe"
  // is refused.
  if (fields.Length() < 6) return false;

  names.Flush();
  Split(fields[0]->Lowered(), names, kComma);
  unixname = *fields[1];
  authname = *fields[2];
  extra1 = ZnUniString();
  extra2 = ZnUniString();
  extra3 = ZnUniString();
  return true;
}

int ZnAuthentication::MappingIterator::Read() {
  unsigned char line[kPiece];
  for (;;) {
    uint32_t length = 0;
    int c = 0;
    // A 1500-byte line, newline included, comes as pieces of 1023 and 477 bytes, each parsed by
    // itself.
    while (length < kPiece && (c = std::fgetc(stream)) != EOF) {
      line[length++] = static_cast<unsigned char>(c);
      if (c == '\n') break;
    }
    // A blank line still counts its newline here, so zero means that nothing more could be read.
    if (length == 0) return 0;
    while (length != 0 && line[length - 1] == '\n') --length;
    Mapping record;
    if (record.Parse(line, length)) {
      current = record;
      return 1;
    }
    // A last line without a newline has been parsed by now. If it was valid, the next call reads
    // nothing and returns 0.
    if (c == EOF) return 0;
  }
}

int ZnAuthentication::MappingIterator::Find(ZnUniString key, Mapfield field) {
  Reset();
  // Parse lower-cases the Windows names alone, so the key is lowered for them and left as given
  // for the other two fields.
  if (field == MapWin) key = key.Lowered();
  while (Next()) {
    switch (field) {
      case MapWin: {
        ZnDListIterator<ZnUniString> it(current.names);
        while (it++) {
          if (*it.Current() == key) return 1;
        }
        break;
      }
      case MapUnix:
        if (current.unixname == key) return 1;
        break;
      case MapAuth:
        if (current.authname == key) return 1;
        break;
    }
  }
  return 0;
}

bool ZnAuthentication::MappingIterator::Acceptable() {
  struct stat st;
  // Asks about the open stream, not the path, so the answer holds for the very file that is read
  // even if the name is moved to another one.
  if (::fstat(::fileno(stream), &st) != 0) {
    ReportOpenFailure(filename, errno);
    return false;
  }
  if (st.st_uid != 0) {
    Log8050(filename, ZnUniString("File must be owned by root"));
    return false;
  }
  // Octal 022 is the write bit of group and of others: mode 0644 passes, 0664 does not.
  if ((st.st_mode & 022) != 0) {
    Log8050(filename, ZnUniString("File must not be writable by group or other users"));
    return false;
  }
  return true;
}
