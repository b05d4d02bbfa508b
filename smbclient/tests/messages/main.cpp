// Prints every registered client message as one JSON line: its name, its
// bytes in hex and the values a peer decoder must read from it.

#include <cstdio>
#include <vector>

#include "smbclient/tests/messages/message_table.h"

int main() {
  std::vector<ZnCheckedMessage> messages;
  for (const ZnMessageMaker make : ZnMessageMakers()) make(messages);
  for (const ZnCheckedMessage& m : messages) {
    std::printf("{\"name\":%s,\"hex\":\"%s\",\"expect\":%s}\n", ZnJsonQuote(m.name).c_str(), m.hex.c_str(),
                m.expect.c_str());
  }
  return 0;
}
