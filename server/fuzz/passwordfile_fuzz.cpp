// The SMB password file's reader over arbitrary bytes: partial, corrupt and
// removed records, and searches through them.
#include <cstdint>
#include <vector>

#include "server/ZnPasswordIterator.h"
#include "server/fuzz/memory_iterator.h"
#include "system/ZnEncrypt.h"

namespace {

using MemoryFile = ZnMemoryIterator<ZnAuthentication::PasswordIterator>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  if (bytes.empty()) return 0;
  {
    // This walk uses up its stream, so the search further down opens its own over the same bytes.
    MemoryFile file(bytes);
    if (!file.Open()) return 0;
    while (file.Next()) {
      const ZnSMBPasswordEntry& record = file.Current();
      (void)ZnAuthFileNames::Text(record).Length();
      ZnByteBuffer challenge("01234567", 8);
      // The response is the start of the same input, at most 24 bytes, the length of a full LM or
      // NT response. A 10-byte input gives a 10-byte response, so short ones are tried too.
      ZnByteBuffer response(data, size < 24 ? static_cast<uint32_t>(size) : 24);
      (void)ZnEncrypt::compare_pwd(record.pwdansi().data, record.pwdnt().data, response, challenge);
    }
  }
  MemoryFile search(bytes);
  if (!search.Open()) return 0;
  (void)search.Find(ZnUniString("alice"));
  (void)search.RemovedUserFileOffset();
  return 0;
}
