#pragma once
// One print job of a printer share: the spool file behind a FID. Closing it
// hands the document to the print system; an empty one is dropped.

#include "foundation/ZnCString.h"
#include "foundation/ZnUniString.h"
#include "shares/ZnPrintCommand.h"
#include "shares/ZnUnixFile.h"

class ZnPrintConnectionTree;

class ZnSMBPrintFile : public ZnSMBUnixFile {
 public:
  ZnSMBPrintFile(ZnPrintConnectionTree& tree, const ZnCString& spoolDirectory, const ZnCString& spoolName);
  // A job its session left open is removed, never printed.
  ~ZnSMBPrintFile() override;

  uint32_t Close(ZnSMBRequest& request) override;
  // The job ended (printed, dropped or failed); its FID may go.
  bool Finished() const { return FileHandle() < 0; }

  // The job's placeholders: the share's, then the spool file's.
  ZnPrintSubstitutions LoadCommandSubstitutions() const;

  const ZnUniString& UserName() const { return userName_; }
  void UserName(const ZnUniString& name) { userName_ = name; }
  const ZnUniString& ClientMachineName() const { return clientName_; }
  void ClientMachineName(const ZnUniString& name) { clientName_ = name; }
  uint16_t PrinterSetUpDataLength() const { return setupLength_; }
  void SetPrinterSetUpDataLength(uint16_t length) { setupLength_ = length; }
  uint8_t PrintMode() const { return printMode_; }
  void SetPrintMode(uint8_t mode) { printMode_ = mode; }

 private:
  ZnPrintConnectionTree& printTree_;
  ZnUniString userName_;
  ZnUniString clientName_;
  uint16_t setupLength_ = 0;
  uint8_t printMode_ = 0;
};
