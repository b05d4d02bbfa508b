/*
 * Describes the bytes of the messages that open and close an SMB session and connect it to a
 * share. Each record keeps its values as members and names them in wire order in a Layout, which
 * its ZnSMBCRecord base uses to size, write and read the block. Where a message has more than one
 * form, the choice rests on a value read earlier in the same record or on one handed in
 * beforehand, such as the dialect, key length or word count. Such a value must be in place before
 * the read starts. The NEGOTIATE reply words therefore come before its byte area, whose key is cut
 * by their key length.
 */
#pragma once
// The records of the session commands: NEGOTIATE, SESSION_SETUP_ANDX,
// LOGOFF_ANDX, TREE_CONNECT and TREE_CONNECT_ANDX.

#include <cstdint>
#include <cstring>

#include "foundation/ZnDList.h"
#include "wire/ZnSMBCFields.h"
#include "wire/ZnSMBCHeader.h"

// A list of records packed one after another (the offered dialects).
template <auto M>
struct ZnRecordList : ZnMemberField<M> {
  // Adds up the packed sizes of the records in the list; an empty list gives 0. The sum has to
  // agree with Write, which advances by the same HowBig values.
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    uint32_t size = 0;
    // The iterator starts before the first record: it++ steps and tells whether there is one, so
    // Current() is called only after a successful step.
    ZnDListIterator it(r.*M);
    while (it++) size += it.Current()->HowBig();
    return size;
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    ZnDListIterator it(r.*M);
    while (it++) {
      const uint32_t n = it.Current()->HowBig();
      // An empty record is skipped because memcpy requires valid pointers even for a length of
      // zero.
      if (n != 0) std::memcpy(cursor, it.Current()->Where(), n);
      cursor += n;
    }
  }
  template <class R>
  static bool Read(R&, const unsigned char*&, uint32_t&, uint32_t) {
    // The cursor stays where it was, and the false result makes a record with such a list in its
    // layout fail to read.
    return false;  // request only
  }
};

// Fields present only when the record's condition (a member function) holds:
// the forms of a reply chosen by a value read before them, or by a
// construction parameter.
template <auto Cond, class Fields>
struct ZnSMBCWhen {
  // The group may be absent, so it promises no bytes in advance.
  static constexpr uint32_t kFixed = 0;
  static constexpr bool kPlain = Fields::kPlain;
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    // The condition functions can be private to their record: the member pointer is formed inside
    // the record's own class, and a call through it is not checked for access again.
    return (r.*Cond)() ? Fields::Size(r) : 0;
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    if (!(r.*Cond)()) return;
    Fields::Write(r, cursor);
    // Fields::Write is given the start of the group, so the cursor is moved past it here by the
    // same size that Size reports.
    cursor += Fields::Size(r);
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    // An absent group counts as read and consumes nothing. The condition is tested at this point
    // of the read, so the value it looks at must stand earlier in the layout or be set before the
    // read.
    return !(r.*Cond)() || Fields::Read(r, cursor, remaining);
  }
  template <class R>
  static bool Equal(const R& a, const R& b) {
    // The condition is not consulted, so fields of a form that is not in use are compared as well.
    return Fields::Equal(a, b);
  }
};

// The empty layout gives a word count of zero; the request says everything in its byte area.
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
  // These are positions in kDialects: 1 is "Windows for Workgroups 3.1a" and 2 is "NT LM 0.12".
  // Reordering the array would also break the plain 1 and 2 tested by the form functions of the
  // records below. Index 0 has no reply form of its own.
  static constexpr uint32_t kIndexWfWg = 1;
  static constexpr uint32_t kIndexNT = 2;

  // The server's index counts the dialects as they were packed, so they must be offered in the
  // order of kDialects for the index constants to hold.
  void Offer(const char* name) {
    dialects_.Insert(ZnSMBCDialect(name));
    // The list was changed directly, so the record has to be told that its contents are different.
    Dirty();
  }
  using Layout = ZnSMBCFields<ZnRecordList<&ZnSMBCNegotiate_ReqData::dialects_>>;
};

// The NEGOTIATE reply's words: the NT form (index 2, 17 words), the WfWg form
// (index 1, 13 words), or the index alone.
class ZnSMBCNegotiate_RespWords : public ZnSMBCRecord<ZnSMBCNegotiate_RespWords, ZnSMBCWords> {
  // One record holds the values of both forms; those of the form not received are left unread. The
  // buffer size, for example, is in maxbufsize for index 2 and in wfwgmaxbufsize for index 1,
  // while maxmpxcount, maxvcs, sesskey and timezone serve both. The security bits fill one byte in
  // the NT form and two in the other, which is why the forms need separate field lists: 34 bytes
  // make 17 words and 26 make 13.
  ZNSMBC_SCALAR(uint16_t, index)
  ZNSMBC_SCALAR(uint8_t, security_level)
  ZNSMBC_SCALAR(uint8_t, encrypted_passwords)
  ZNSMBC_SCALAR(uint16_t, wfwgmaxbufsize)
  ZNSMBC_SCALAR(uint16_t, maxmpxcount)
  ZNSMBC_SCALAR(uint16_t, maxvcs)
  ZNSMBC_SCALAR(uint8_t, readraw)
  ZNSMBC_SCALAR(uint8_t, writeraw)
  ZNSMBC_SCALAR(uint32_t, sesskey)
  ZNSMBC_MEMBER(ZnSMBCTimeEncoding, wfwgtime)
  ZNSMBC_MEMBER(ZnSMBCDateEncoding, wfwgdate)
  ZNSMBC_SCALAR(uint16_t, timezone)
  ZNSMBC_SCALAR(uint32_t, maxbufsize)
  ZNSMBC_SCALAR(uint32_t, maxrawsize)
  ZNSMBC_MEMBER(ZnSMBCCapabilities, capabilities)
  ZNSMBC_SCALAR(uint64_t, systemtime)
  ZNSMBC_SCALAR(uint8_t, keylength)

  bool NTForm() const { return index_ == 2; }
  // Both tests depend on index_, which the layout reads first. A value such as 0 or 0xFFFF matches
  // neither, and the record then ends after the index.
  bool WfWgForm() const { return index_ == 1; }

 public:
  ZNSMBC_READERS(ZnSMBCNegotiate_RespWords)
  using N = ZnSMBCNegotiate_RespWords;
  using NTFields =
      ZnSMBCFields<ZnBitWord<1, ZnBit<&N::security_level_, 1>, ZnBit<&N::encrypted_passwords_, 1>, ZnBitPad<6>>,
                   ZnF<&N::maxmpxcount_>, ZnF<&N::maxvcs_>, ZnF<&N::maxbufsize_>, ZnF<&N::maxrawsize_>,
                   ZnF<&N::sesskey_>, ZnF<&N::capabilities_>, ZnF<&N::systemtime_>, ZnF<&N::timezone_>,
                   ZnF<&N::keylength_>>;
  using WfWgFields = ZnSMBCFields<
      ZnBitWord<2, ZnBit<&N::security_level_, 1>, ZnBit<&N::encrypted_passwords_, 1>, ZnBitPad<6>, ZnBitPad<8>>,
      ZnF<&N::wfwgmaxbufsize_>, ZnF<&N::maxmpxcount_>, ZnF<&N::maxvcs_>,
      ZnBitWord<2, ZnBit<&N::readraw_, 1>, ZnBit<&N::writeraw_, 1>, ZnBitPad<6>, ZnBitPad<8>>, ZnF<&N::sesskey_>,
      ZnF<&N::wfwgtime_>, ZnF<&N::wfwgdate_>, ZnF<&N::timezone_>, ZnReserved<4>>;
  using Layout = ZnSMBCFields<ZnF<&N::index_>, ZnSMBCWhen<&N::NTForm, NTFields>, ZnSMBCWhen<&N::WfWgForm, WfWgFields>>;
};

// The NT form's byte area: the challenge of the key length, then the domain
// as sent.
class ZnSMBCNegotiate_RespData : public ZnSMBCRecord<ZnSMBCNegotiate_RespData> {
  // The byte area does not say where the key ends, so keylength_ must come from the reply words.
  // With a length of 8 the domain starts at byte 8; a wrong length would shift it.
  ZNSMBC_MEMBER(ZnPacket, key)
  ZNSMBC_MEMBER(ZnPacket, oemdomain)
  uint32_t keylength_ = 0;

 public:
  // Without a length the key is taken as empty, until the Read that takes a length sets one.
  ZnSMBCNegotiate_RespData() = default;
  explicit ZnSMBCNegotiate_RespData(uint32_t keylength) : keylength_(keylength) {}
  // The length is stored in the initializer list, before the body reads, because the layout uses
  // it to cut the block.
  ZnSMBCNegotiate_RespData(const ZnSMBCPacket& block, uint32_t keylength) : keylength_(keylength) { ReadBlock(block); }
  ZnSMBCNegotiate_RespData(const unsigned char*& cursor, uint32_t& remaining, uint32_t keylength)
      : keylength_(keylength) {
    Read(cursor, remaining);
  }
  using ZnSMBCRecord::Read;
  // Allows the record to be used again with another key length. Declaring this overload hides the
  // base's Read, so the using line above is needed for the two-argument call below.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t keylength) {
    keylength_ = keylength;
    return Read(cursor, remaining);
  }
  using Layout = ZnSMBCFields<ZnCountedBlock<&ZnSMBCNegotiate_RespData::key_, &ZnSMBCNegotiate_RespData::keylength_>,
                              ZnF<&ZnSMBCNegotiate_RespData::oemdomain_>>;
};

// The WfWg form's byte area: the key alone.
class ZnSMBCNegotiateWfWg_RespData : public ZnSMBCRecord<ZnSMBCNegotiateWfWg_RespData> {
  // The key is cut by keylength_ just as in the NT form, but no domain field follows it.
  ZNSMBC_MEMBER(ZnPacket, key)
  uint32_t keylength_ = 0;

 public:
  ZnSMBCNegotiateWfWg_RespData() = default;
  explicit ZnSMBCNegotiateWfWg_RespData(uint32_t keylength) : keylength_(keylength) {}
  // As in the NT record, the length must be stored before the block is read.
  ZnSMBCNegotiateWfWg_RespData(const ZnSMBCPacket& block, uint32_t keylength) : keylength_(keylength) {
    ReadBlock(block);
  }
  ZnSMBCNegotiateWfWg_RespData(const unsigned char*& cursor, uint32_t& remaining, uint32_t keylength)
      : keylength_(keylength) {
    Read(cursor, remaining);
  }
  using ZnSMBCRecord::Read;
  // The new length replaces the one kept, and later two-argument reads go on using it.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t keylength) {
    keylength_ = keylength;
    return Read(cursor, remaining);
  }
  using Layout =
      ZnSMBCFields<ZnCountedBlock<&ZnSMBCNegotiateWfWg_RespData::key_, &ZnSMBCNegotiateWfWg_RespData::keylength_>>;
};

using ZnSMBCWireString = ZnSMBCUniString<true, true>;

// SESSION_SETUP_ANDX words: 13 words for the NT dialect (with the NT
// password length and the capabilities), 10 for the others.
class ZnSMBCSessionSetupX_ReqWords : public ZnSMBCRecord<ZnSMBCSessionSetupX_ReqWords, ZnSMBCWords> {
  // The common part is 16 bytes. The NT form adds 10 (ntpwdlength, four reserved, capabilities)
  // for 13 words; the other adds only the four reserved for 10 words. Both password lengths
  // describe blocks in the byte area and must be set to match them.
  ZNSMBC_MEMBER(ZnSMBCNoChainedCommand, cc)
  ZNSMBC_SCALAR(uint16_t, maxbufsize)
  ZNSMBC_SCALAR(uint16_t, maxmpxcount)
  ZNSMBC_SCALAR(uint16_t, vcnumber)
  ZNSMBC_SCALAR(uint32_t, sesskey)
  ZNSMBC_SCALAR(uint16_t, pwdlength)
  ZNSMBC_SCALAR(uint16_t, ntpwdlength)
  ZNSMBC_MEMBER(ZnSMBCCapabilities, capabilities)
  uint32_t dialect_ = 0;

  bool NTForm() const { return dialect_ == 2; }
  // ZnSMBCWhen takes a condition but no negation, so the opposite of NTForm needs a function of
  // its own. Exactly one of the two holds, which keeps the reserved bytes from being written twice
  // or left out.
  bool OtherForm() const { return dialect_ != 2; }

 public:
  // Dialect 0 selects the 10-word form.
  ZnSMBCSessionSetupX_ReqWords() = default;
  // The same dialect must be given to ZnSMBCSessionSetupX_ReqData, or the words would announce an
  // NT password that the byte area lacks, or the reverse.
  explicit ZnSMBCSessionSetupX_ReqWords(uint32_t dialect) : dialect_(dialect) {}
  using S = ZnSMBCSessionSetupX_ReqWords;
  using Layout =
      ZnSMBCFields<ZnF<&S::cc_>, ZnF<&S::maxbufsize_>, ZnF<&S::maxmpxcount_>, ZnF<&S::vcnumber_>, ZnF<&S::sesskey_>,
                   ZnF<&S::pwdlength_>,
                   ZnSMBCWhen<&S::NTForm, ZnSMBCFields<ZnF<&S::ntpwdlength_>, ZnReserved<4>, ZnF<&S::capabilities_>>>,
                   ZnSMBCWhen<&S::OtherForm, ZnSMBCFields<ZnReserved<4>>>>;
};

// SESSION_SETUP_ANDX byte area: the passwords (the NT one only for the NT
// dialect), then account, domain, native OS and native LAN manager.
class ZnSMBCSessionSetupX_ReqData : public ZnSMBCRecord<ZnSMBCSessionSetupX_ReqData> {
  // Neither password carries its length here. With 24 bytes in each, pwdlength and ntpwdlength in
  // the words must both be 24, or the receiver would look for the name at the wrong place.
  ZNSMBC_MEMBER(ZnPacket, password)
  ZNSMBC_MEMBER(ZnPacket, ntpassword)
  ZNSMBC_MEMBER(ZnSMBCWireString, name)
  ZNSMBC_MEMBER(ZnSMBCWireString, domain)
  ZNSMBC_MEMBER(ZnSMBCWireString, nativeos)
  ZNSMBC_MEMBER(ZnSMBCWireString, nativelanman)
  uint32_t dialect_ = 0;
  uint32_t codeset_ = kUTF16LE;

  // The same test as in the words record, so an ntpassword set for another dialect is not packed.
  bool NTForm() const { return dialect_ == 2; }

 public:
  ZnSMBCSessionSetupX_ReqData() : ZnSMBCSessionSetupX_ReqData(0, kUTF16LE) {}
  // The strings are set up as UTF-16LE whatever codeset is asked for; the requested one is only
  // kept, for Codeset() to return. The reply record differs, as it builds its strings in the given
  // codeset.
  ZnSMBCSessionSetupX_ReqData(uint32_t dialect, uint32_t codeset)
      : name_(kUTF16LE),
        domain_(kUTF16LE),
        nativeos_(kUTF16LE),
        nativelanman_(kUTF16LE),
        dialect_(dialect),
        codeset_(codeset) {}
  uint32_t Codeset() const { return codeset_; }
  using S = ZnSMBCSessionSetupX_ReqData;
  using Layout = ZnSMBCFields<ZnF<&S::password_>, ZnSMBCWhen<&S::NTForm, ZnSMBCFields<ZnF<&S::ntpassword_>>>,
                              ZnF<&S::name_>, ZnF<&S::domain_>, ZnF<&S::nativeos_>, ZnF<&S::nativelanman_>>;
};

// SESSION_SETUP_ANDX reply words: the AndX block and the guest bit.
class ZnSMBCSessionSetupX_RespWords : public ZnSMBCRecord<ZnSMBCSessionSetupX_RespWords, ZnSMBCWords> {
  // The AndX block takes two words and the guest word a third, of which one bit is kept and the
  // other 15 are padding.
  ZNSMBC_MEMBER(ZnSMBCNoChainedCommand, cc)
  ZNSMBC_SCALAR(uint8_t, guest)

 public:
  ZNSMBC_READERS(ZnSMBCSessionSetupX_RespWords)
  using S = ZnSMBCSessionSetupX_RespWords;
  using Layout = ZnSMBCFields<ZnF<&S::cc_>, ZnBitWord<2, ZnBit<&S::guest_, 1>, ZnBitPad<7>, ZnBitPad<8>>>;
};

// Reading constructors of a data record whose strings travel in a codeset
// given by the caller.
#define ZNSMBC_CODESET_READERS(Name)                                                            \
  Name() : Name(kUTF16LE) {}                                                                    \
  Name(const ZnSMBCPacket& block, uint32_t codeset) : Name(codeset) { this->ReadBlock(block); } \
  Name(const unsigned char*& cursor, uint32_t& remaining, uint32_t codeset) : Name(codeset) {   \
    this->Read(cursor, remaining);                                                              \
  }                                                                                             \
  using ZnSMBCRecord::Read;                                                                     \
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t codeset) {          \
    *this = Name(codeset);                                                                      \
    return Read(cursor, remaining);                                                             \
  }

// SESSION_SETUP_ANDX reply byte area: native OS, native LAN manager, domain.
class ZnSMBCSessionSetupX_RespData : public ZnSMBCRecord<ZnSMBCSessionSetupX_RespData> {
  // The domain comes last here, while the request puts it before the two native names.
  ZNSMBC_MEMBER(ZnSMBCWireString, nativeos)
  ZNSMBC_MEMBER(ZnSMBCWireString, nativelanman)
  ZNSMBC_MEMBER(ZnSMBCWireString, domain)
  uint32_t codeset_ = kUTF16LE;

 public:
  // The strings get the codeset at construction because it governs how their received bytes are
  // understood.
  explicit ZnSMBCSessionSetupX_RespData(uint32_t codeset)
      : nativeos_(codeset), nativelanman_(codeset), domain_(codeset), codeset_(codeset) {}
  // The macro's members build on the constructor above. Its Read with a codeset first replaces the
  // whole record, since the strings take their codeset when built, so values from an earlier read
  // are lost.
  ZNSMBC_CODESET_READERS(ZnSMBCSessionSetupX_RespData)
  uint32_t Codeset() const { return codeset_; }
  using S = ZnSMBCSessionSetupX_RespData;
  using Layout = ZnSMBCFields<ZnF<&S::nativeos_>, ZnF<&S::nativelanman_>, ZnF<&S::domain_>>;
};

// LOGOFF_ANDX words, request and reply: the AndX block alone.
class ZnSMBCUserLogoffX_ReqWords : public ZnSMBCRecord<ZnSMBCUserLogoffX_ReqWords, ZnSMBCWords> {
  // The AndX block is four bytes, which makes a word count of 2.
  ZNSMBC_MEMBER(ZnSMBCNoChainedCommand, cc)

 public:
  using Layout = ZnSMBCFields<ZnF<&ZnSMBCUserLogoffX_ReqWords::cc_>>;
};

// Has the same layout as the request, with the reading constructors added.
class ZnSMBCUserLogoffX_RespWords : public ZnSMBCRecord<ZnSMBCUserLogoffX_RespWords, ZnSMBCWords> {
  ZNSMBC_MEMBER(ZnSMBCNoChainedCommand, cc)

 public:
  ZNSMBC_READERS(ZnSMBCUserLogoffX_RespWords)
  using Layout = ZnSMBCFields<ZnF<&ZnSMBCUserLogoffX_RespWords::cc_>>;
};

// The core TREE_CONNECT byte area: path, password and service, each behind
// a 0x04 format byte.
class ZnSMBCTreeConnect_ReqData : public ZnSMBCRecord<ZnSMBCTreeConnect_ReqData> {
  // Here the password is a string behind its own format byte, so no length word is needed, unlike
  // in TREE_CONNECT_ANDX. The service is an 8-bit string and does not follow codeset_.
  ZNSMBC_MEMBER(ZnSMBCWireString, path)
  ZNSMBC_MEMBER(ZnSMBCWireString, password)
  ZNSMBC_MEMBER(ZnSMBCAnsiString, service)
  uint32_t codeset_ = kUTF16LE;

 public:
  // As in the session setup request, path and password start as UTF-16LE and the codeset asked for
  // is only kept.
  explicit ZnSMBCTreeConnect_ReqData(uint32_t codeset = kUTF16LE)
      : path_(kUTF16LE), password_(kUTF16LE), codeset_(codeset) {}
  uint32_t Codeset() const { return codeset_; }
  using T = ZnSMBCTreeConnect_ReqData;
  using Layout = ZnSMBCFields<ZnConst<0x04>, ZnF<&T::path_>, ZnConst<0x04>, ZnF<&T::password_>, ZnConst<0x04>,
                              ZnStringField<&T::service_>>;
};

// The core TREE_CONNECT reply words.
class ZnSMBCTreeConnect_RespWords : public ZnSMBCRecord<ZnSMBCTreeConnect_RespWords, ZnSMBCWords> {
  // The tid identifies the connected share in later requests.
  ZNSMBC_SCALAR(uint16_t, maxbufsize)
  ZNSMBC_SCALAR(uint16_t, tid)

 public:
  ZNSMBC_READERS(ZnSMBCTreeConnect_RespWords)
  using Layout = ZnSMBCFields<ZnF<&ZnSMBCTreeConnect_RespWords::maxbufsize_>, ZnF<&ZnSMBCTreeConnect_RespWords::tid_>>;
};

// TREE_CONNECT_ANDX words: the AndX block, the disconnect flag, the password
// length.
class ZnSMBCTreeConnectX_ReqWords : public ZnSMBCRecord<ZnSMBCTreeConnectX_ReqWords, ZnSMBCWords> {
  // Four words in all. The pwdlength must equal the size of the password block in the byte area,
  // because the path follows it with no other mark between them.
  ZNSMBC_MEMBER(ZnSMBCNoChainedCommand, cc)
  ZNSMBC_SCALAR(uint8_t, disconnect)
  ZNSMBC_SCALAR(uint16_t, pwdlength)

 public:
  using T = ZnSMBCTreeConnectX_ReqWords;
  using Layout = ZnSMBCFields<ZnF<&T::cc_>, ZnBitWord<2, ZnBit<&T::disconnect_, 1>, ZnBitPad<7>, ZnBitPad<8>>,
                              ZnF<&T::pwdlength_>>;
};

// TREE_CONNECT_ANDX byte area: the password bytes, the path, the service.
class ZnSMBCTreeConnectX_ReqData : public ZnSMBCRecord<ZnSMBCTreeConnectX_ReqData> {
  // The password is a raw block without format byte or terminator; its length travels in the
  // words.
  ZNSMBC_MEMBER(ZnPacket, password)
  ZNSMBC_MEMBER(ZnSMBCWireString, path)
  ZNSMBC_MEMBER(ZnSMBCAnsiString, service)
  bool flag_ = false;

 public:
  // The flag has no field in the layout; it is kept for Flag() to return and does not alter how
  // the path is built.
  explicit ZnSMBCTreeConnectX_ReqData(bool flag = false) : path_(kUTF16LE), flag_(flag) {}
  bool Flag() const { return flag_; }
  using T = ZnSMBCTreeConnectX_ReqData;
  using Layout = ZnSMBCFields<ZnF<&T::password_>, ZnF<&T::path_>, ZnStringField<&T::service_>>;
};

// TREE_CONNECT_ANDX reply words: the AndX block and, from three words on,
// the optional-support word.
class ZnSMBCTreeConnectX_RespWords : public ZnSMBCRecord<ZnSMBCTreeConnectX_RespWords, ZnSMBCWords> {
  // The support word is optional, so the record must know the reply's word count before it reads.
  ZNSMBC_MEMBER(ZnSMBCNoChainedCommand, cc)
  ZNSMBC_SCALAR(uint8_t, support_search_bits)
  uint8_t wordcount_ = 0;

  // The AndX block uses words one and two, so the support word exists from a count of 3. A count
  // of 2 leaves support_search_bits unread, and a count of 7 still reads just this one word more.
  bool HasSupport() const { return wordcount_ >= 3; }

 public:
  // A count of zero leaves the support word out of the layout.
  ZnSMBCTreeConnectX_RespWords() = default;
  explicit ZnSMBCTreeConnectX_RespWords(uint8_t wordcount) : wordcount_(wordcount) {}
  // The count is stored before ReadBlock runs, since HasSupport is asked during the read.
  ZnSMBCTreeConnectX_RespWords(const ZnSMBCWords& block, uint8_t wordcount) : wordcount_(wordcount) {
    ReadBlock(block);
  }
  ZnSMBCTreeConnectX_RespWords(const unsigned char*& cursor, uint32_t& remaining, uint8_t wordcount)
      : wordcount_(wordcount) {
    Read(cursor, remaining);
  }
  using ZnSMBCRecord::Read;
  // Takes the count of the reply at hand, so a record used again does not keep the form of the
  // previous reply.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, uint8_t wordcount) {
    wordcount_ = wordcount;
    return Read(cursor, remaining);
  }
  using T = ZnSMBCTreeConnectX_RespWords;
  using Layout = ZnSMBCFields<
      ZnF<&T::cc_>,
      ZnSMBCWhen<&T::HasSupport,
                 ZnSMBCFields<ZnBitWord<2, ZnBit<&T::support_search_bits_, 1>, ZnBitPad<7>, ZnBitPad<8>>>>>;
};

// TREE_CONNECT_ANDX reply byte area: the service (8-bit) and the share's
// native file system.
class ZnSMBCTreeConnectX_RespData : public ZnSMBCRecord<ZnSMBCTreeConnectX_RespData> {
  // Two string kinds in one block: the service stays 8-bit even when the file system name is
  // UTF-16LE.
  ZNSMBC_MEMBER(ZnSMBCAnsiString, service)
  ZNSMBC_MEMBER(ZnSMBCWireString, nativefs)
  uint32_t codeset_ = kUTF16LE;

 public:
  // Only nativefs_ receives the codeset; service_ has none to take.
  explicit ZnSMBCTreeConnectX_RespData(uint32_t codeset) : nativefs_(codeset), codeset_(codeset) {}
  // Reading with a codeset rebuilds the record first, so the service is cleared along with the
  // file system name.
  ZNSMBC_CODESET_READERS(ZnSMBCTreeConnectX_RespData)
  uint32_t Codeset() const { return codeset_; }
  using T = ZnSMBCTreeConnectX_RespData;
  using Layout = ZnSMBCFields<ZnStringField<&T::service_>, ZnF<&T::nativefs_>>;
};
