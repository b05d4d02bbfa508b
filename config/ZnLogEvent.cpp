/*
 * Builds event lines and error reports in memory and hands them to the process logger. The
 * constructor settles whether anything is wanted; the caller then adds fields or text, and Send
 * appends the terminator and passes the result on. An audited entry skips the limit at
 * construction: the start of each field is marked as it is written, and Send asks the limit with
 * those fields.
 */
#include "config/ZnLogEvent.h"

#include "foundation/ZnTimeVal.h"

namespace {

// Copies the units from from up to, but not including, to. The test before reserve keeps an empty
// or reversed range from wrapping to a huge unsigned size.
std::u16string Units(const ZnUniString& text, uint32_t from, uint32_t to) {
  std::u16string units;
  units.reserve(to > from ? to - from : 0);
  for (uint32_t i = from; i < to; ++i) units.push_back(static_cast<char16_t>(text.CharAt(i)));
  return units;
}

}  // namespace

void ZnLogFields::Begin(uint32_t at, bool actor, const ZnUniString& key) { marks_.push_back(Mark{at, actor, key}); }

// A mark is set after its separator is written, so a field ends one separator length before the
// next mark, and the last at the end of text. With a one-unit separator, "Logon;bob;pc" has marks
// 6 and 10: the first field is units 6 to 8.
std::vector<ZnLogRateLimit::Field> ZnLogFields::Of(const ZnUniString& text, uint32_t separator) const {
  bool anyActor = false;
  for (const Mark& mark : marks_) anyActor = anyActor || mark.actor;
  std::vector<ZnLogRateLimit::Field> fields;
  for (size_t i = 0; i < marks_.size(); ++i) {
    const uint32_t end = i + 1 < marks_.size() ? marks_[i + 1].at - separator : text.Length();
    ZnLogRateLimit::Field field;
    field.text = Units(text, marks_[i].at, end);
    // With no actor named, every field is one: only exact repeats fold.
    field.actor = !anyActor || marks_[i].actor;
    field.key = Units(marks_[i].key, 0, marks_[i].key.Length());
    fields.push_back(std::move(field));
  }
  return fields;
}

// The filter is asked before the limit, so an event it drops never reaches Admit.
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

ZnUniString ZnLogFields::Cut(const ZnUniString& text, uint32_t separator) const {
  bool cut = false;
  for (size_t i = 0; i < marks_.size(); ++i) {
    const uint32_t end = i + 1 < marks_.size() ? marks_[i + 1].at - separator : text.Length();
    cut = cut || end - marks_[i].at > ZnLogRateLimit::kFieldUnits;
  }
  if (!cut) return text;
  // Some field is too long, so marks_[0] exists. The marks are offsets into the uncut text, which
  // is why the result is built in a separate string.
  ZnUniString out = text.SubString(0, marks_[0].at);
  for (size_t i = 0; i < marks_.size(); ++i) {
    const uint32_t end = i + 1 < marks_.size() ? marks_[i + 1].at - separator : text.Length();
    const uint32_t length = end - marks_[i].at;
    if (length > ZnLogRateLimit::kFieldUnits) {
      out = out + text.SubString(marks_[i].at, ZnLogRateLimit::kFieldUnits) + ZnUniString("... [") +
            ZnUniString::CreateFromUnsigned(length) + ZnUniString(" characters]");
    } else {
      out = out + text.SubString(marks_[i].at, length);
    }
    if (i + 1 < marks_.size()) out = out + text.SubString(end, separator);
  }
  return out;
}

// Call only on a line that tested true, since the logger is used here unchecked. The separator
// must go first, or the mark would include it in the field.
ZnOStream& ZnLogEventLine::Field() {
  stream_ << ZnLog::the_logger->Separator();
  if (audited_) fields_.Begin(text_.Length(), false, ZnUniString());
  return stream_;
}

ZnOStream& ZnLogEventLine::Actor(const ZnUniString& key) {
  stream_ << ZnLog::the_logger->Separator();
  if (audited_) fields_.Begin(text_.Length(), true, key);
  return stream_;
}

void ZnLogEventLine::Send() {
  if (!wanted_ || ZnLog::the_logger == nullptr) return;
  if (audited_ && !ZnLog::the_logger->AdmitRepeat(number_, name_, false,
                                                  fields_.Of(text_, ZnLog::the_logger->Separator().Length())))
    return;
  // Cutting comes after AdmitRepeat, which needs marks that still fit the text, and before the
  // terminator, which would otherwise count as part of the last field.
  if (audited_) text_ = fields_.Cut(text_, ZnLog::the_logger->Separator().Length());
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
  // A banner continues on the same line after its name, while a report ends its heading with a
  // newline.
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

// This text is kept apart from the report and serves only the limit's decision in Send, so what
// the report should show must also be written to Text().
ZnOStream& ZnLogReport::Argument() {
  if (ZnLog::the_logger != nullptr) argumentstream_ << ZnLog::the_logger->Separator();
  fields_.Begin(arguments_.Length(), false, ZnUniString());
  return argumentstream_;
}

ZnOStream& ZnLogReport::Actor(const ZnUniString& key) {
  if (ZnLog::the_logger != nullptr) argumentstream_ << ZnLog::the_logger->Separator();
  fields_.Begin(arguments_.Length(), true, key);
  return argumentstream_;
}

void ZnLogReport::Send() {
  if (!wanted_ || ZnLog::the_logger == nullptr) return;
  if (audited_ && !ZnLog::the_logger->AdmitRepeat(number_, name_, true,
                                                  fields_.Of(arguments_, ZnLog::the_logger->Separator().Length())))
    return;
  stream_ << ZnLog::the_logger->Terminator();
  ZnLog::the_logger->Error(text_);
}

ZnUniString ZnLogHashSafe(const ZnUniString& detail, const ZnUniString& other) {
  static const ZnUniString kMapped(" : Mapped to non-existent unix user ");
  static const ZnUniString kHashLength(" : hash password must have 16 chars");
  // Both reasons must match exactly, leading space included. A detail of 20 units that matches
  // neither, with other not kMapped, becomes "[20 characters]".
  if (detail == kMapped || detail == kHashLength || other == kMapped) return detail;
  return ZnUniString("[") + ZnUniString::CreateFromUnsigned(detail.Length()) + ZnUniString(" characters]");
}
