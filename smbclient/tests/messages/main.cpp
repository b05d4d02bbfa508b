// Prints every registered client message as one JSON line: its name, its
// bytes in hex and the values a peer decoder must read from it. With
// --replies it decodes replies instead (replies.cpp).

#include <cstdio>
#include <cstring>
#include <vector>

#include "smbclient/tests/messages/message_table.h"
#include "smbclient/tests/messages/replies.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--replies") == 0) return ZnDecodeReplies();
  std::vector<ZnCheckedMessage> messages;
  for (const ZnMessageMaker make : ZnMessageMakers()) make(messages);
  for (const ZnCheckedMessage& m : messages) {
    std::printf("{\"name\":%s,\"hex\":\"%s\",\"expect\":%s}\n", ZnJsonQuote(m.name).c_str(), m.hex.c_str(),
                m.expect.c_str());
  }
  return 0;
}
