/*
 * Defines these settings as plain statics: encodings start at kLatin1, option words at zero.
 */
#include "foundation/ZnSmbEncoding.h"

#include "foundation/ZnEncodingNumbers.h"

unsigned int ZnSmbEncoding::netbiosname = kLatin1;
unsigned int ZnSmbEncoding::windowsenc = kLatin1;
unsigned int ZnSmbEncoding::netbiosnameopt = 0;
unsigned int ZnSmbEncoding::windowsencopt = 0;
