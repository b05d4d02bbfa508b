#pragma once
// Encoding and options of NetBIOS names and of the 8-bit Windows text of
// SMB; qlnd sets them at start-up, ISO-8859-1 until then.

class ZnSmbEncoding {
 public:
  static unsigned int netbiosname;
  static unsigned int windowsenc;
  static unsigned int netbiosnameopt;
  static unsigned int windowsencopt;
};
