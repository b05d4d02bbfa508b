/*
 * Translates enumeration values to their identifiers and back, with one table for each
 * enumeration. The public functions at the end only choose a table, a label and a fallback number;
 * NameOf and ValueOf do the linear search. A new enumerator needs a row here as well, otherwise
 * its value prints as unknown and its name is not recognised.
 */
#include "nfsgw/ZnSMBNFSEnum.h"

#include <cstddef>

namespace {

struct Row {
  int value;
  const char* name;
};

// The text is the enumerator's own spelling: ZN_ROW(STOpen) gives { ZnSMBNFSEnum::STOpen, "STOpen"
// }. Renaming an enumerator therefore changes the text that is printed and accepted.
#define ZN_ROW(e) \
  { ZnSMBNFSEnum::e, #e }

// Rows are found by value, not by position, so their order is free and gaps in the numbering need
// no filler: 2 gives "Unknown Status (2)".
constexpr Row kStatus[] = {
    ZN_ROW(STStart),   ZN_ROW(STError),   ZN_ROW(STLookup),     ZN_ROW(STLookup2),  ZN_ROW(STLookup3),
    ZN_ROW(STLookup4), ZN_ROW(STUpdate),  ZN_ROW(STSetAttribs), ZN_ROW(STOpen),     ZN_ROW(STRead),
    ZN_ROW(STWrite),   ZN_ROW(STCreate),  ZN_ROW(STClose),      ZN_ROW(STRemove),   ZN_ROW(STRename),
    ZN_ROW(STStatfs),  ZN_ROW(STUpdate2), ZN_ROW(STUpdate3),    ZN_ROW(STSetTimes), ZN_ROW(STSetAllAttribs),
};
constexpr Row kSessionCommand[] = {
    ZN_ROW(SCRequestShares),        ZN_ROW(SCRequestDirs),   ZN_ROW(SCRequestAttribs),    ZN_ROW(SCRequestMkdir),
    ZN_ROW(SCRequestSetAllAttribs), ZN_ROW(SCRequestRmdir),  ZN_ROW(SCRequestCreateFile), ZN_ROW(SCRequestOpenFile),
    ZN_ROW(SCRequestWrite),         ZN_ROW(SCRequestRead),   ZN_ROW(SCRequestRm),         ZN_ROW(SCRequestSetAttribs),
    ZN_ROW(SCRequestSetTimes),      ZN_ROW(SCRequestRename), ZN_ROW(SCCleanUp),
};
constexpr Row kSessionStatus[] = {
    ZN_ROW(SSTStart),          ZN_ROW(SSTError),         ZN_ROW(SSTGetAddress),
    ZN_ROW(SSTConnect),        ZN_ROW(SSTConnectTree),   ZN_ROW(SSTGetShares),
    ZN_ROW(SSTGetDirs),        ZN_ROW(SSTGetAttribs),    ZN_ROW(SSTMkdir),
    ZN_ROW(SSTGetSetAttribs),  ZN_ROW(SSTRmdir),         ZN_ROW(SSTCreateFile),
    ZN_ROW(SSTClosedAllFiles), ZN_ROW(SSTCloseFiles),    ZN_ROW(SSTOpenFile),
    ZN_ROW(SSTWrite),          ZN_ROW(SSTRead),          ZN_ROW(SSTRm),
    ZN_ROW(SSTClosedAllTrees), ZN_ROW(SSTGetOldAttribs), ZN_ROW(SSTGetSetOldAttribs),
    ZN_ROW(SSTSetTimes),       ZN_ROW(SSTRename),        ZN_ROW(SSTGetTime),
    ZN_ROW(SSTGotTime),
};
constexpr Row kClientCommand[] = {
    ZN_ROW(CCFlushSession),
    ZN_ROW(CCSetConfig),
    ZN_ROW(CCGetConfig),
    ZN_ROW(CCListSessions),
};
// These are bits, but the search compares whole values: 3, ANMustBeLong with ANMustBeShort, gives
// "Unknown AllowedNames (3)".
constexpr Row kAllowedNames[] = {
    ZN_ROW(ANMustBeLong),   ZN_ROW(ANMustBeShort), ZN_ROW(ANNoReserved),  ZN_ROW(ANNoMangled),
    ZN_ROW(ANNoShortMatch), ZN_ROW(ANNoLongMatch), ZN_ROW(ANMustBeUpper), ZN_ROW(ANMustBeLower),
};

#undef ZN_ROW

// N is deduced from the array, so the loop covers exactly the table and no end marker is needed.
template <size_t N>
ZnUniString NameOf(const Row (&rows)[N], const char* enumeration, int value) {
  for (const Row& row : rows) {
    if (row.value == value) return ZnUniString(row.name);
  }
  ZnUniString text = ZnUniString("Unknown ") + ZnUniString(enumeration) + ZnUniString(" (");
  // The magnitude is taken in unsigned arithmetic because negating the smallest int would
  // overflow. For -5 the cast gives 4294967291, and 0u minus that wraps to 5.
  if (value < 0) {
    text = text + ZnUniString("-") + ZnUniString::CreateFromUnsigned(0u - static_cast<unsigned>(value));
  } else {
    text = text + ZnUniString::CreateFromUnsigned(static_cast<unsigned>(value));
  }
  return text + ZnUniString(")");
}

// The caller supplies the result for a name without a row, since no single number could serve
// every enumeration: 1 is an error state in one and a request in another.
template <size_t N>
int ValueOf(const Row (&rows)[N], const ZnUniString& name, int unknown) {
  for (const Row& row : rows) {
    if (name == ZnUniString(row.name)) return row.value;
  }
  return unknown;
}

}  // namespace

ZnUniString ZnSMBNFSEnum::StatusString(int value) { return NameOf(kStatus, "Status", value); }
// 25 is one past STSetAllAttribs. A status added with that number would be indistinguishable from
// an unknown name unless the fallback moves too.
int ZnSMBNFSEnum::StatusFromString(const ZnUniString& name) { return ValueOf(kStatus, name, 25); }
ZnUniString ZnSMBNFSEnum::SessionCommandString(int value) { return NameOf(kSessionCommand, "SessionCommand", value); }
int ZnSMBNFSEnum::SessionCommandFromString(const ZnUniString& name) { return ValueOf(kSessionCommand, name, 21); }
ZnUniString ZnSMBNFSEnum::SessionStatusString(int value) { return NameOf(kSessionStatus, "SessionStatus", value); }
int ZnSMBNFSEnum::SessionStatusFromString(const ZnUniString& name) { return ValueOf(kSessionStatus, name, 44); }
ZnUniString ZnSMBNFSEnum::ClientCommandString(int value) { return NameOf(kClientCommand, "ClientCommand", value); }
int ZnSMBNFSEnum::ClientCommandFromString(const ZnUniString& name) { return ValueOf(kClientCommand, name, 105); }
ZnUniString ZnSMBNFSEnum::AllowedNamesString(int value) { return NameOf(kAllowedNames, "AllowedNames", value); }
int ZnSMBNFSEnum::AllowedNamesFromString(const ZnUniString& name) { return ValueOf(kAllowedNames, name, 513); }
