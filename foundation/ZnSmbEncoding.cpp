#include "foundation/ZnSmbEncoding.h"

unsigned int ZnSmbEncoding::netbiosname = 30;
unsigned int ZnSmbEncoding::windowsenc = 30;
unsigned int ZnSmbEncoding::netbiosnameopt = 0;
unsigned int ZnSmbEncoding::windowsencopt = 0;
