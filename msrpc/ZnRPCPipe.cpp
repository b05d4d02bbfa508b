#include "msrpc/ZnRPCPipe.h"

ZnRPCPipe::ZnRPCPipe(const ZnUniString& name, const char* secondaryAddress, const MsrpcInterface& served)
    : name_(name), address_(secondaryAddress), served_(served) {}

void ZnRPCPipe::PutInString(const ZnUniString& text, NTUnistr2& record) {
  record.string(text);
  record.max_count(text.Length() + 1);
  record.actual_count(text.Length() + 1);
  record.Pack();
}

// The actual count is one more than the characters written: the reader
// finds the last character in the pad or the caller's next field.
void ZnRPCPipe::PutInString(const ZnUniString& text, Unistr2& record) {
  record.string(text);
  record.max_count(text.Length());
  record.actual_count(text.Length() + 1);
  record.Pack();
}

void ZnRPCPipe::PutInString(const ZnUniString& text, Unistr2& record, Unihdr& header) {
  record.string(text);
  record.max_count(text.Length());
  record.actual_count(text.Length());
  record.Pack();
  header.length(static_cast<uint16_t>(2 * record.max_count()));
  header.size(static_cast<uint16_t>(2 * record.actual_count()));
  header.referent(2);
  header.Pack();
}
