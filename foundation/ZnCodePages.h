#pragma once
// Mapping tables of the single-byte code pages (generated into
// foundation/generated/codepages_tables.cpp).

#include <cstdint>

#include "foundation/ZnConverters.h"

struct ZnCodePageTables {
  const uint16_t* toChars;    // sorted ascending
  const uint8_t* toBytes;     // parallel to toChars
  const uint8_t* fromBytes;   // sorted ascending; null on a direct page
  const uint16_t* fromChars;  // parallel to fromBytes, or indexed by the byte
  uint16_t n;
  uint16_t identity;  // 1: 0x00 to 0x7F map to themselves outside the tables
};

#define ZN_DECLARE_CODE_PAGE_TABLES(number, suffix) extern const ZnCodePageTables kZnCodePage##suffix;
ZN_CODE_PAGES(ZN_DECLARE_CODE_PAGE_TABLES)
#undef ZN_DECLARE_CODE_PAGE_TABLES
