#pragma once
// The records of the session commands: NEGOTIATE, SESSION_SETUP_ANDX,
// LOGOFF_ANDX, TREE_CONNECT and TREE_CONNECT_ANDX.

#include <cstdint>
#include <cstring>

#include "foundation/ZnDList.h"
#include "smbclient/ZnSMBCFields.h"
#include "smbclient/ZnSMBCHeader.h"

// A list of records packed one after another (the offered dialects).
template <auto M>
struct ZnRecordList : ZnMemberField<M> {
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    uint32_t size = 0;
    ZnDListIterator it(r.*M);
    while (it++) size += it.Current()->HowBig();
    return size;
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    ZnDListIterator it(r.*M);
    while (it++) {
      const uint32_t n = it.Current()->HowBig();
      if (n != 0) std::memcpy(cursor, it.Current()->Where(), n);
      cursor += n;
    }
  }
  template <class R>
  static bool Read(R&, const unsigned char*&, uint32_t&, uint32_t) {
    return false;  // request only
  }
};

class ZnSMBCNegotiate_ReqWords : public ZnSMBCRecord<ZnSMBCNegotiate_ReqWords, ZnSMBCWords> {
public:
  using Layout = ZnSMBCFields<>;
};

// The offered dialects; the server answers with the index of one.
class ZnSMBCNegotiate_ReqData : public ZnSMBCRecord<ZnSMBCNegotiate_ReqData> {
  ZNSMBC_MEMBER(ZnStructList<ZnSMBCDialect>, dialects)

public:
  // The dialects this client offers, in the order of their indexes.
  static constexpr const char* kDialects[] = {"PC NETWORK PROGRAM 1.0", "Windows for Workgroups 3.1a", "NT LM 0.12"};
  static constexpr uint32_t kIndexWfWg = 1;
  static constexpr uint32_t kIndexNT = 2;

  void Offer(const char* name) {
    dialects_.Insert(ZnSMBCDialect(name));
    Dirty();
  }
  using Layout = ZnSMBCFields<ZnRecordList<&ZnSMBCNegotiate_ReqData::dialects_>>;
};
