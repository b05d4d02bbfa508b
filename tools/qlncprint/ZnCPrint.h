#pragma once
// qlncprint's run: finds the server, logs on and performs one action on a
// remote printer or print queue. Every client operation is synchronous.

#include <memory>
#include <string>

#include "tools/qlncprint/ZnCPrintOptions.h"

class ZnEventLoop;
class ZnSMBClient;
class ZnSMBCTreeObject;
class ZnSMBCPrinterObject;

class ZnCPrint {
 public:
  explicit ZnCPrint(ZnCPrintOptions options, std::string login);
  ~ZnCPrint();
  ZnCPrint(const ZnCPrint&) = delete;
  ZnCPrint& operator=(const ZnCPrint&) = delete;

  // The exit status: 0, or 1 with the reason already printed.
  int Run();

  // The NetBIOS name to call when node status told none: a host name's first
  // label, or "*SMBSERVER" for a numeric one.
  static std::string FallbackName(const std::string& host);

 private:
  struct Server;

  bool Lookup(const std::string& name);
  // Log-on and the share's tree object; false when the program must end 1.
  bool Connect(const std::string& unc, ZnSMBCTreeObject& tree);
  bool LogOn();
  int Print(ZnSMBCTreeObject& tree);
  int List(ZnSMBCTreeObject& tree, bool printerNamed);
  // 0 printed, 1 the program ends 1.
  int PrintQueue(ZnSMBCPrinterObject& printer, const std::string& remark, bool jobs);
  int ModifyJob();
  void PrintError(int result) const;

  ZnCPrintOptions options_;
  std::string login_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<ZnEventLoop> loop_;
  std::unique_ptr<ZnSMBClient> client_;
};
