#include "foundation/ZnSysEncoding.h"

unsigned int ZnSysEncoding::filesystem = 30;
unsigned int ZnSysEncoding::userdb = 30;
unsigned int ZnSysEncoding::dnsname = 30;
unsigned int ZnSysEncoding::interfacename = 30;
unsigned int ZnSysEncoding::passwordcrypt = 30;
unsigned int ZnSysEncoding::sysinfo = 30;
unsigned int ZnSysEncoding::inetaddr = 30;
unsigned int ZnSysEncoding::shell = 30;

unsigned int ZnSysEncoding::filesystemopt = 0;
unsigned int ZnSysEncoding::userdbopt = 0;
unsigned int ZnSysEncoding::dnsnameopt = 0;
unsigned int ZnSysEncoding::interfacenameopt = 0;
unsigned int ZnSysEncoding::passwordcryptopt = 0;
unsigned int ZnSysEncoding::sysinfoopt = 0;
unsigned int ZnSysEncoding::inetaddropt = 0;
unsigned int ZnSysEncoding::shellopt = 0;
