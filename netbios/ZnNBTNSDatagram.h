/*
 * Describes the name-service packet and its records as field layouts, from which the record base
 * derives reading, packing and comparing. A packet holds questions and three lists of resources,
 * and each resource points back to the packet because the OPCODE there, together with the record
 * type, selects the layout of its RDATA. On a read the header comes first, since its counts bound
 * the lists and its OPCODE steers the resources. The list fields call back into the record through
 * Count, MakeEntry and ReadEntry, with a bit number that tells the lists apart. Before packing, a
 * sender sets the counts from the lists.
 */
#pragma once
// The RFC 1002 name-service packet of UDP port 137: header, questions and
// resource records, with the RDATA forms of queries, registrations, WACKs,
// multi-homed registrations and node-status answers.

#include <cstdint>

#include "foundation/ZnDList.h"
#include "foundation/ZnStructPaddedString.h"
#include "netbios/ZnNBTField.h"

// Resources are defined before the packet class but store a pointer to it.
class ZnNBTNSDatagram;

// Every record here: Read first resets every field (lists keep their
// storage), so nothing of an earlier packet survives a read.

class ZnNBTNSDatagramQuestion : public ZnSMBCRecord<ZnNBTNSDatagramQuestion> {
  // On the wire a question written here takes 38 bytes: 34 for the encoded name and two each for
  // qtype and qclass.
  ZNSMBC_MEMBER(ZnNBTName, name)
  ZNSMBC_SCALAR(uint16_t, qtype)
  ZNSMBC_SCALAR(uint16_t, qclass)
 public:
  enum : uint16_t { kNB = 0x0020, kNBSTAT = 0x0021, kIN = 0x0001 };

  // Has to be spelled out, because the other constructors suppress the implicit one; ReadAfresh
  // relies on it to reset the record.
  ZnNBTNSDatagramQuestion() = default;
  ZnNBTNSDatagramQuestion(const ZnNBTNSDatagramQuestion&) = default;
  ZnNBTNSDatagramQuestion& operator=(const ZnNBTNSDatagramQuestion&) = default;
  // The result of Read is dropped here; NameRead() afterwards tells just whether the name was
  // decoded.
  ZnNBTNSDatagramQuestion(const unsigned char*& cursor, uint32_t& remaining) { Read(cursor, remaining); }
  explicit ZnNBTNSDatagramQuestion(const ZnPacket& block) { ReadBlock(block); }

  // Assigns a default-constructed question to itself and then runs the base class's Read by its
  // qualified name; calling this method from there would recurse.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);
  bool NameRead() const { return nameRead_ != 0; }

  // Written by the name field on each read. It takes no part in equality, where the name field
  // compares type and padded name alone.
  uint8_t nameRead_ = 0;
  using Layout = ZnSMBCFields<ZnNBTNameField<&ZnNBTNSDatagramQuestion::name_, &ZnNBTNSDatagramQuestion::nameRead_>,
                              ZnSelfChecked<ZnNetScalar<&ZnNBTNSDatagramQuestion::qtype_>>,
                              ZnNetScalar<&ZnNBTNSDatagramQuestion::qclass_>>;
};

// One NB address entry: G, the three-bit owner node type, the address.
class ZnNBTNSDatagramAddress : public ZnSMBCRecord<ZnNBTNSDatagramAddress> {
  // Six bytes on the wire: a 16-bit flag word, then the address. The group flag is the top bit and
  // ont the next three, so group 1 with ont 2 gives 0xA000.
  ZNSMBC_SCALAR(uint8_t, group)
  ZNSMBC_SCALAR(uint8_t, ont)
  ZNSMBC_SCALAR(uint32_t, address)
 public:
  ZNSMBC_READERS(ZnNBTNSDatagramAddress)
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);

  using Layout = ZnSMBCFields<ZnNetBitWord<2, ZnNetBit<&ZnNBTNSDatagramAddress::group_, 1>,
                                           ZnNetBit<&ZnNBTNSDatagramAddress::ont_, 3>, ZnNetBitPad<4>, ZnNetBitPad<8>>,
                              ZnNetScalar<&ZnNBTNSDatagramAddress::address_>>;
};

// One name entry of a node-status answer.
class ZnNBTNSDatagramNode : public ZnSMBCRecord<ZnNBTNSDatagramNode> {
 public:
  using Name = ZnStructPaddedString<terminator::none, 15, ' '>;

 private:
  // Eighteen bytes on the wire: fifteen for the name, one for the suffix and a two-byte flag word.
  // The ont field is two bits wide here, against three in an address entry, so the two flag words
  // are not interchangeable.
  ZNSMBC_MEMBER(Name, name)
  ZNSMBC_SCALAR(uint8_t, suffix)
  ZNSMBC_SCALAR(uint8_t, group)
  ZNSMBC_SCALAR(uint8_t, ont)
  ZNSMBC_SCALAR(uint8_t, drg)
  ZNSMBC_SCALAR(uint8_t, cnf)
  ZNSMBC_SCALAR(uint8_t, act)
  ZNSMBC_SCALAR(uint8_t, prm)
 public:
  ZNSMBC_READERS(ZnNBTNSDatagramNode)
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);

  using Layout =
      ZnSMBCFields<ZnNBTPaddedField<&ZnNBTNSDatagramNode::name_, 15>, ZnNetScalar<&ZnNBTNSDatagramNode::suffix_>,
                   ZnNetBitWord<2, ZnNetBit<&ZnNBTNSDatagramNode::group_, 1>, ZnNetBit<&ZnNBTNSDatagramNode::ont_, 2>,
                                ZnNetBit<&ZnNBTNSDatagramNode::drg_, 1>, ZnNetBit<&ZnNBTNSDatagramNode::cnf_, 1>,
                                ZnNetBit<&ZnNBTNSDatagramNode::act_, 1>, ZnNetBit<&ZnNBTNSDatagramNode::prm_, 1>,
                                ZnNetBitPad<1, true>, ZnNetBitPad<8, true>>>;
};

// One resource record. It holds the members of all RDATA forms side by side, and RDataForm()
// decides which of them are read or packed. Members of the other forms do not affect the packed
// bytes, yet they do count in equality, because RData::All compares them too.
class ZnNBTNSDatagramResource : public ZnSMBCRecord<ZnNBTNSDatagramResource> {
  // Some members serve two forms: address belongs to a and nbSingle, group and ont to nbSingle and
  // multiHomed. The forms a, nullQuery, nbSingle and wack write a constant length whatever
  // rdlength holds.
  ZNSMBC_MEMBER(ZnNBTName, name)
  ZNSMBC_SCALAR(uint16_t, rrtype)
  ZNSMBC_SCALAR(uint16_t, rrclass)
  ZNSMBC_SCALAR(uint32_t, ttl)
  ZNSMBC_SCALAR(uint16_t, rdlength)
  ZNSMBC_SCALAR(uint32_t, address)
  ZNSMBC_MEMBER(ZnNBTName, nsdname)
  ZNSMBC_MEMBER(ZnStructList<ZnNBTNSDatagramAddress>, addresses)
  ZNSMBC_SCALAR(uint8_t, group)
  ZNSMBC_SCALAR(uint8_t, ont)
  // The acknowledged request's flags (WACK).
  ZNSMBC_SCALAR(uint8_t, wack_r)
  ZNSMBC_SCALAR(uint8_t, wack_opcode)
  ZNSMBC_SCALAR(uint8_t, wack_aa)
  ZNSMBC_SCALAR(uint8_t, wack_tc)
  ZNSMBC_SCALAR(uint8_t, wack_rd)
  ZNSMBC_SCALAR(uint8_t, wack_ra)
  ZNSMBC_SCALAR(uint8_t, wack_b)
  ZNSMBC_SCALAR(uint8_t, wack_rcode)
  ZNSMBC_MEMBER(ZnStructList<ZnInetAddr>, mh_addresses)
  ZNSMBC_SCALAR(uint8_t, num_names)
  ZNSMBC_MEMBER(ZnStructList<ZnNBTNSDatagramNode>, nodelist)
  // The node-status statistics block; the unit id keeps its byte order.
  ZNSMBC_SCALAR(uint16_t, unit_id0)
  ZNSMBC_SCALAR(uint16_t, unit_id1)
  ZNSMBC_SCALAR(uint16_t, unit_id2)
  ZNSMBC_SCALAR(uint8_t, jumpers)
  ZNSMBC_SCALAR(uint8_t, test_result)
  ZNSMBC_SCALAR(uint16_t, version_number)
  ZNSMBC_SCALAR(uint16_t, period_of_statistics)
  ZNSMBC_SCALAR(uint16_t, number_of_crcs)
  ZNSMBC_SCALAR(uint16_t, number_alignment_errors)
  ZNSMBC_SCALAR(uint16_t, number_of_collisions)
  ZNSMBC_SCALAR(uint16_t, number_send_aborts)
  ZNSMBC_SCALAR(uint32_t, number_good_sends)
  ZNSMBC_SCALAR(uint32_t, number_good_receives)
  ZNSMBC_SCALAR(uint16_t, number_retransmits)
  ZNSMBC_SCALAR(uint16_t, number_no_resource_conditions)
  ZNSMBC_SCALAR(uint16_t, number_free_command_blocks)
  ZNSMBC_SCALAR(uint16_t, total_number_command_blocks)
  ZNSMBC_SCALAR(uint16_t, max_total_number_command_blocks)
  ZNSMBC_SCALAR(uint16_t, number_pending_sessions)
  ZNSMBC_SCALAR(uint16_t, max_number_pending_sessions)
  ZNSMBC_SCALAR(uint16_t, max_total_sessions_possible)
  ZNSMBC_SCALAR(uint16_t, session_data_packet_size)

 public:
  // kA and kIN share the value 1 without conflict, since one is a record type and the other a
  // record class.
  enum : uint16_t { kA = 0x0001, kNS = 0x0002, kNULL = 0x000A, kNB = 0x0020, kNBSTAT = 0x0021, kIN = 0x0001 };
  // The RDATA forms; which one a resource has follows RR_TYPE and the OPCODE
  // of its packet.
  enum class Form { none, a, ns, nullQuery, nbQuery, nbSingle, wack, multiHomed, nbstat };

  // The packet is referred to and not owned. With the null default, RDataForm() works as if the
  // OPCODE were 0.
  explicit ZnNBTNSDatagramResource(ZnNBTNSDatagram* packet = nullptr) : packet_(packet) {}
  // Stores the packet before reading, because the RDATA form depends on it. The result of the read
  // is not reported.
  ZnNBTNSDatagramResource(const ZnPacket& block, ZnNBTNSDatagram* packet);
  ZnNBTNSDatagramResource(const unsigned char*& cursor, uint32_t& remaining, ZnNBTNSDatagram* packet);
  // The copy keeps pointing at the source's packet; whoever places it in another packet must
  // re-point it, as ZnNBTNSDatagram does through Adopt.
  ZnNBTNSDatagramResource(const ZnNBTNSDatagramResource&) = default;
  ZnNBTNSDatagramResource& operator=(const ZnNBTNSDatagramResource&) = default;

  // Uses the packet set earlier, so the OPCODE in force is that packet's current one.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);
  // The packet given here stays attached after the read.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, ZnNBTNSDatagram* packet);

  ZnNBTNSDatagram* Packet() const { return packet_; }
  // Moving a resource to another packet repacks it by that packet's OPCODE.
  void Packet(ZnNBTNSDatagram* packet) {
    packet_ = packet;
    Dirty();
  }
  // Worked out anew on each call and not stored, so it follows changes to rrtype and to the
  // packet's OPCODE.
  Form RDataForm() const;
  bool NameRead() const { return nameRead_ != 0; }
  bool NsdNameRead() const { return nsdnameRead_ != 0; }

  // Layout plumbing.
  uint8_t nameRead_ = 0;
  // Can become 1 just in a record of type NS; reading any other form leaves it 0.
  uint8_t nsdnameRead_ = 0;
  // Bit n is set when the read gets to list n: 0 addresses, 1 mh_addresses, 2 nodelist. It is
  // public because ZnNBTListField writes to it by name.
  uint32_t reached_ = 0;
  // The number of entries to read for list Bit, taken from fields parsed before that list.
  template <uint32_t Bit>
  uint32_t Count() const;
  // Makes the blank entry that ReadList appends when the list holds none to reuse.
  template <uint32_t Bit>
  auto MakeEntry() const;
  template <uint32_t Bit, class T>
  bool ReadEntry(T& e, const unsigned char*& cursor, uint32_t& remaining) {
    // A result of 0 ends the list: ReadList keeps the entry that failed as the last one and marks
    // the list invalid.
    return e.Read(cursor, remaining) != 0;
  }
  // Just declared here; Layout can name it while it is incomplete, and the definition follows
  // below, before the layout is put to use.
  struct RData;
  using Layout =
      ZnSMBCFields<ZnNBTNameField<&ZnNBTNSDatagramResource::name_, &ZnNBTNSDatagramResource::nameRead_>,
                   ZnNetScalar<&ZnNBTNSDatagramResource::rrtype_>, ZnNetScalar<&ZnNBTNSDatagramResource::rrclass_>,
                   ZnNetScalar<&ZnNBTNSDatagramResource::ttl_>, RData>;

 private:
  // Clears scalars, names and flags but leaves the lists and the packet pointer alone.
  void Reset();
  // Must not outlive its target: the packet has to exist whenever RDataForm() runs, which includes
  // reading and packing.
  ZnNBTNSDatagram* packet_ = nullptr;
};

// A whole packet: header, questions and the three resource lists. Resources stored through the
// setters or read from bytes point back to this object, so copying needs the hand-written
// constructor and assignment; memberwise copies would leave them pointing at the source.
class ZnNBTNSDatagram : public ZnSMBCRecord<ZnNBTNSDatagram> {
 public:
  using Resources = ZnStructListWithData<ZnNBTNSDatagramResource, ZnNBTNSDatagram*>;
  // The OPCODE values that RDataForm() tells apart. Both 8 and 9 are taken as a refresh and give
  // the same form.
  enum : uint8_t {
    kQuery = 0,
    kRegistration = 5,
    kRelease = 6,
    kWack = 7,
    kRefresh = 8,
    kRefreshAlt = 9,
    kMultiHomedRegistration = 15,
  };

 private:
  // The header packs to twelve bytes: the id, one flag word and four counts. The first question's
  // name therefore starts at offset 12, and a later pointer to it reads C0 0C.
  ZNSMBC_SCALAR(uint16_t, trn_id)
  ZNSMBC_SCALAR(uint8_t, response)
  ZNSMBC_SCALAR(uint8_t, opcode)
  ZNSMBC_SCALAR(uint8_t, aa)
  ZNSMBC_SCALAR(uint8_t, tc)
  ZNSMBC_SCALAR(uint8_t, rd)
  ZNSMBC_SCALAR(uint8_t, ra)
  ZNSMBC_SCALAR(uint8_t, b)
  ZNSMBC_SCALAR(uint8_t, rcode)
  ZNSMBC_SCALAR(uint16_t, qdcount)
  ZNSMBC_SCALAR(uint16_t, ancount)
  ZNSMBC_SCALAR(uint16_t, nscount)
  ZNSMBC_SCALAR(uint16_t, arcount)
  ZNSMBC_MEMBER(ZnStructList<ZnNBTNSDatagramQuestion>, questions)
  Resources answers_;
  Resources authorities_;
  Resources additionals_;

 public:
  ZnNBTNSDatagram() = default;
  // Reads the block's bytes; bytes left over are ignored.
  explicit ZnNBTNSDatagram(const ZnPacket& block);
  // Advances the caller's cursor past what was read; the success value is dropped.
  ZnNBTNSDatagram(const unsigned char*& cursor, uint32_t& remaining) { Read(cursor, remaining); }
  // Copies own their resources: each copied resource belongs to the copy.
  ZnNBTNSDatagram(const ZnNBTNSDatagram& other);
  ZnNBTNSDatagram& operator=(const ZnNBTNSDatagram& other);

  // Non-zero on success. After a failure the fields parsed so far remain, and lists that were not
  // reached are empty.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining);

  const Resources& answers() const { return answers_; }
  // Gives direct access to the list; unlike the setter, this accessor itself calls neither Adopt
  // nor Dirty.
  Resources& answers() { return answers_; }
  // Copies the list, points the copies at this packet and marks the packet for repacking; the
  // setters of the other two sections do the same.
  void answers(const Resources& list);
  const Resources& authorities() const { return authorities_; }
  Resources& authorities() { return authorities_; }
  void authorities(const Resources& list);
  const Resources& additionals() const { return additionals_; }
  Resources& additionals() { return additionals_; }
  void additionals(const Resources& list);

  // What every sender calls before packing: the four counts from the list
  // sizes (Pack writes the counts as held).
  void SetCountsFromLists();

  // Layout plumbing.
  uint32_t reached_ = 0;
  // The header count for list Bit: 0 questions, 1 answers, 2 authorities, 3 additionals.
  template <uint32_t Bit>
  uint32_t Count() const;
  // Not const, unlike the resource's version, because new resources take a non-const pointer to
  // this packet.
  template <uint32_t Bit>
  auto MakeEntry() {
    if constexpr (Bit == 0) {
      return ZnNBTNSDatagramQuestion();
    } else {
      // A new resource knows its packet from the start and so can see the OPCODE.
      return ZnNBTNSDatagramResource(this);
    }
  }
  template <uint32_t Bit, class T>
  bool ReadEntry(T& e, const unsigned char*& cursor, uint32_t& remaining) {
    if constexpr (Bit == 0) {
      return e.Read(cursor, remaining) != 0;
    } else {
      // Passing this also re-attaches an entry reused from an earlier read, whatever packet it
      // pointed at before.
      return e.Read(cursor, remaining, this) != 0;
    }
  }
  using Layout =
      ZnSMBCFields<ZnNetScalar<&ZnNBTNSDatagram::trn_id_>,
                   ZnNetBitWord<2, ZnNetBit<&ZnNBTNSDatagram::response_, 1>, ZnNetBit<&ZnNBTNSDatagram::opcode_, 4>,
                                ZnNetBit<&ZnNBTNSDatagram::aa_, 1>, ZnNetBit<&ZnNBTNSDatagram::tc_, 1>,
                                ZnNetBit<&ZnNBTNSDatagram::rd_, 1>, ZnNetBit<&ZnNBTNSDatagram::ra_, 1>, ZnNetBitPad<2>,
                                ZnNetBit<&ZnNBTNSDatagram::b_, 1>, ZnNetBit<&ZnNBTNSDatagram::rcode_, 4>>,
                   ZnNetScalar<&ZnNBTNSDatagram::qdcount_>, ZnNetScalar<&ZnNBTNSDatagram::ancount_>,
                   ZnNetScalar<&ZnNBTNSDatagram::nscount_>, ZnNetScalar<&ZnNBTNSDatagram::arcount_>,
                   ZnNBTListField<&ZnNBTNSDatagram::questions_, 0>, ZnNBTListField<&ZnNBTNSDatagram::answers_, 1>,
                   ZnNBTListField<&ZnNBTNSDatagram::authorities_, 2>,
                   ZnNBTListField<&ZnNBTNSDatagram::additionals_, 3>>;

 private:
  // Points each resource in the list at this packet, skipping those that already do.
  void Adopt(Resources& list);
  // Clears header fields and the reached-mask, not the lists.
  void Reset();
};

template <uint32_t Bit>
uint32_t ZnNBTNSDatagram::Count() const {
  // The count is an upper bound and not a promise: a header announcing 65535 questions with bytes
  // for two ends in a failed third entry.
  if constexpr (Bit == 0) return qdcount_;
  if constexpr (Bit == 1) return ancount_;
  if constexpr (Bit == 2) return nscount_;
  if constexpr (Bit == 3) return arcount_;
}

template <uint32_t Bit>
uint32_t ZnNBTNSDatagramResource::Count() const {
  // An address entry takes six bytes, so an rdlength of 18 gives three entries; the division drops
  // a remainder.
  if constexpr (Bit == 0) return rdlength_ / 6;
  // The data is a two-byte flag word and four bytes per address. Three addresses make an rdlength
  // of 14, and 14 >> 2 is 3, because the shift discards the flag word's two bytes.
  if constexpr (Bit == 1) return rdlength_ >> 2;
  // Here rdlength plays no part; the count comes from the byte in front of the list.
  if constexpr (Bit == 2) return num_names_;
}

template <uint32_t Bit>
auto ZnNBTNSDatagramResource::MakeEntry() const {
  // The return type is deduced for each Bit separately, which works because the branches not taken
  // are discarded at compile time.
  if constexpr (Bit == 0) return ZnNBTNSDatagramAddress();
  if constexpr (Bit == 1) return ZnInetAddr();
  if constexpr (Bit == 2) return ZnNBTNSDatagramNode();
}

// The layouts of the RDATA forms, each starting with rdlength. Forms of fixed size demand their
// exact length on read, for instance 6 for nbSingle: two flag bytes and a four-byte address. In
// nbstat a count byte, 18 bytes per name and 46 bytes of statistics follow, so three names take 1
// + 54 + 46 = 101 bytes. All has to list each member used by a form, or equality would overlook a
// difference in it.
struct ZnNBTNSDatagramResource::RData : ZnNBTSwitch<RData> {
  using R = ZnNBTNSDatagramResource;
  using A = ZnSMBCFields<ZnNBTExpect<&R::rdlength_, 4>, ZnNetScalar<&R::address_>>;
  using NS = ZnSMBCFields<ZnSelfChecked<ZnNetScalar<&R::rdlength_>>, ZnNBTNameField<&R::nsdname_, &R::nsdnameRead_>>;
  using NullQuery = ZnSMBCFields<ZnNBTExpect<&R::rdlength_, 0>>;
  using NBQuery = ZnSMBCFields<ZnSelfChecked<ZnNetScalar<&R::rdlength_>>, ZnNBTListField<&R::addresses_, 0>>;
  using Flags = ZnNetBitWord<2, ZnNetBit<&R::group_, 1>, ZnNetBit<&R::ont_, 3>, ZnNetBitPad<4>, ZnNetBitPad<8>>;
  using NBSingle = ZnSMBCFields<ZnNBTExpect<&R::rdlength_, 6>, Flags, ZnNetScalar<&R::address_>>;
  using WackWord = ZnNetBitWord<2, ZnNetBit<&R::wack_r_, 1>, ZnNetBit<&R::wack_opcode_, 4>, ZnNetBit<&R::wack_aa_, 1>,
                                ZnNetBit<&R::wack_tc_, 1>, ZnNetBit<&R::wack_rd_, 1>, ZnNetBit<&R::wack_ra_, 1>,
                                ZnNetBitPad<2>, ZnNetBit<&R::wack_b_, 1>, ZnNetBit<&R::wack_rcode_, 4>>;
  using Wack = ZnSMBCFields<ZnNBTExpect<&R::rdlength_, 2>, WackWord>;
  using MultiHomed = ZnSMBCFields<ZnNetScalar<&R::rdlength_>, Flags, ZnNBTListField<&R::mh_addresses_, 1>>;
  using Statistics = ZnNBTBlock<ZnSMBCFields<
      ZnNetScalar<&R::unit_id0_>, ZnNetScalar<&R::unit_id1_>, ZnNetScalar<&R::unit_id2_>, ZnNetScalar<&R::jumpers_>,
      ZnNetScalar<&R::test_result_>, ZnNetScalar<&R::version_number_>, ZnNetScalar<&R::period_of_statistics_>,
      ZnNetScalar<&R::number_of_crcs_>, ZnNetScalar<&R::number_alignment_errors_>,
      ZnNetScalar<&R::number_of_collisions_>, ZnNetScalar<&R::number_send_aborts_>, ZnNetScalar<&R::number_good_sends_>,
      ZnNetScalar<&R::number_good_receives_>, ZnNetScalar<&R::number_retransmits_>,
      ZnNetScalar<&R::number_no_resource_conditions_>, ZnNetScalar<&R::number_free_command_blocks_>,
      ZnNetScalar<&R::total_number_command_blocks_>, ZnNetScalar<&R::max_total_number_command_blocks_>,
      ZnNetScalar<&R::number_pending_sessions_>, ZnNetScalar<&R::max_number_pending_sessions_>,
      ZnNetScalar<&R::max_total_sessions_possible_>, ZnNetScalar<&R::session_data_packet_size_>>>;
  using NBStat = ZnSMBCFields<ZnNetScalar<&R::rdlength_>, ZnNetScalar<&R::num_names_>, ZnNBTListField<&R::nodelist_, 2>,
                              Statistics>;
  // Every RDATA member, for equality whatever the form.
  using All = ZnSMBCFields<ZnNetScalar<&R::rdlength_>, ZnNetScalar<&R::address_>,
                           ZnNBTNameField<&R::nsdname_, &R::nsdnameRead_>, ZnNBTListField<&R::addresses_, 0>, Flags,
                           WackWord, ZnNBTListField<&R::mh_addresses_, 1>, ZnNetScalar<&R::num_names_>,
                           ZnNBTListField<&R::nodelist_, 2>, Statistics>;

  // Calls f.template operator()<Fields>() for the resource's form; the
  // form without RDATA gives an empty layout.
  template <class F>
  static auto Visit(const R& r, F&& f) {
    // The branches must return the same type, since the function's own is deduced; a visitor has
    // to give one result type for all layouts.
    switch (r.RDataForm()) {
      // This layout has no rdlength either, so such a record packs to nothing after its ttl.
      case Form::none: return f.template operator()<ZnSMBCFields<>>();
      case Form::a: return f.template operator()<A>();
      case Form::ns: return f.template operator()<NS>();
      case Form::nullQuery: return f.template operator()<NullQuery>();
      // Entries go to the addresses list, whereas nbSingle below fills group, ont and address
      // directly; code that uses the result must look in the place that fits the form.
      case Form::nbQuery: return f.template operator()<NBQuery>();
      case Form::nbSingle: return f.template operator()<NBSingle>();
      // Reached from type NULL as well as type NB when the OPCODE is 7.
      case Form::wack: return f.template operator()<Wack>();
      case Form::multiHomed: return f.template operator()<MultiHomed>();
      case Form::nbstat: return f.template operator()<NBStat>();
    }
    // The cases above cover all enumerators; this return keeps a value on the path past the
    // switch.
    return f.template operator()<ZnSMBCFields<>>();
  }
};
