#include "msrpc/ZnRPCPipe.h"

ZnRPCPipe::ZnRPCPipe(const ZnUniString& name, const char* secondaryAddress, const MsrpcInterface& served)
    : name_(name), address_(secondaryAddress), served_(served) {}

void ZnRPCPipe::PutInString(const ZnUniString& text, NTUnistr2& record) {
  record.string(text);
  record.max_count(text.Length() + 1);
  record.actual_count(text.Length() + 1);
  record.Pack();
}

// The buffer holds one more character than the text sent, as the string
// header's size (2c + 2) says; the characters pad to four bytes.
void ZnRPCPipe::PutInString(const ZnUniString& text, Unistr2& record) {
  record.string(text);
  record.max_count(text.Length() + 1);
  record.actual_count(text.Length());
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

unsigned int ZnRPCPipe::InvalidLevel(uint32_t level, ZnPacket& out, uint32_t status) {
  MsrpcNullInfo reply;
  reply.level = level;
  reply.status = status;
  return Hand(reply, out);
}
