/*
 * Turns field values into the byte images of RAP replies. A data record's constructor matches the
 * client's level and descriptor against the record's table of forms and keeps the result as its
 * key; when the record is packed, the layout switch uses that key to choose the list of fields.
 * Pointer fields note their offsets during packing, so a handler sets the values first, then asks
 * for the pointer positions, appends the image and lets the strings be filled in. The parameter
 * block works the same way but is keyed by the function number, and an unlisted number still gets
 * status and converter.
 */
#pragma once
// The records of a LAN Manager remote-administration (RAP) reply: the
// parameter block, and the fixed-size records of the data block, each laid
// out by the data descriptor and level the client asked for. A record packs
// only for a pair it knows and to nothing otherwise; its string pointers pack
// as zeros and report where they are, for FillInOffsets to fill.

#include <array>
#include <cstdint>

#include "foundation/ZnCString.h"
#include "foundation/ZnStructPaddedString.h"
#include "wire/ZnSMBCRAPStructs.h"
#include "wire/ZnSMBCRecord.h"

// No pointer of that kind in the packed layout.
inline constexpr uint32_t kZnRAPNoPointer = 0xFFFFFFFF;

// One layout a record knows: the level, and the data descriptor it needs
// (null: the level alone decides).
struct ZnRAPForm {
  // Also the number of the matching case in the record's layout, so a new form needs a case with
  // the same number.
  uint32_t level;
  // Compared as a whole text: a descriptor that asks for only some of the fields does not match.
  const char* descriptor;
};

// The level of the first form that the pair matches, or kZnRAPNoLevel.
template <size_t N>
uint32_t ZnRAPSelect(const ZnRAPForm (&forms)[N], uint32_t level, const ZnCString& descriptor) {
  // A level with the wrong descriptor does not end the search, so one level could be listed with
  // several descriptors. For a queue at level 2 with "B13", the first and third forms fail on the
  // level and the second on the descriptor, and no form is found.
  for (const ZnRAPForm& form : forms) {
    if (form.level != level) continue;
    if (form.descriptor == nullptr || descriptor == ZnCString(form.descriptor)) return level;
  }
  // The layouts have no case for this value, so the record packs to nothing and HowBig gives 0,
  // which handlers test.
  return kZnRAPNoLevel;
}

// A 4-byte string pointer: packed as zero, its offset in the image noted
// as the record's pointer I; read and compared as nothing.
template <uint32_t I>
struct ZnRAPPointer : ZnFixedWidth<4> {
  // The record must offer SetPointer, so this field fits only records based on ZnRAPDataRecord.
  // The offset counts from the start of the record, not of the data block; Point takes the
  // record's base separately.
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t offset) {
    r.SetPointer(I, offset);
    // The bytes are stepped over, not written, so the packed zero relies on the image being zeroed
    // beforehand.
    cursor += 4;
  }
  template <class R>
  static bool Read(R&, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    // Keeps the cursor in step for the fields that follow. At least 4 bytes must remain on entry,
    // since the unsigned count would otherwise wrap.
    cursor += 4;
    remaining -= 4;
    return true;
  }
  template <class R>
  static bool Equal(const R&, const R&) {
    // Two records that differ only in their string positions therefore count as equal.
    return true;
  }
};

// A fixed-width 8-bit text: N bytes, zero-padded; with a terminator at most
// N-1 characters.
template <uint32_t N>
using ZnRAPText = ZnStructPaddedString<terminator::none, N, 0>;
// For names that must stay terminated: with 16 bytes it keeps at most 15 characters, where
// ZnRAPText<16> may use all 16.
template <uint32_t N>
using ZnRAPTermText = ZnStructPaddedString<terminator::zero, N, 0>;
// Lists a text member among the fields of a layout, as ZnF does for a scalar.
template <auto M>
using ZnRAPTextField = ZnRestBlockField<M>;

// The base of the data-block records: the selected form (a level, or
// kZnRAPNoLevel when the pair is unknown) and the NP pointer positions of
// the last Pack.
template <class Derived, uint32_t NP>
class ZnRAPDataRecord : public ZnSMBCRecord<Derived> {
 public:
  void Pack() override {
    // Must come before the base Pack, whose pointer fields call SetPointer; the other way round
    // would wipe the new positions. It also drops positions left from an earlier pack.
    pointers_.fill(kZnRAPNoPointer);
    ZnSMBCRecord<Derived>::Pack();
  }
  // Where pointer i sits in the packed image, packing first when needed.
  uint32_t PointerAt(uint32_t i) {
    // Called for its side effect, the packing; the size itself is not used.
    this->HowBig();
    // A pointer that the chosen layout lacks gives the same answer as an index out of range, so a
    // handler can offer strings for every level and have Point skip those without a place.
    return i < NP ? pointers_[i] : kZnRAPNoPointer;
  }
  // Called back by ZnRAPPointer::Write while the record is being packed; handlers only read
  // positions.
  void SetPointer(uint32_t i, uint32_t offset) {
    if (i < NP) pointers_[i] = offset;
  }
  // The layout key: set by the constructor from the descriptor and level.
  uint32_t form_;

 protected:
  // Filled with the no-pointer mark because 0 is a real offset: the queue pointer at level 3 sits
  // there.
  explicit ZnRAPDataRecord(uint32_t form) : form_(form) { pointers_.fill(kZnRAPNoPointer); }

 private:
  // A record without pointers still gets one slot, but the tests against NP keep it from being
  // read or set.
  std::array<uint32_t, NP == 0 ? 1 : NP> pointers_{};
};

// Shorthand for the ZnRAPSwitch of a record over its form.
template <class R, class All, class... Cases>
using ZnRAPLayout = ZnRAPSwitch<&R::form_, All, void, Cases...>;

// The reply parameter block: status, converter and the counts of the
// function given to the constructor.
class ZnLANMANIPCParamReturn : public ZnSMBCRecord<ZnLANMANIPCParamReturn> {
  // The key of the layout switch, as form_ is for the data records. It is not sent itself.
  uint32_t function_;
  // A handler may set a count that its function's layout lacks; it is then simply not packed. For
  // function 132 the block is status, converter and logon_total, 6 bytes.
  ZNSMBC_SCALAR(uint16_t, status)
  ZNSMBC_SCALAR(uint16_t, converter)
  ZNSMBC_SCALAR(uint16_t, share_enum_returned)
  ZNSMBC_SCALAR(uint16_t, share_enum_available)
  ZNSMBC_SCALAR(uint16_t, share_info_total)
  ZNSMBC_SCALAR(uint16_t, wksta_info_total)
  ZNSMBC_SCALAR(uint16_t, server_info_total)
  ZNSMBC_SCALAR(uint16_t, user_info_total)
  ZNSMBC_SCALAR(uint16_t, queue_enum_returned)
  ZNSMBC_SCALAR(uint16_t, queue_enum_available)
  ZNSMBC_SCALAR(uint16_t, queue_info_total)
  ZNSMBC_SCALAR(uint16_t, server_enum_returned)
  ZNSMBC_SCALAR(uint16_t, server_enum_available)
  ZNSMBC_SCALAR(uint16_t, logon_total)
  ZNSMBC_SCALAR(uint16_t, logoff_total)

 public:
  // An unlisted number is no error: the block is then the 4 bytes of status and converter.
  // Function 0 adds two counts and comes to 8.
  explicit ZnLANMANIPCParamReturn(uint32_t function) : function_(function) {}
  uint32_t Function() const { return function_; }

  using P = ZnLANMANIPCParamReturn;
  // Puts the two common words in front of a function's own counts, so status stays at offset 0 and
  // converter at 2 whatever follows.
  template <class... F>
  using Head = ZnSMBCFields<ZnF<&P::status_>, ZnF<&P::converter_>, F...>;
  using Plain = Head<>;
  using All = Head<ZnF<&P::share_enum_returned_>, ZnF<&P::share_enum_available_>, ZnF<&P::share_info_total_>,
                   ZnF<&P::wksta_info_total_>, ZnF<&P::server_info_total_>, ZnF<&P::user_info_total_>,
                   ZnF<&P::queue_enum_returned_>, ZnF<&P::queue_enum_available_>, ZnF<&P::queue_info_total_>,
                   ZnF<&P::server_enum_returned_>, ZnF<&P::server_enum_available_>, ZnF<&P::logon_total_>,
                   ZnF<&P::logoff_total_>>;
  using Layout =
      ZnRAPSwitch<&P::function_, All, Plain,
                  ZnRAPCase<Head<ZnF<&P::share_enum_returned_>, ZnF<&P::share_enum_available_>>, 0>,
                  ZnRAPCase<Head<ZnF<&P::share_info_total_>>, 1>, ZnRAPCase<Head<ZnF<&P::server_info_total_>>, 13>,
                  ZnRAPCase<Head<ZnF<&P::user_info_total_>>, 56>, ZnRAPCase<Head<ZnF<&P::wksta_info_total_>>, 63>,
                  ZnRAPCase<Head<ZnF<&P::queue_enum_returned_>, ZnF<&P::queue_enum_available_>>, 69>,
                  ZnRAPCase<Head<ZnF<&P::queue_info_total_>>, 70>,
                  ZnRAPCase<Head<ZnF<&P::server_enum_returned_>, ZnF<&P::server_enum_available_>>, 104>,
                  ZnRAPCase<Head<ZnF<&P::logon_total_>>, 132>, ZnRAPCase<Head<ZnF<&P::logoff_total_>>, 133>>;
};

// NetRemoteTOD: the time of day ("DDBBBBWWBBWB"), 21 bytes.
class ZnLANMANIPCNetRemoteTOD : public ZnRAPDataRecord<ZnLANMANIPCNetRemoteTOD, 0> {
  // The fields follow the descriptor letter by letter, D being 4 bytes, W 2 and B 1, with no
  // padding: 8 + 4 + 4 + 2 + 2 + 1 makes 21. The year is at offset 18.
  ZNSMBC_SCALAR(uint32_t, time)
  ZNSMBC_SCALAR(uint32_t, msecs)
  ZNSMBC_SCALAR(uint8_t, hours)
  ZNSMBC_SCALAR(uint8_t, mins)
  ZNSMBC_SCALAR(uint8_t, secs)
  ZNSMBC_SCALAR(uint8_t, hunds)
  ZNSMBC_SCALAR(uint16_t, timezone)
  ZNSMBC_SCALAR(uint16_t, tinterval)
  ZNSMBC_SCALAR(uint8_t, day)
  ZNSMBC_SCALAR(uint8_t, month)
  ZNSMBC_SCALAR(uint16_t, year)
  ZNSMBC_SCALAR(uint8_t, weekday)

 public:
  static constexpr ZnRAPForm kForms[] = {{0, "DDBBBBWWBBWB"}};
  // This function has no level, so the constructor supplies the 0 that the form and the layout
  // case share.
  explicit ZnLANMANIPCNetRemoteTOD(const ZnCString& descriptor) : ZnRAPDataRecord(ZnRAPSelect(kForms, 0, descriptor)) {}

  using T = ZnLANMANIPCNetRemoteTOD;
  using Fields = ZnSMBCFields<ZnF<&T::time_>, ZnF<&T::msecs_>, ZnF<&T::hours_>, ZnF<&T::mins_>, ZnF<&T::secs_>,
                              ZnF<&T::hunds_>, ZnF<&T::timezone_>, ZnF<&T::tinterval_>, ZnF<&T::day_>, ZnF<&T::month_>,
                              ZnF<&T::year_>, ZnF<&T::weekday_>>;
  using Layout = ZnRAPLayout<T, Fields, ZnRAPCase<Fields, 0>>;
};

// NetWkstaGetInfo level 10 ("zzzBBzz"), 22 bytes.
class ZnLANMANIPCNetWkstaGetInfo : public ZnRAPDataRecord<ZnLANMANIPCNetWkstaGetInfo, 5> {
  // Only the version bytes are values of the record. The five texts reach the reply as strings
  // noted for the pointers.
  ZNSMBC_SCALAR(uint8_t, major)
  ZNSMBC_SCALAR(uint8_t, minor)

 public:
  // These are indexes for PointerAt, not offsets: the first three lie at 0, 4 and 8, and the two
  // version bytes then put logon_domain at 14 and other_domains at 18.
  enum Pointer : uint32_t { computer, user, langroup, logon_domain, other_domains };
  // The 0 is only a key for the layout case. The constructor takes no level, so the level the
  // client asked for is not tested here.
  static constexpr ZnRAPForm kForms[] = {{0, "zzzBBzz"}};
  explicit ZnLANMANIPCNetWkstaGetInfo(const ZnCString& descriptor)
      : ZnRAPDataRecord(ZnRAPSelect(kForms, 0, descriptor)) {}

  using W = ZnLANMANIPCNetWkstaGetInfo;
  using Fields = ZnSMBCFields<ZnRAPPointer<computer>, ZnRAPPointer<user>, ZnRAPPointer<langroup>, ZnF<&W::major_>,
                              ZnF<&W::minor_>, ZnRAPPointer<logon_domain>, ZnRAPPointer<other_domains>>;
  using Layout = ZnRAPLayout<W, Fields, ZnRAPCase<Fields, 0>>;
};

// A share, for NetShareEnum and NetShareGetInfo: level 0 (13 bytes),
// 1 ("B13BWz", 20), 2 (40) or 91 (68).
class ZnLANMANIPCNetShareEnum : public ZnRAPDataRecord<ZnLANMANIPCNetShareEnum, 2> {
  // The pad byte after the 13 name bytes puts type at the even offset 14. Levels 2 and 91 repeat
  // the 20 bytes of level 1 and add fields behind them.
  ZNSMBC_MEMBER(ZnRAPText<13>, servicename)
  ZNSMBC_SCALAR(uint8_t, pad)
  ZNSMBC_SCALAR(uint16_t, type)
  ZNSMBC_SCALAR(uint16_t, permissions)
  ZNSMBC_SCALAR(uint16_t, max_uses)
  ZNSMBC_SCALAR(uint16_t, current_uses)
  ZNSMBC_MEMBER(ZnRAPText<10>, password1)
  ZNSMBC_MEMBER(ZnRAPText<10>, password2)

 public:
  // The remark is at offset 16 in levels 1, 2 and 91, the path at 26 in levels 2 and 91. Level 0
  // has neither.
  enum Pointer : uint32_t { remark, path };
  // Only level 1 insists on its descriptor; the others accept whatever the client sent.
  static constexpr ZnRAPForm kForms[] = {{0, nullptr}, {1, "B13BWz"}, {2, nullptr}, {91, nullptr}};
  ZnLANMANIPCNetShareEnum(const ZnCString& descriptor, uint32_t level)
      : ZnRAPDataRecord(ZnRAPSelect(kForms, level, descriptor)) {}

  using S = ZnLANMANIPCNetShareEnum;
  using Name = ZnRAPTextField<&S::servicename_>;
  using Level0 = ZnSMBCFields<Name>;
  using Level1 = ZnSMBCFields<Name, ZnF<&S::pad_>, ZnF<&S::type_>, ZnRAPPointer<remark>>;
  using Level2 =
      ZnSMBCFields<Name, ZnF<&S::pad_>, ZnF<&S::type_>, ZnRAPPointer<remark>, ZnF<&S::permissions_>, ZnF<&S::max_uses_>,
                   ZnF<&S::current_uses_>, ZnRAPPointer<path>, ZnRAPTextField<&S::password1_>>;
  using Level91 = ZnSMBCFields<Name, ZnF<&S::pad_>, ZnF<&S::type_>, ZnRAPPointer<remark>, ZnF<&S::permissions_>,
                               ZnF<&S::max_uses_>, ZnF<&S::current_uses_>, ZnRAPPointer<path>,
                               ZnRAPTextField<&S::password1_>, ZnRAPTextField<&S::password2_>, ZnReserved<18>>;
  using Layout =
      ZnRAPLayout<S, Level91, ZnRAPCase<Level0, 0>, ZnRAPCase<Level1, 1>, ZnRAPCase<Level2, 2>, ZnRAPCase<Level91, 91>>;
};

// NetServerGetInfo: level 1 ("B16BBDz", 26 bytes) or 10 ("zzzBBzz", 22).
class ZnLANMANIPCNetServerGetInfo : public ZnRAPDataRecord<ZnLANMANIPCNetServerGetInfo, 6> {
  // The name and the type are packed at level 1 only. Level 10 carries the version bytes between
  // its pointers and takes its texts as strings.
  ZNSMBC_MEMBER(ZnRAPText<16>, netbios_name)
  ZNSMBC_SCALAR(uint8_t, major)
  ZNSMBC_SCALAR(uint8_t, minor)
  ZNSMBC_SCALAR(uint32_t, type)

 public:
  // Level 10's pointers at offsets 0, 4, 8, 14 and 18, and level 1's comment.
  enum Pointer : uint32_t { p0, p4, p8, p14, p18, comment };
  // Both parts must match: level 10 with the descriptor of level 1 selects nothing.
  static constexpr ZnRAPForm kForms[] = {{1, "B16BBDz"}, {10, "zzzBBzz"}};
  ZnLANMANIPCNetServerGetInfo(const ZnCString& descriptor, uint32_t level)
      : ZnRAPDataRecord(ZnRAPSelect(kForms, level, descriptor)) {}

  using S = ZnLANMANIPCNetServerGetInfo;
  using Level1 = ZnSMBCFields<ZnRAPTextField<&S::netbios_name_>, ZnF<&S::major_>, ZnF<&S::minor_>, ZnF<&S::type_>,
                              ZnRAPPointer<comment>>;
  using Level10 = ZnSMBCFields<ZnRAPPointer<p0>, ZnRAPPointer<p4>, ZnRAPPointer<p8>, ZnF<&S::major_>, ZnF<&S::minor_>,
                               ZnRAPPointer<p14>, ZnRAPPointer<p18>>;
  using Layout = ZnRAPLayout<S, Level1, ZnRAPCase<Level1, 1>, ZnRAPCase<Level10, 10>>;
};

// One server-list entry: level 0 ("B16"), 1 ("B16BBDz") or 100
// ("B16BBDDz", with the address).
class ZnLANMANIPCNetServerEnum : public ZnRAPDataRecord<ZnLANMANIPCNetServerEnum, 1> {
  // Terminated, unlike the name in ZnLANMANIPCNetServerGetInfo, so a name of 16 characters does
  // not fit whole.
  ZNSMBC_MEMBER(ZnRAPTermText<16>, name)
  ZNSMBC_SCALAR(uint8_t, major)
  ZNSMBC_SCALAR(uint8_t, minor)
  ZNSMBC_SCALAR(uint32_t, type)
  // First octet in the top byte; sent little-endian.
  ZNSMBC_SCALAR(uint32_t, address)

 public:
  // At offset 22 in level 1. Level 100 puts the address in front of it, which moves it to 26;
  // level 0 has no comment.
  enum Pointer : uint32_t { comment };
  static constexpr ZnRAPForm kForms[] = {{0, "B16"}, {1, "B16BBDz"}, {100, "B16BBDDz"}};
  ZnLANMANIPCNetServerEnum(const ZnCString& descriptor, uint32_t level)
      : ZnRAPDataRecord(ZnRAPSelect(kForms, level, descriptor)) {}

  using S = ZnLANMANIPCNetServerEnum;
  using Name = ZnRAPTextField<&S::name_>;
  using Level0 = ZnSMBCFields<Name>;
  using Level1 = ZnSMBCFields<Name, ZnF<&S::major_>, ZnF<&S::minor_>, ZnF<&S::type_>, ZnRAPPointer<comment>>;
  using Level100 =
      ZnSMBCFields<Name, ZnF<&S::major_>, ZnF<&S::minor_>, ZnF<&S::type_>, ZnF<&S::address_>, ZnRAPPointer<comment>>;
  using Layout = ZnRAPLayout<S, Level100, ZnRAPCase<Level0, 0>, ZnRAPCase<Level1, 1>, ZnRAPCase<Level100, 100>>;
};

// A print queue: level 0 ("B13"), 2 ("B13BWWWzzzzzWN") or 3
// ("zWWWWzzzzWWzzl"), 13 or 44 bytes.
class ZnLANMANIPCPrintQueueInfo : public ZnRAPDataRecord<ZnLANMANIPCPrintQueueInfo, 10> {
  // Levels 0 and 2 carry the name inline, cut to these 13 bytes. Level 3 names the queue through a
  // pointer instead and does not pack this field.
  ZNSMBC_MEMBER(ZnRAPText<13>, queue_name)
  ZNSMBC_SCALAR(uint16_t, priority)
  ZNSMBC_SCALAR(uint16_t, start_time)
  ZNSMBC_SCALAR(uint16_t, until_time)
  ZNSMBC_SCALAR(uint16_t, status)
  ZNSMBC_SCALAR(uint16_t, job_count)

 public:
  enum Pointer : uint32_t {
    // The values are indexes that the levels share, while the offsets differ by level, so a
    // handler must ask PointerAt each time.
    queue,  // level 3 only
    // At offset 20 in level 2, behind the name, a reserved byte and three words; at 12 in level 3.
    separator_file,
    print_processor,
    // Lies between print_processor and parameters, so parameters is at 32 in level 2 but at 20 in
    // level 3.
    destinations,  // level 2 only
    parameters,
    comment,
    printers,     // level 3 only
    driver_name,  // level 3 only
    // The last 4 of the 44 bytes. It points at the packed ZnLANMANIPCPrintDriverDataInfo, which
    // travels in the string area.
    driver_data,  // level 3 only
  };
  // The descriptor counts at each of these levels. Any other pair gives size 0, which the print
  // functions answer with a not-supported status.
  static constexpr ZnRAPForm kForms[] = {{0, "B13"}, {2, "B13BWWWzzzzzWN"}, {3, "zWWWWzzzzWWzzl"}};
  ZnLANMANIPCPrintQueueInfo(const ZnCString& descriptor, uint32_t level)
      : ZnRAPDataRecord(ZnRAPSelect(kForms, level, descriptor)) {}

  using Q = ZnLANMANIPCPrintQueueInfo;
  using Name = ZnRAPTextField<&Q::queue_name_>;
  using Level0 = ZnSMBCFields<Name>;
  using Level2 = ZnSMBCFields<Name, ZnReserved<1>, ZnF<&Q::priority_>, ZnF<&Q::start_time_>, ZnF<&Q::until_time_>,
                              ZnRAPPointer<separator_file>, ZnRAPPointer<print_processor>, ZnRAPPointer<destinations>,
                              ZnRAPPointer<parameters>, ZnRAPPointer<comment>, ZnF<&Q::status_>, ZnF<&Q::job_count_>>;
  using Level3 = ZnSMBCFields<ZnRAPPointer<queue>, ZnF<&Q::priority_>, ZnF<&Q::start_time_>, ZnF<&Q::until_time_>,
                              ZnConstWord<5, 2>, ZnRAPPointer<separator_file>, ZnRAPPointer<print_processor>,
                              ZnRAPPointer<parameters>, ZnRAPPointer<comment>, ZnF<&Q::status_>, ZnF<&Q::job_count_>,
                              ZnRAPPointer<printers>, ZnRAPPointer<driver_name>, ZnRAPPointer<driver_data>>;
  using Layout = ZnRAPLayout<Q, Level2, ZnRAPCase<Level0, 0>, ZnRAPCase<Level2, 2>, ZnRAPCase<Level3, 3>>;
};

// One job of a queue, level 2 ("WB21BB16B10zWWzDDz"), 74 bytes.
class ZnLANMANIPCPrintJobInfo : public ZnRAPDataRecord<ZnLANMANIPCPrintJobInfo, 3> {
  // The odd 21 bytes of user_name are followed by a reserved byte, which puts notify_name at
  // offset 24. The first pointer comes at 50.
  ZNSMBC_SCALAR(uint16_t, job_id)
  ZNSMBC_MEMBER(ZnRAPText<21>, user_name)
  ZNSMBC_MEMBER(ZnRAPText<16>, notify_name)
  ZNSMBC_MEMBER(ZnRAPText<10>, data_type)
  ZNSMBC_SCALAR(uint16_t, position)
  ZNSMBC_SCALAR(uint16_t, status)
  ZNSMBC_SCALAR(uint32_t, time_submitted)
  ZNSMBC_SCALAR(uint32_t, size)

 public:
  // Found at offsets 50, 58 and 70 of each job record; the caller adds the record's own start in
  // the data block.
  enum Pointer : uint32_t { parameters, status_text, comment };
  // Matched against the request's auxiliary descriptor, not its data descriptor. The queue code
  // also builds an empty record just to learn from its size whether the descriptor is known.
  static constexpr ZnRAPForm kForms[] = {{2, "WB21BB16B10zWWzDDz"}};
  ZnLANMANIPCPrintJobInfo(const ZnCString& descriptor, uint32_t level)
      : ZnRAPDataRecord(ZnRAPSelect(kForms, level, descriptor)) {}

  using J = ZnLANMANIPCPrintJobInfo;
  using Level2 =
      ZnSMBCFields<ZnF<&J::job_id_>, ZnRAPTextField<&J::user_name_>, ZnReserved<1>, ZnRAPTextField<&J::notify_name_>,
                   ZnRAPTextField<&J::data_type_>, ZnRAPPointer<parameters>, ZnF<&J::position_>, ZnF<&J::status_>,
                   ZnRAPPointer<status_text>, ZnF<&J::time_submitted_>, ZnF<&J::size_>, ZnRAPPointer<comment>>;
  using Layout = ZnRAPLayout<J, Level2, ZnRAPCase<Level2, 2>>;
};

// The driver-data block of a level-3 queue: 40 bytes, its size first.
class ZnLANMANIPCPrintDriverDataInfo : public ZnRAPDataRecord<ZnLANMANIPCPrintDriverDataInfo, 0> {
  // Packed behind the size word: the version at offset 4 and the name at 8.
  ZNSMBC_SCALAR(uint32_t, version)
  ZNSMBC_MEMBER(ZnRAPText<32>, device_name)

 public:
  // Sent as the first 4 bytes of the block, so it must stay the sum of the layout: 4 + 4 + 32. A
  // changed field needs a changed size.
  static constexpr uint32_t kSize = 40;
  // The client sends no descriptor for this block, so the form is fixed and the record has a
  // layout whatever was asked.
  ZnLANMANIPCPrintDriverDataInfo() : ZnRAPDataRecord(0) {}

  using D = ZnLANMANIPCPrintDriverDataInfo;
  using Fields = ZnSMBCFields<ZnConstWord<kSize, 4>, ZnF<&D::version_>, ZnRAPTextField<&D::device_name_>>;
  using Layout = ZnRAPLayout<D, Fields, ZnRAPCase<Fields, 0>>;
};

// NetWkstaUserLogon level 1 ("WB21BWDWWDDDDDDDzzzD"), 78 bytes.
class ZnLANMANIPCWWkstaUserLogon : public ZnRAPDataRecord<ZnLANMANIPCWWkstaUserLogon, 3> {
  // The reserved byte after the 21 name bytes puts privilege at offset 24. The seven double words
  // from last_logon on take 34 to 61.
  ZNSMBC_SCALAR(uint16_t, code)
  ZNSMBC_MEMBER(ZnRAPText<21>, user_name)
  ZNSMBC_SCALAR(uint16_t, privilege)
  ZNSMBC_SCALAR(uint32_t, operator_flags)
  ZNSMBC_SCALAR(uint16_t, num_logons)
  ZNSMBC_SCALAR(uint16_t, bad_pw_count)
  ZNSMBC_SCALAR(uint32_t, last_logon)
  ZNSMBC_SCALAR(uint32_t, last_logoff)
  ZNSMBC_SCALAR(uint32_t, logoff_time)
  ZNSMBC_SCALAR(uint32_t, kickoff_time)
  ZNSMBC_SCALAR(uint32_t, password_age)
  ZNSMBC_SCALAR(uint32_t, password_can_change)
  ZNSMBC_SCALAR(uint32_t, password_must_change)
  ZNSMBC_SCALAR(uint32_t, reserved)

 public:
  // At offsets 62, 66 and 70, in front of the closing reserved double word.
  enum Pointer : uint32_t { logon_server, logon_domain, script_path };
  // Level 1 with exactly this descriptor is the only pair served; for another the logon reply
  // keeps a total of 0.
  static constexpr ZnRAPForm kForms[] = {{1, "WB21BWDWWDDDDDDDzzzD"}};
  ZnLANMANIPCWWkstaUserLogon(const ZnCString& descriptor, uint32_t level)
      : ZnRAPDataRecord(ZnRAPSelect(kForms, level, descriptor)) {}

  using L = ZnLANMANIPCWWkstaUserLogon;
  using Level1 =
      ZnSMBCFields<ZnF<&L::code_>, ZnRAPTextField<&L::user_name_>, ZnReserved<1>, ZnF<&L::privilege_>,
                   ZnF<&L::operator_flags_>, ZnF<&L::num_logons_>, ZnF<&L::bad_pw_count_>, ZnF<&L::last_logon_>,
                   ZnF<&L::last_logoff_>, ZnF<&L::logoff_time_>, ZnF<&L::kickoff_time_>, ZnF<&L::password_age_>,
                   ZnF<&L::password_can_change_>, ZnF<&L::password_must_change_>, ZnRAPPointer<logon_server>,
                   ZnRAPPointer<logon_domain>, ZnRAPPointer<script_path>, ZnF<&L::reserved_>>;
  using Layout = ZnRAPLayout<L, Level1, ZnRAPCase<Level1, 1>>;
};

// NetUserGetInfo level 11 ("B21BzzzWDDzzDDWWzWzDWb21W"), 86 bytes.
class ZnLANMANIPCNetUserGetInfo : public ZnRAPDataRecord<ZnLANMANIPCNetUserGetInfo, 7> {
  // The name and a reserved byte fill 22 bytes, and three pointers follow before privilege at
  // offset 34.
  ZNSMBC_MEMBER(ZnRAPText<21>, name)
  ZNSMBC_SCALAR(uint16_t, privilege)
  ZNSMBC_SCALAR(uint32_t, operator_flags)
  ZNSMBC_SCALAR(uint32_t, password_age)
  ZNSMBC_SCALAR(uint32_t, last_logon)
  ZNSMBC_SCALAR(uint32_t, last_logoff)
  ZNSMBC_SCALAR(uint16_t, bad_pw_count)
  ZNSMBC_SCALAR(uint16_t, num_logons)
  ZNSMBC_SCALAR(uint16_t, country_code)
  ZNSMBC_SCALAR(uint32_t, max_storage)
  ZNSMBC_SCALAR(uint16_t, units_per_week)
  ZNSMBC_SCALAR(uint16_t, code_page)

 public:
  // Listed in the order of the layout but not evenly spaced there: full_name is at 30, home_dir at
  // 44 and workstations at 70.
  enum Pointer : uint32_t { comment, user_comment, full_name, home_dir, parameters, logon_server, workstations };
  // The b21 near the end takes 4 bytes like a pointer, not 21. The layout keeps them reserved at
  // offset 80, and code_page at 84 completes the 86.
  static constexpr ZnRAPForm kForms[] = {{11, "B21BzzzWDDzzDDWWzWzDWb21W"}};
  ZnLANMANIPCNetUserGetInfo(const ZnCString& descriptor, uint32_t level)
      : ZnRAPDataRecord(ZnRAPSelect(kForms, level, descriptor)) {}

  using U = ZnLANMANIPCNetUserGetInfo;
  using Level11 =
      ZnSMBCFields<ZnRAPTextField<&U::name_>, ZnReserved<1>, ZnRAPPointer<comment>, ZnRAPPointer<user_comment>,
                   ZnRAPPointer<full_name>, ZnF<&U::privilege_>, ZnF<&U::operator_flags_>, ZnF<&U::password_age_>,
                   ZnRAPPointer<home_dir>, ZnRAPPointer<parameters>, ZnF<&U::last_logon_>, ZnF<&U::last_logoff_>,
                   ZnF<&U::bad_pw_count_>, ZnF<&U::num_logons_>, ZnRAPPointer<logon_server>, ZnF<&U::country_code_>,
                   ZnRAPPointer<workstations>, ZnF<&U::max_storage_>, ZnF<&U::units_per_week_>, ZnReserved<4>,
                   ZnF<&U::code_page_>>;
  using Layout = ZnRAPLayout<U, Level11, ZnRAPCase<Level11, 11>>;
};

// NetWkstaUserLogoff level 1 ("WDW"), 8 bytes.
class ZnLANMANIPCNetwkstaUserLogoff : public ZnRAPDataRecord<ZnLANMANIPCNetwkstaUserLogoff, 0> {
  // Packed without alignment: duration starts at offset 2 and num_logons at 6.
  ZNSMBC_SCALAR(uint16_t, code)
  ZNSMBC_SCALAR(uint32_t, duration)
  ZNSMBC_SCALAR(uint16_t, num_logons)

 public:
  // With no pointers in the layout, the logoff handler appends the record and needs no string
  // step.
  static constexpr ZnRAPForm kForms[] = {{1, "WDW"}};
  ZnLANMANIPCNetwkstaUserLogoff(const ZnCString& descriptor, uint32_t level)
      : ZnRAPDataRecord(ZnRAPSelect(kForms, level, descriptor)) {}

  using O = ZnLANMANIPCNetwkstaUserLogoff;
  using Level1 = ZnSMBCFields<ZnF<&O::code_>, ZnF<&O::duration_>, ZnF<&O::num_logons_>>;
  using Layout = ZnRAPLayout<O, Level1, ZnRAPCase<Level1, 1>>;
};
