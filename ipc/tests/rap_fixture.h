#pragma once
// Remote-administration (RAP) requests over an IPC tree of the session
// double: builds the parameter bytes, runs them through \PIPE\LANMAN's
// dispatcher and splits the one transaction reply sent into its parameter
// and data blocks.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "config/ZnSMBConfig.h"
#include "ipc/ZnIPCConnectionTree.h"
#include "ipc/tests/ipc_fixture.h"
#include "netbios/ZnBrowseList.h"

namespace rap_fixture {

using Bytes = std::vector<uint8_t>;

// Function number, the two descriptors (each with its zero) and the rest.
inline Bytes Params(uint16_t function, const std::string& paramDesc, const std::string& dataDesc,
                    std::initializer_list<uint8_t> rest = {}) {
  Bytes b = {uint8_t(function), uint8_t(function >> 8)};
  b.insert(b.end(), paramDesc.begin(), paramDesc.end());
  b.push_back(0);
  b.insert(b.end(), dataDesc.begin(), dataDesc.end());
  b.push_back(0);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

inline void AddWord(Bytes& b, uint16_t w) {
  b.push_back(uint8_t(w));
  b.push_back(uint8_t(w >> 8));
}
inline void AddText(Bytes& b, const std::string& text) {
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
}

inline uint16_t Word(const Bytes& b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
inline uint32_t DWord(const Bytes& b, size_t at) { return Word(b, at) | uint32_t(Word(b, at + 2)) << 16; }
// The zero-terminated text at a position of the data block.
inline std::string TextAt(const Bytes& b, size_t at) {
  std::string s;
  while (at < b.size() && b[at] != 0) s.push_back(char(b[at++]));
  return s;
}
// The text a record's pointer at `field` points to (converter 0).
inline std::string Pointed(const Bytes& data, size_t field) { return TextAt(data, Word(data, field)); }

struct Reply {
  unsigned int result = 0;  // the dispatcher's: 1 done, 2 blocked
  uint32_t error = 0;       // the SMB error set, when no reply was sent
  bool sent = false;
  Bytes params;
  Bytes data;
  uint16_t Status() const { return params.size() >= 2 ? Word(params, 0) : 0xFFFF; }
};

struct RapBench : ipc_fixture::PipeBench {
  // Runs one request; the session's sent list is consumed.
  Reply Run(const Bytes& params, uint16_t maxData = 0xFFFF) {
    session.sent.clear();
    request = ipc_fixture::MakeRequest(session, 1);
    session.current = request.get();
    SMB_DataBuffer<6> p;
    p.data = params.data();
    p.length = uint32_t(params.size());
    SMB_DataBuffer<6> none;
    Reply reply;
    reply.result = tree->ipcLANMANProcess(*request, 0xFFFF, maxData, 0, p, none);
    reply.error = request->HasReply() ? request->GetError() : 0;
    if (session.sent.size() != 1) return reply;
    const Bytes& m = session.sent[0];
    if (m.size() < 55) return reply;
    reply.sent = true;
    const uint16_t paramCount = Word(m, 39), paramOffset = Word(m, 41);
    const uint16_t dataCount = Word(m, 45), dataOffset = Word(m, 47);
    if (size_t(paramOffset) + paramCount <= m.size()) {
      reply.params.assign(m.begin() + paramOffset, m.begin() + paramOffset + paramCount);
    }
    if (size_t(dataOffset) + dataCount <= m.size()) {
      reply.data.assign(m.begin() + dataOffset, m.begin() + dataOffset + dataCount);
    }
    return reply;
  }
};

// A browse-list entry as the master browser writes it.
inline ZnBrowseEntryDump BrowseEntry(const char* name, const char* comment, ZnInetAddr address, uint32_t type,
                                     uint32_t expiry = 0x7FFFFFFF) {
  ZnBrowseEntryDump e;
  e.name(ZnBrowseDumpText(ZnCString(name)));
  e.comment(ZnBrowseDumpText(ZnCString(comment)));
  e.ipaddress(address);
  e.type(type);
  e.expiry(expiry);
  return e;
}

// A scratch directory for server enumeration: a naming directory of
// browse-list files and the profile that points at it.
struct NamingDir {
  // Makes /tmp/<prefix>.XXXXXX with an empty naming directory and loads
  // the profile naming it.
  void Make(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    top = pattern;
    naming = top + "/naming";
    ASSERT_EQ(mkdir(naming.c_str(), 0755), 0);
    Profile("[smbserver/netbios/ip/naming/dir={(" + naming + ")}]\n");
  }
  void Remove() {
    if (!top.empty()) std::system(("rm -rf '" + top + "'").c_str());
  }
  void Profile(const std::string& text) {
    const std::string path = top + "/current.prf";
    std::ofstream(path, std::ios::trunc) << text;
    ASSERT_EQ(ZnSMBConfig::Initialise(ZnUniString(path.c_str()), ZnUniString("")), 1);
  }
  void Write(const char* stem, const ZnStructList<ZnBrowseEntryDump>& entries, BrowseListType type) {
    ZnBrowseListDump list;
    list.entries(entries);
    ASSERT_EQ(BrowseListOut(ZnUniString(naming.c_str()), ZnUniString(stem), list, type), 1);
  }
  void Write(const char* stem, std::initializer_list<ZnBrowseEntryDump> entries, BrowseListType type) {
    ZnStructList<ZnBrowseEntryDump> list;
    for (const auto& e : entries) list.Insert(e);
    Write(stem, list, type);
  }

  std::string top;
  std::string naming;
};

}  // namespace rap_fixture
