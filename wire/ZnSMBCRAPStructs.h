#pragma once
// The structures that a LAN Manager remote-administration (RAP) reply carries
// in its data block (a share, the time of day, a server, a user, a print
// queue, a print job), each read and packed at the information level it
// keeps, and the field descriptors and list reader the RAP records share.
//
// String pointers (fields ending in _offset) are kept as they came off the
// wire; resolving them against the reply's converter is the caller's work.

#include <cstdint>
#include <cstring>

#include "foundation/ZnDList.h"
#include "wire/ZnSMBCRecord.h"

// No level given yet: such a record reads as invalid and packs to nothing.
inline constexpr uint32_t kZnRAPNoLevel = 0xFFFFFFFF;

// A fixed-width byte field held as a ZnPacket (a name with its NUL padding):
// read through ZnPacket::Read, which moves nothing when fewer bytes remain;
// packed to exactly its width, cut or padded with zeros, so that the fields
// behind it stay in place whatever a caller put in.
template <auto M, uint32_t N>
struct ZnRAPFixedBlock : ZnMemberField<M> {
  template <class R>
  static uint32_t Size(R&, uint32_t) {
    return N;
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    const ZnByteBuffer& bytes = (r.*M).data;
    const uint32_t n = bytes.Length() < N ? bytes.Length() : N;
    if (n != 0) std::memcpy(cursor, bytes.Data(), n);
    cursor += N;  // the image is zero-filled
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    return (r.*M).Read(cursor, remaining, N) != 0;
  }
};

// A 16-bit word of fixed value with no field: written by Pack, compared by
// Read (the user entry's units per week).
template <uint16_t V>
using ZnRAPConstWord = ZnConstWord<V, 2>;

// A terminated string written with a fixed offset argument rather than its
// real place (RAP parameter blocks put no pad byte before their strings).
template <auto M, uint32_t Offset>
struct ZnRAPStringAt : ZnMemberField<M> {
  template <class R>
  static uint32_t Size(R& r, uint32_t) {
    return (r.*M).HowBig(Offset);
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    (r.*M).Write(cursor, Offset);
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    return (r.*M).Read(cursor, remaining, (r.*M).Encoding(), Offset, -1);
  }
};

// The layout for one value of a key (a level or a function number).
template <class L, uint32_t... Keys>
struct ZnRAPCase {
  using Layout = L;
  static constexpr bool Matches(uint32_t key) { return ((key == Keys) || ...); }
};

// A record whose layout depends on a key member: the first case that matches
// the key's value lays it out; with none, Default does (void: the image is
// empty and Read fails at once). Equality compares every field (All).
template <auto Key, class All, class Default, class... Cases>
struct ZnRAPSwitch {
  static constexpr bool kPlain = All::kPlain;

  template <class R, class F>
  static bool Visit(const R& r, F f) {
    const uint32_t key = static_cast<uint32_t>(r.*Key);
    bool found = false;
    ((!found && Cases::Matches(key) ? (found = true, f(static_cast<typename Cases::Layout*>(nullptr))) : void()), ...);
    if constexpr (!std::is_void_v<Default>) {
      if (!found) {
        found = true;
        f(static_cast<Default*>(nullptr));
      }
    }
    return found;
  }

  template <class R>
  static uint32_t Size(R& r) {
    uint32_t size = 0;
    Visit(r, [&](auto* l) { size = std::remove_pointer_t<decltype(l)>::Size(r); });
    return size;
  }
  template <class R>
  static void Write(R& r, unsigned char* start) {
    Visit(r, [&](auto* l) { std::remove_pointer_t<decltype(l)>::Write(r, start); });
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining) {
    bool ok = false;
    Visit(r, [&](auto* l) { ok = std::remove_pointer_t<decltype(l)>::Read(r, cursor, remaining); });
    return ok;
  }
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return All::Equal(a, b);
  }
};

// Reads n entries into a list that holds h: with n >= h the held entries are
// read over in place first; with n < h the list is emptied first; the rest
// are read one at a time into a scratch entry and appended while they read,
// so the list grows only by entries actually present. The list's valid mark
// ends set when every entry read.
template <class T, class ReadOne>
bool ZnRAPReadList(ZnStructList<T>& list, uint32_t n, ReadOne read) {
  uint32_t left = n;
  if (n < list.Length()) {
    list.Flush();
  } else {
    ZnDListIterator<T> it(list);
    while (it++) {
      if (!read(*it.Current())) {
        list.SetValid(false);
        return false;
      }
      --left;
    }
  }
  for (; left != 0; --left) {
    T entry;
    if (!read(entry)) {
      list.SetValid(false);
      return false;
    }
    list.Insert(entry);
  }
  list.SetValid(true);
  return true;
}

// The constructors and reads of a record that keeps a level: the level is
// given by a constructor or by Read. The form with a cursor and no level
// reads nothing and is left invalid.
#define ZNSMBC_RAP_LEVEL_RECORD(Name)                                                         \
 public:                                                                                      \
  Name() = default;                                                                           \
  explicit Name(uint32_t level) : level_(level) {}                                            \
  Name(const ZnSMBCPacket& block, uint32_t level) : level_(level) { this->ReadBlock(block); } \
  Name(const unsigned char*& cursor, uint32_t& remaining, uint32_t level) : level_(level) {   \
    this->Read(cursor, remaining);                                                            \
  }                                                                                           \
  Name(const unsigned char*&, uint32_t&) { this->IsValid(false); }                            \
  using ZnSMBCRecord<Name>::Read;                                                             \
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t level) {          \
    level_ = level;                                                                           \
    return this->Read(cursor, remaining);                                                     \
  }                                                                                           \
                                                                                              \
 private:                                                                                     \
  [[maybe_unused]] uint32_t level_ = kZnRAPNoLevel;                                           \
                                                                                              \
 public:

// A share-list entry, level 1 ("B13BWz"): 20 bytes.
class ZnSMBCLanman_SHAREINFO : public ZnSMBCRecord<ZnSMBCLanman_SHAREINFO> {
  ZNSMBC_MEMBER(ZnPacket, name)
  ZNSMBC_SCALAR(uint16_t, service)
  ZNSMBC_SCALAR(uint32_t, comment_offset)
  ZNSMBC_RAP_LEVEL_RECORD(ZnSMBCLanman_SHAREINFO)

  using S = ZnSMBCLanman_SHAREINFO;
  using Level1 =
      ZnSMBCFields<ZnRAPFixedBlock<&S::name_, 13>, ZnReserved<1>, ZnF<&S::service_>, ZnF<&S::comment_offset_>>;
  using Layout = ZnRAPSwitch<&S::level_, Level1, void, ZnRAPCase<Level1, 1>>;
};

// The server's time of day ("DDBBBBWWBBWB"), 21 bytes at any level.
class ZnSMBCLanman_TOD : public ZnSMBCRecord<ZnSMBCLanman_TOD> {
  ZNSMBC_SCALAR(uint32_t, epocseconds)
  ZNSMBC_SCALAR(uint32_t, microseconds)
  ZNSMBC_SCALAR(uint8_t, hour)
  ZNSMBC_SCALAR(uint8_t, minutes)
  ZNSMBC_SCALAR(uint8_t, shortseconds)
  ZNSMBC_SCALAR(uint8_t, hundredths)
  ZNSMBC_SCALAR(uint16_t, timezone)
  ZNSMBC_SCALAR(uint16_t, timer_interval)
  ZNSMBC_SCALAR(uint8_t, day)
  ZNSMBC_SCALAR(uint8_t, month)
  ZNSMBC_SCALAR(uint16_t, year)
  ZNSMBC_SCALAR(uint8_t, weekday)
  ZNSMBC_RAP_LEVEL_RECORD(ZnSMBCLanman_TOD)

  using T = ZnSMBCLanman_TOD;
  using Layout =
      ZnSMBCFields<ZnF<&T::epocseconds_>, ZnF<&T::microseconds_>, ZnF<&T::hour_>, ZnF<&T::minutes_>,
                   ZnF<&T::shortseconds_>, ZnF<&T::hundredths_>, ZnF<&T::timezone_>, ZnF<&T::timer_interval_>,
                   ZnF<&T::day_>, ZnF<&T::month_>, ZnF<&T::year_>, ZnF<&T::weekday_>>;
};

// A server-list entry at level 0 (the name), 1 ("B16BBDz"), 100
// ("B16BBDDz", with the address) or 10.
class ZnSMBCLanman_SERVERINFO : public ZnSMBCRecord<ZnSMBCLanman_SERVERINFO> {
  ZNSMBC_MEMBER(ZnPacket, name)
  ZNSMBC_SCALAR(uint8_t, version_major)
  ZNSMBC_SCALAR(uint8_t, version_minor)
  ZNSMBC_SCALAR(uint32_t, service)
  ZNSMBC_SCALAR(uint32_t, comment_offset)
  ZNSMBC_SCALAR(uint32_t, something1_offset)
  ZNSMBC_SCALAR(uint32_t, domain_offset)
  ZNSMBC_SCALAR(uint32_t, workgroup_offset)
  ZNSMBC_SCALAR(uint8_t, vermajor)
  ZNSMBC_SCALAR(uint8_t, verminor)
  ZNSMBC_SCALAR(uint32_t, something2_offset)
  ZNSMBC_SCALAR(uint32_t, netbios_name_offset)
  ZNSMBC_SCALAR(uint32_t, ipv4_address)
  ZNSMBC_RAP_LEVEL_RECORD(ZnSMBCLanman_SERVERINFO)

  using S = ZnSMBCLanman_SERVERINFO;
  using Name16 = ZnRAPFixedBlock<&S::name_, 16>;
  using Level0 = ZnSMBCFields<Name16>;
  using Level1 = ZnSMBCFields<Name16, ZnF<&S::version_major_>, ZnF<&S::version_minor_>, ZnF<&S::service_>,
                              ZnF<&S::comment_offset_>>;
  using Level100 = ZnSMBCFields<Name16, ZnF<&S::version_major_>, ZnF<&S::version_minor_>, ZnF<&S::service_>,
                                ZnF<&S::ipv4_address_>, ZnF<&S::comment_offset_>>;
  using Level10 =
      ZnSMBCFields<ZnF<&S::something1_offset_>, ZnF<&S::domain_offset_>, ZnF<&S::workgroup_offset_>, ZnF<&S::vermajor_>,
                   ZnF<&S::verminor_>, ZnF<&S::something2_offset_>, ZnF<&S::netbios_name_offset_>>;
  using All = ZnSMBCFields<Name16, ZnF<&S::version_major_>, ZnF<&S::version_minor_>, ZnF<&S::service_>,
                           ZnF<&S::comment_offset_>, ZnF<&S::something1_offset_>, ZnF<&S::domain_offset_>,
                           ZnF<&S::workgroup_offset_>, ZnF<&S::vermajor_>, ZnF<&S::verminor_>,
                           ZnF<&S::something2_offset_>, ZnF<&S::netbios_name_offset_>, ZnF<&S::ipv4_address_>>;
  using Layout = ZnRAPSwitch<&S::level_, All, void, ZnRAPCase<Level0, 0>, ZnRAPCase<Level1, 1>,
                             ZnRAPCase<Level100, 100>, ZnRAPCase<Level10, 10>>;
};

// A user's account information, level 11: 86 bytes; the units-per-week word
// must be 168.
class ZnSMBCLanman_USERINFO : public ZnSMBCRecord<ZnSMBCLanman_USERINFO> {
  ZNSMBC_MEMBER(ZnPacket, name)
  ZNSMBC_SCALAR(uint32_t, comment_offset)
  ZNSMBC_SCALAR(uint32_t, usr_comment_offset)
  ZNSMBC_SCALAR(uint32_t, unknown_offset)
  ZNSMBC_SCALAR(uint16_t, priv)
  ZNSMBC_SCALAR(uint32_t, operatorpriv)
  ZNSMBC_SCALAR(uint32_t, password_age)
  ZNSMBC_SCALAR(uint32_t, homedir_offset)
  ZNSMBC_SCALAR(uint32_t, parms_offset)
  ZNSMBC_SCALAR(uint32_t, last_logon)
  ZNSMBC_SCALAR(uint32_t, last_logoff)
  ZNSMBC_SCALAR(uint16_t, bad_pw_count)
  ZNSMBC_SCALAR(uint16_t, num_logons)
  ZNSMBC_SCALAR(uint32_t, logon_server_offset)
  ZNSMBC_SCALAR(uint16_t, country)
  ZNSMBC_SCALAR(uint32_t, workstations_offset)
  ZNSMBC_SCALAR(uint32_t, quota)
  ZNSMBC_SCALAR(uint32_t, logon_hours_offset)
  ZNSMBC_SCALAR(uint16_t, code_page)
  ZNSMBC_RAP_LEVEL_RECORD(ZnSMBCLanman_USERINFO)

  static constexpr uint16_t kUnitsPerWeek = 168;
  using U = ZnSMBCLanman_USERINFO;
  using Level11 =
      ZnSMBCFields<ZnRAPFixedBlock<&U::name_, 21>, ZnReserved<1>, ZnF<&U::comment_offset_>,
                   ZnF<&U::usr_comment_offset_>, ZnF<&U::unknown_offset_>, ZnF<&U::priv_>, ZnF<&U::operatorpriv_>,
                   ZnF<&U::password_age_>, ZnF<&U::homedir_offset_>, ZnF<&U::parms_offset_>, ZnF<&U::last_logon_>,
                   ZnF<&U::last_logoff_>, ZnF<&U::bad_pw_count_>, ZnF<&U::num_logons_>, ZnF<&U::logon_server_offset_>,
                   ZnF<&U::country_>, ZnF<&U::workstations_offset_>, ZnF<&U::quota_>, ZnRAPConstWord<kUnitsPerWeek>,
                   ZnF<&U::logon_hours_offset_>, ZnF<&U::code_page_>>;
  using Layout = ZnRAPSwitch<&U::level_, Level11, void, ZnRAPCase<Level11, 11>>;
};

// A print queue, level 2 ("B13BWWWzzzzzWN"): 44 bytes; `jobs` job entries
// follow it in the data block.
class ZnSMBCLanman_PRQINFO : public ZnSMBCRecord<ZnSMBCLanman_PRQINFO> {
  ZNSMBC_MEMBER(ZnPacket, name)
  ZNSMBC_SCALAR(uint16_t, priority)
  ZNSMBC_SCALAR(uint16_t, start_time)
  ZNSMBC_SCALAR(uint16_t, until_time)
  ZNSMBC_SCALAR(uint32_t, seperator_file_offset)
  ZNSMBC_SCALAR(uint32_t, print_processor_offset)
  ZNSMBC_SCALAR(uint32_t, destination_offset)
  ZNSMBC_SCALAR(uint32_t, params_offset)
  ZNSMBC_SCALAR(uint32_t, comment_offset)
  ZNSMBC_SCALAR(uint16_t, status)
  ZNSMBC_SCALAR(uint16_t, jobs)
  ZNSMBC_RAP_LEVEL_RECORD(ZnSMBCLanman_PRQINFO)

  using Q = ZnSMBCLanman_PRQINFO;
  using Level2 = ZnSMBCFields<ZnRAPFixedBlock<&Q::name_, 13>, ZnReserved<1>, ZnF<&Q::priority_>, ZnF<&Q::start_time_>,
                              ZnF<&Q::until_time_>, ZnF<&Q::seperator_file_offset_>, ZnF<&Q::print_processor_offset_>,
                              ZnF<&Q::destination_offset_>, ZnF<&Q::params_offset_>, ZnF<&Q::comment_offset_>,
                              ZnF<&Q::status_>, ZnF<&Q::jobs_>>;
  using Layout = ZnRAPSwitch<&Q::level_, Level2, void, ZnRAPCase<Level2, 2>>;
};

// A print job, level 2 ("WB21BB16B10zWWzDDz"): 74 bytes.
class ZnSMBCLanman_PRJINFO : public ZnSMBCRecord<ZnSMBCLanman_PRJINFO> {
  ZNSMBC_SCALAR(uint16_t, jobid)
  ZNSMBC_MEMBER(ZnPacket, user_name)
  ZNSMBC_MEMBER(ZnPacket, notify_name)
  ZNSMBC_MEMBER(ZnPacket, data_type)
  ZNSMBC_SCALAR(uint32_t, params_offset)
  ZNSMBC_SCALAR(uint16_t, position)
  ZNSMBC_SCALAR(uint16_t, status)
  ZNSMBC_SCALAR(uint32_t, status_offset)
  ZNSMBC_SCALAR(uint32_t, time_submitted)
  ZNSMBC_SCALAR(uint32_t, size)
  ZNSMBC_SCALAR(uint32_t, comment_offset)
  ZNSMBC_RAP_LEVEL_RECORD(ZnSMBCLanman_PRJINFO)

  using J = ZnSMBCLanman_PRJINFO;
  using Level2 = ZnSMBCFields<ZnF<&J::jobid_>, ZnRAPFixedBlock<&J::user_name_, 21>, ZnReserved<1>,
                              ZnRAPFixedBlock<&J::notify_name_, 16>, ZnRAPFixedBlock<&J::data_type_, 10>,
                              ZnF<&J::params_offset_>, ZnF<&J::position_>, ZnF<&J::status_>, ZnF<&J::status_offset_>,
                              ZnF<&J::time_submitted_>, ZnF<&J::size_>, ZnF<&J::comment_offset_>>;
  using Layout = ZnRAPSwitch<&J::level_, Level2, void, ZnRAPCase<Level2, 2>>;
};

extern template class ZnSMBCRecord<ZnSMBCLanman_SHAREINFO>;
extern template class ZnSMBCRecord<ZnSMBCLanman_TOD>;
extern template class ZnSMBCRecord<ZnSMBCLanman_SERVERINFO>;
extern template class ZnSMBCRecord<ZnSMBCLanman_USERINFO>;
extern template class ZnSMBCRecord<ZnSMBCLanman_PRQINFO>;
extern template class ZnSMBCRecord<ZnSMBCLanman_PRJINFO>;
