#pragma once
// Lays out the string table behind the fixed-size records of a LAN Manager
// reply and points each record's 4-byte string field at its string.

#include "foundation/ZnDList.h"
#include "foundation/ZnTrans2Buffer.h"
#include "foundation/ZnUniString.h"

// Appends each string, converted and zero-terminated, to buffer and writes its
// starting position (little-endian) into the 4 bytes at the matching offset.
// The lists are walked in step until either ends. An offset whose 4 bytes do
// not lie inside the buffer is left unwritten.
void FillInOffsets(ZnTrans2Buffer& buffer, ZnDList<ZnUniString>& strings, ZnDList<unsigned int>& offsets,
                   unsigned int encoding);
