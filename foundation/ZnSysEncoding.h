#pragma once
// Encoding and options of each family of texts exchanged with the host; a
// program sets them at start-up, ISO-8859-1 until then.

class ZnSysEncoding {
 public:
  static unsigned int filesystem;     // file and path names
  static unsigned int userdb;         // user and group names
  static unsigned int dnsname;        // host names from the resolver
  static unsigned int interfacename;  // network-interface names
  static unsigned int passwordcrypt;  // text handed to the password hash
  static unsigned int sysinfo;        // system-information texts
  static unsigned int inetaddr;       // address texts
  static unsigned int shell;          // terminal and log output

  static unsigned int filesystemopt;
  static unsigned int userdbopt;
  static unsigned int dnsnameopt;
  static unsigned int interfacenameopt;
  static unsigned int passwordcryptopt;
  static unsigned int sysinfoopt;
  static unsigned int inetaddropt;
  static unsigned int shellopt;
};
