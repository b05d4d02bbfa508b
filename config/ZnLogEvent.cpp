#include "config/ZnLogEvent.h"

#include "foundation/ZnTimeVal.h"

ZnLogEventLine::ZnLogEventLine(unsigned int number, unsigned int index, const char* name, ZnLogAudit audit)
    : wanted_(ZnLog::the_logger != nullptr && ZnLog::the_logger->Gen(index) &&
              (audit == ZnLogAudit::kYes || ZnLog::the_logger->Admit(number, name, false))),
      number_(number),
      name_(name),
      audited_(audit == ZnLogAudit::kYes),
      stream_(&text_) {
  if (!wanted_) return;
  stream_ << ZnUniString(name);
}

ZnOStream& ZnLogEventLine::Field() {
  stream_ << ZnLog::the_logger->Separator();
  return stream_;
}

void ZnLogEventLine::Send() {
  if (!wanted_ || ZnLog::the_logger == nullptr) return;
  if (audited_) {
    // The fields after the name.
    const uint32_t named = ZnUniString(name_).Length();
    if (!ZnLog::the_logger->AdmitRepeat(number_, name_, false, text_.SubString(named, 0xFFFFFFFF))) return;
  }
  stream_ << ZnLog::the_logger->Terminator();
  ZnLog::the_logger->Log(text_);
}

ZnLogReport::ZnLogReport(Kind kind, unsigned int number, const char* name, ZnLogAudit audit)
    : wanted_(ZnLog::the_logger != nullptr &&
              (audit == ZnLogAudit::kYes || ZnLog::the_logger->Admit(number, name, true))),
      number_(number),
      name_(name),
      audited_(audit == ZnLogAudit::kYes),
      stream_(&text_),
      argumentstream_(&arguments_) {
  if (!wanted_) return;
  const ZnUniString& separator = ZnLog::the_logger->Separator();
  ZnTimeVal now;
  now.now();
  stream_ << now << separator << ZnLog::ProcInfo() << separator;
  const ZnLogEventTable& program = ZnLog::MessageStrings();
  if (kind == kBanner) {
    const char* banner = program.producttext != nullptr ? program.producttext : ZnLog::producttext;
    stream_ << ZnUniString(" ") << ZnUniString(name) << separator << ZnUniString(banner);
    return;
  }
  const char* header = kind == kFatal ? (program.fatalheader != nullptr ? program.fatalheader : ZnLog::fatalheader)
                                      : (program.errorheader != nullptr ? program.errorheader : ZnLog::errorheader);
  stream_ << ZnUniString(header);
  stream_ << ZnUniString(" ") << ZnUniString(name) << ZnUniString("\n");
}

ZnOStream& ZnLogReport::Argument() {
  if (ZnLog::the_logger != nullptr) argumentstream_ << ZnLog::the_logger->Separator();
  return argumentstream_;
}

void ZnLogReport::Send() {
  if (!wanted_ || ZnLog::the_logger == nullptr) return;
  if (audited_ && !ZnLog::the_logger->AdmitRepeat(number_, name_, true, arguments_)) return;
  stream_ << ZnLog::the_logger->Terminator();
  ZnLog::the_logger->Error(text_);
}

ZnUniString ZnLogHashSafe(const ZnUniString& detail, const ZnUniString& other) {
  static const ZnUniString kMapped(" : Mapped to non-existent unix user ");
  static const ZnUniString kHashLength(" : hash password must have 16 chars");
  if (detail == kMapped || detail == kHashLength || other == kMapped) return detail;
  return ZnUniString("[") + ZnUniString::CreateFromUnsigned(detail.Length()) + ZnUniString(" characters]");
}
