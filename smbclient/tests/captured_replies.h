#pragma once
// The replies of smbd and qlnd that tests/e2e/client_replies.py captured into
// tests/fixtures/replies.jsonl, for the unit tests that read them.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "wire/tests/record_bytes.h"

namespace captured_replies {

using record_bytes::Bytes;
using record_bytes::FromHex;

struct Reply {
  std::string server;   // "smbd" or "qlnd"
  std::string session;  // "client", "8-bit" or "unicode"
  std::string name;
  Bytes message;  // the whole SMB message
  Bytes params;   // a transaction's parameter and data blocks, as impacket split them
  Bytes data;
};

// The string value of a top-level key of one fixture line (json.dumps with
// sorted keys writes `"key": "value"`, and no value holds a quote).
inline std::string Field(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\": \"";
  const size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  return line.substr(start, line.find('"', start) - start);
}

inline const std::vector<Reply>& All() {
  static const std::vector<Reply> replies = [] {
    std::vector<Reply> out;
    std::ifstream in("tests/fixtures/replies.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("\"hex\"") == std::string::npos) continue;
      out.push_back({Field(line, "server"), Field(line, "session"), Field(line, "name"), FromHex(Field(line, "hex")),
                     FromHex(Field(line, "trans_params")), FromHex(Field(line, "trans_data"))});
    }
    return out;
  }();
  return replies;
}

// The named reply; a test failure (and an empty reply) when there is none.
inline const Reply& Get(const std::string& server, const std::string& session, const std::string& name) {
  for (const Reply& r : All()) {
    if (r.server == server && r.session == session && r.name == name) return r;
  }
  ADD_FAILURE() << "no captured reply " << server << " " << session << " " << name;
  static const Reply none;
  return none;
}

}  // namespace captured_replies
