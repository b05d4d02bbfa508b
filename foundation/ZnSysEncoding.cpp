/*
 * Defines one encoding and one option word for each family of host texts. They are plain variables
 * without a lock, so they must be set before other threads read them.
 */
#include "foundation/ZnSysEncoding.h"

#include "foundation/ZnEncodingNumbers.h"

unsigned int ZnSysEncoding::filesystem = kLatin1;
unsigned int ZnSysEncoding::userdb = kLatin1;
unsigned int ZnSysEncoding::dnsname = kLatin1;
unsigned int ZnSysEncoding::interfacename = kLatin1;
unsigned int ZnSysEncoding::passwordcrypt = kLatin1;
unsigned int ZnSysEncoding::sysinfo = kLatin1;
unsigned int ZnSysEncoding::inetaddr = kLatin1;
unsigned int ZnSysEncoding::shell = kLatin1;

// A new family needs a definition in both groups.
unsigned int ZnSysEncoding::filesystemopt = 0;
unsigned int ZnSysEncoding::userdbopt = 0;
unsigned int ZnSysEncoding::dnsnameopt = 0;
unsigned int ZnSysEncoding::interfacenameopt = 0;
unsigned int ZnSysEncoding::passwordcryptopt = 0;
unsigned int ZnSysEncoding::sysinfoopt = 0;
unsigned int ZnSysEncoding::inetaddropt = 0;
unsigned int ZnSysEncoding::shellopt = 0;
