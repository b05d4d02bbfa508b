/*
 * Defines the binary records of the administration pipe and the template code that lays them out.
 * Each reply record lists its fields once in Layout, and that list drives packing, reading and the
 * search for string slots. A record is made for one level, which decides whether it has a layout
 * at all and which level-bound fields it carries. A slot is an ordinary number inside the record,
 * so whoever builds a reply fills the fields, asks SlotPositions where the slots lie and adds the
 * position of the record in its block.
 */
#pragma once
// The administration pipe's records: the request and reply headers, the
// reply's count word, and the reply records, each made for an information
// level and empty at a level it has no layout for. A string slot holds the
// offset of its string in the reply's data block.

#include <cstdint>
#include <type_traits>
#include <vector>

#include "foundation/ZnRecord.h"

// A 4-byte string slot.
template <auto M>
struct HXTBSlot : ZnScalarField<M, 4> {
  // Marks the field for IsSlot; a type wrapped around a slot by inheritance, such as HXTBAtLevel,
  // carries the mark too.
  static constexpr bool kSlot = true;
};

// A field that travels only at level L; the record's other levels skip it.
template <uint32_t L, class F>
struct HXTBAtLevel : F {
  // Zero because the field may be absent, so it cannot count towards a length the record must
  // have. Read makes up for that by testing the wrapped field's own fixed length once the level
  // matches.
  static constexpr uint32_t kFixed = 0;
  static constexpr bool kPlain = true;
  template <class R>
  static uint32_t Size(R& r, uint32_t offset) {
    // A skipped field has size 0, so the fields behind it move up instead of leaving a gap.
    return r.Level() == L ? F::Size(r, offset) : 0;
  }
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t offset) {
    if (r.Level() == L) F::Write(r, cursor, offset);
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t offset) {
    // Absence at another level is a success: the cursor stays put and the next field reads from
    // the same place.
    if (r.Level() != L) return true;
    if (remaining < F::kFixed) return false;
    return F::Read(r, cursor, remaining, offset);
  }
};

namespace zn_hxtb_detail {

// Tells string slots from plain numbers at compile time. The requires test lets field types
// without a kSlot member take part in a layout; they count as plain.
template <class F>
constexpr bool IsSlot() {
  if constexpr (requires { F::kSlot; }) {
    return F::kSlot;
  } else {
    return false;
  }
}

template <class L>
struct Slots;
// Takes the field list apart so that Find can visit the fields one by one in layout order.
template <class... F>
struct Slots<ZnFields<F...>> {
  template <class R>
  static void Find(R& r, std::vector<uint32_t>& out) {
    uint32_t offset = 0;
    // Called once for each field by the comma fold below, which runs left to right; offset is a
    // running sum and would be wrong in any other order. For HXTBSubstItem, with two 4-byte slots,
    // out becomes 0 and 4.
    auto one = [&]<class G>() {
      const uint32_t size = G::Size(r, offset);
      // The size test drops a slot that the record's level leaves out: its type is still a slot,
      // but it has no place in the image.
      if (IsSlot<G>() && size != 0) out.push_back(offset);
      offset += size;
    };
    (one.template operator()<F>(), ...);
  }
};

}  // namespace zn_hxtb_detail

// A reply record with a layout at the levels listed.
template <class Derived, uint32_t... Levels>
class HXTBRecord : public ZnRecord<Derived> {
 public:
  // The level is fixed here and has no setter, because the size and the slot positions of the
  // record depend on it.
  explicit HXTBRecord(uint32_t level) : level_(level) {}

  uint32_t Level() const { return level_; }
  // True when the level equals one of the template's Levels; HXTBSessionInfo accepts 1 and 2, so
  // level 3 has no layout.
  bool HasLayout() const { return ((level_ == Levels) || ...); }

  // Without a layout the image is cut to length 0, so the record adds no bytes to a reply rather
  // than a half-filled structure.
  void Pack() override {
    if (HasLayout()) {
      ZnRecord<Derived>::Pack();
    } else {
      this->data.SetLength(0);
    }
  }
  // At a level without a layout nothing is consumed: cursor and remaining keep their values and
  // the field list is not walked.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining) {
    if (!HasLayout()) return this->IsValid(false) ? 1 : 0;
    return ZnRecord<Derived>::Read(cursor, remaining);
  }
  // Where the string slots lie in the image, in the order their strings
  // are appended.
  std::vector<uint32_t> SlotPositions() {
    std::vector<uint32_t> out;
    // Offsets count from the start of this record, not of the data block. The cast reaches the
    // derived class, whose Layout names its own members; an unknown level gives an empty list.
    if (HasLayout()) zn_hxtb_detail::Slots<typename Derived::Layout>::Find(static_cast<Derived&>(*this), out);
    return out;
  }

 private:
  uint32_t level_;
};

// The request header; the reply's has the result where the command was.
class HXTBPacketHeader : public ZnRecord<HXTBPacketHeader> {
  // One class serves both directions under two alias names, so the compiler cannot catch a request
  // header used in place of a reply header.
  ZNREC_SCALAR(uint32_t, id)
  ZNREC_SCALAR(uint32_t, code)
  ZNREC_SCALAR(uint32_t, paramlen)
  ZNREC_SCALAR(uint32_t, datalen)
 public:
  ZNREC_READERS(HXTBPacketHeader)
  using H = HXTBPacketHeader;
  using Layout = ZnFields<ZnF<&H::id_>, ZnF<&H::code_>, ZnF<&H::paramlen_>, ZnF<&H::datalen_>>;
};
using HXTBPacketHeaderIn = HXTBPacketHeader;
using HXTBPacketHeaderOut = HXTBPacketHeader;

// The reply's parameter block of a listing: the number of items.
class HXTBParamsOut : public ZnRecord<HXTBParamsOut> {
  // Has no level, unlike the item records: the count word looks the same whatever level the items
  // were made for.
  ZNREC_SCALAR(uint32_t, count)
 public:
  ZNREC_READERS(HXTBParamsOut)
  using Layout = ZnFields<ZnF<&HXTBParamsOut::count_>>;
};

// The constructors of a reply record: made for a level, or read at one.
#define HXTB_RECORD(Name, ...)                                                                                     \
 public:                                                                                                           \
  explicit Name(uint32_t level) : HXTBRecord<Name, __VA_ARGS__>(level) {}                                          \
  Name(uint32_t level, const unsigned char*& cursor, uint32_t& remaining) : HXTBRecord<Name, __VA_ARGS__>(level) { \
    this->Read(cursor, remaining);                                                                                 \
  }                                                                                                                \
  using R = Name;

// Shows the pattern of the records below. The levels given to HXTB_RECORD must repeat those of the
// base class, since the macro's constructors initialise exactly that base, and the macro must
// stand before Layout because it declares R. The order in Layout is the order on the wire,
// whatever the order of the members.
class HXTBUserItem : public HXTBRecord<HXTBUserItem, 1> {
  ZNREC_SCALAR(uint32_t, name)
  ZNREC_SCALAR(uint32_t, uid)
  ZNREC_SCALAR(uint32_t, gid)
  ZNREC_SCALAR(uint32_t, comment)
  ZNREC_SCALAR(uint32_t, home)
  ZNREC_SCALAR(uint32_t, shell)
  HXTB_RECORD(HXTBUserItem, 1)
  using Layout = ZnFields<HXTBSlot<&R::name_>, ZnF<&R::uid_>, ZnF<&R::gid_>, HXTBSlot<&R::comment_>,
                          HXTBSlot<&R::home_>, HXTBSlot<&R::shell_>>;
};

class HXTBWinUserItem : public HXTBRecord<HXTBWinUserItem, 1> {
  // A single slot, so the record is 4 bytes long and its only slot position is 0.
  ZNREC_SCALAR(uint32_t, name)
  HXTB_RECORD(HXTBWinUserItem, 1)
  using Layout = ZnFields<HXTBSlot<&R::name_>>;
};

class HXTBGroupItem : public HXTBRecord<HXTBGroupItem, 1> {
  // The number comes first here, so the first slot is not at offset 0. The members field is one
  // slot and therefore refers to one string, not to a list of slots.
  ZNREC_SCALAR(uint32_t, gid)
  ZNREC_SCALAR(uint32_t, name)
  ZNREC_SCALAR(uint32_t, members)
  HXTB_RECORD(HXTBGroupItem, 1)
  using Layout = ZnFields<ZnF<&R::gid_>, HXTBSlot<&R::name_>, HXTBSlot<&R::members_>>;
};

class HXTBSubstItem : public HXTBRecord<HXTBSubstItem, 1> {
  ZNREC_SCALAR(uint32_t, token)
  ZNREC_SCALAR(uint32_t, value)
  HXTB_RECORD(HXTBSubstItem, 1)
  using Layout = ZnFields<HXTBSlot<&R::token_>, HXTBSlot<&R::value_>>;
};

class HXTBInterfaceItem : public HXTBRecord<HXTBInterfaceItem, 1> {
  // The four slots lead, at offsets 0, 4, 8 and 12; addresses travel as text here, and the plain
  // numbers follow.
  ZNREC_SCALAR(uint32_t, name)
  ZNREC_SCALAR(uint32_t, address)
  ZNREC_SCALAR(uint32_t, netmask)
  ZNREC_SCALAR(uint32_t, broadcast)
  ZNREC_SCALAR(uint32_t, up)
  ZNREC_SCALAR(uint32_t, broadcastvalid)
  ZNREC_SCALAR(uint32_t, loopback)
  ZNREC_SCALAR(uint32_t, pointtopoint)
  ZNREC_SCALAR(uint32_t, running)
  ZNREC_SCALAR(uint32_t, isprivate)
  ZNREC_SCALAR(uint32_t, uniqueaddress)
  HXTB_RECORD(HXTBInterfaceItem, 1)
  using Layout = ZnFields<HXTBSlot<&R::name_>, HXTBSlot<&R::address_>, HXTBSlot<&R::netmask_>, HXTBSlot<&R::broadcast_>,
                          ZnF<&R::up_>, ZnF<&R::broadcastvalid_>, ZnF<&R::loopback_>, ZnF<&R::pointtopoint_>,
                          ZnF<&R::running_>, ZnF<&R::isprivate_>, ZnF<&R::uniqueaddress_>>;
};

class HXTBWorkgroupItem : public HXTBRecord<HXTBWorkgroupItem, 1> {
  // A plain number ahead of the two slots; only name and subnet get strings, in that order.
  ZNREC_SCALAR(uint32_t, expiry)
  ZNREC_SCALAR(uint32_t, name)
  ZNREC_SCALAR(uint32_t, subnet)
  HXTB_RECORD(HXTBWorkgroupItem, 1)
  using Layout = ZnFields<ZnF<&R::expiry_>, HXTBSlot<&R::name_>, HXTBSlot<&R::subnet_>>;
};

class HXTBWinsRecordItem : public HXTBRecord<HXTBWinsRecordItem, 1> {
  ZNREC_SCALAR(uint32_t, group)
  ZNREC_SCALAR(uint32_t, nodetype)
  // The first octet in the most significant byte.
  ZNREC_SCALAR(uint32_t, address)
  ZNREC_SCALAR(uint32_t, secondsleft)
  ZNREC_SCALAR(uint32_t, name)
  HXTB_RECORD(HXTBWinsRecordItem, 1)
  using Layout =
      ZnFields<ZnF<&R::group_>, ZnF<&R::nodetype_>, ZnF<&R::address_>, ZnF<&R::secondsleft_>, HXTBSlot<&R::name_>>;
};

class HXTBHostInfo : public HXTBRecord<HXTBHostInfo, 1> {
  // Slots throughout: seven of 4 bytes make 28, with positions 0, 4, 8 and so on up to 24, so
  // seven strings have to be appended in this order.
  ZNREC_SCALAR(uint32_t, hostname)
  ZNREC_SCALAR(uint32_t, hardware)
  ZNREC_SCALAR(uint32_t, processor)
  ZNREC_SCALAR(uint32_t, release)
  ZNREC_SCALAR(uint32_t, version)
  ZNREC_SCALAR(uint32_t, product)
  ZNREC_SCALAR(uint32_t, productversion)
  HXTB_RECORD(HXTBHostInfo, 1)
  using Layout =
      ZnFields<HXTBSlot<&R::hostname_>, HXTBSlot<&R::hardware_>, HXTBSlot<&R::processor_>, HXTBSlot<&R::release_>,
               HXTBSlot<&R::version_>, HXTBSlot<&R::product_>, HXTBSlot<&R::productversion_>>;
};

class HXTBSessionInfo : public HXTBRecord<HXTBSessionInfo, 1, 2> {
  // Level 2 inserts the smbuser slot behind authenticated, which moves user, client and address 4
  // bytes further. SlotPositions thus returns three positions at level 1 and four at level 2, and
  // the appended strings must match that count.
  ZNREC_SCALAR(uint32_t, authenticated)
  ZNREC_SCALAR(uint32_t, smbuser)
  ZNREC_SCALAR(uint32_t, user)
  ZNREC_SCALAR(uint32_t, client)
  ZNREC_SCALAR(uint32_t, address)
  HXTB_RECORD(HXTBSessionInfo, 1, 2)
  using Layout = ZnFields<ZnF<&R::authenticated_>, HXTBAtLevel<2, HXTBSlot<&R::smbuser_>>, HXTBSlot<&R::user_>,
                          HXTBSlot<&R::client_>, HXTBSlot<&R::address_>>;
};

// Status 0: the account exists; 1: it does not.
class HXTBUserExistsInfo : public HXTBRecord<HXTBUserExistsInfo, 1> {
  ZNREC_SCALAR(uint32_t, status)
  HXTB_RECORD(HXTBUserExistsInfo, 1)
  using Layout = ZnFields<ZnF<&R::status_>>;
};

class HXTBPasswordInfo : public HXTBRecord<HXTBPasswordInfo, 1> {
  // The layout ends in a reserved stretch that no member backs, so it has to be kept for the
  // record's length even though nothing sets it.
  ZNREC_SCALAR(uint32_t, member)
  HXTB_RECORD(HXTBPasswordInfo, 1)
  using Layout = ZnFields<ZnF<&R::member_>, ZnReserved<8>>;
};

// Status 1 not an administrator, 2 not the caller, 3 done, 4 failed.
class HXTBSetPasswordInfo : public HXTBRecord<HXTBSetPasswordInfo, 1> {
  ZNREC_SCALAR(uint32_t, status)
  HXTB_RECORD(HXTBSetPasswordInfo, 1)
  using Layout = ZnFields<ZnF<&R::status_>>;
};

// Status 2 scheduled, 1 refused.
class HXTBRestartInfo : public HXTBRecord<HXTBRestartInfo, 1> {
  ZNREC_SCALAR(uint32_t, status)
  ZNREC_SCALAR(uint32_t, delay)
  HXTB_RECORD(HXTBRestartInfo, 1)
  using Layout = ZnFields<ZnF<&R::status_>, ZnF<&R::delay_>>;
};

class HXTBSmbFileItem : public HXTBRecord<HXTBSmbFileItem, 1> {
  // The layout places a constant 4-byte word, 511, between mode and uid. It has no member and
  // cannot be set, but every later offset counts on it.
  ZNREC_SCALAR(uint32_t, mode)
  ZNREC_SCALAR(uint32_t, uid)
  ZNREC_SCALAR(uint32_t, gid)
  ZNREC_SCALAR(uint32_t, shortname)
  ZNREC_SCALAR(uint32_t, longname)
  ZNREC_SCALAR(uint32_t, unixname)
  HXTB_RECORD(HXTBSmbFileItem, 1)
  using Layout = ZnFields<ZnF<&R::mode_>, ZnConstWord<511, 4>, ZnF<&R::uid_>, ZnF<&R::gid_>, HXTBSlot<&R::shortname_>,
                          HXTBSlot<&R::longname_>, HXTBSlot<&R::unixname_>>;
};

// Kind 1 regular file, 2 directory, 4 anything else; for a link, of its target.
class HXTBUnixFileItem : public HXTBRecord<HXTBUnixFileItem, 1> {
  // Here link is a plain number and not a slot; name is the only string, and its slot closes the
  // record.
  ZNREC_SCALAR(uint32_t, mode)
  ZNREC_SCALAR(uint32_t, uid)
  ZNREC_SCALAR(uint32_t, gid)
  ZNREC_SCALAR(uint32_t, kind)
  ZNREC_SCALAR(uint32_t, size)
  ZNREC_SCALAR(uint32_t, link)
  ZNREC_SCALAR(uint32_t, name)
  HXTB_RECORD(HXTBUnixFileItem, 1)
  using Layout = ZnFields<ZnF<&R::mode_>, ZnF<&R::uid_>, ZnF<&R::gid_>, ZnF<&R::kind_>, ZnF<&R::size_>, ZnF<&R::link_>,
                          HXTBSlot<&R::name_>>;
};

class HXTBUncToUnixInfo : public HXTBRecord<HXTBUncToUnixInfo, 1> {
  ZNREC_SCALAR(uint32_t, path)
  HXTB_RECORD(HXTBUncToUnixInfo, 1)
  using Layout = ZnFields<HXTBSlot<&R::path_>>;
};

// Status 1 regular file, 2 directory, 4 something else, 5 cannot be examined.
class HXTBFileExistsInfo : public HXTBRecord<HXTBFileExistsInfo, 1> {
  // Values 1, 2 and 4 agree with the kind of HXTBUnixFileItem; 5 exists only here, for a path that
  // could not be examined.
  ZNREC_SCALAR(uint32_t, status)
  HXTB_RECORD(HXTBFileExistsInfo, 1)
  using Layout = ZnFields<ZnF<&R::status_>>;
};

#undef HXTB_RECORD
