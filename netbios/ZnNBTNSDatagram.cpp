/*
 * Reads and copies name-service packets and decides how the RDATA of each resource record is laid
 * out. Reading a packet clears its scalars, opens a name table, lets the record base walk the
 * header and the four lists, and then empties the lists that walk did not get to. A resource keeps
 * a pointer to its packet because its layout depends on the packet's OPCODE, so copying a packet
 * or setting a resource list points the copied resources at their new packet.
 */
#include "netbios/ZnNBTNSDatagram.h"

uint32_t ZnNBTNSDatagramQuestion::Read(const unsigned char*& cursor, uint32_t& remaining) {
  return zn_nbt_detail::ReadAfresh(*this, cursor, remaining);
}

uint32_t ZnNBTNSDatagramAddress::Read(const unsigned char*& cursor, uint32_t& remaining) {
  return zn_nbt_detail::ReadAfresh(*this, cursor, remaining);
}

uint32_t ZnNBTNSDatagramNode::Read(const unsigned char*& cursor, uint32_t& remaining) {
  return zn_nbt_detail::ReadAfresh(*this, cursor, remaining);
}

ZnNBTNSDatagramResource::ZnNBTNSDatagramResource(const ZnPacket& block, ZnNBTNSDatagram* packet) : packet_(packet) {
  const unsigned char* cursor = block.data.Data();
  uint32_t remaining = block.data.Length();
  Read(cursor, remaining);
}

ZnNBTNSDatagramResource::ZnNBTNSDatagramResource(const unsigned char*& cursor, uint32_t& remaining,
                                                 ZnNBTNSDatagram* packet)
    : packet_(packet) {
  Read(cursor, remaining);
}

// Maps RR_TYPE and the packet's OPCODE to a form. Type NB gives nbSingle under OPCODE 5 and
// multiHomed under 15; under an OPCODE without a case it gives none.
ZnNBTNSDatagramResource::Form ZnNBTNSDatagramResource::RDataForm() const {
  // Without a packet the OPCODE counts as 0, the query value, so a lone NB resource is treated as
  // an address list.
  const uint8_t opcode = packet_ != nullptr ? packet_->opcode() : 0;
  switch (rrtype_) {
    case kA: return Form::a;
    case kNS: return Form::ns;
    case kNULL:
      // RFC 1002 gives the WACK record type NULL with the flag word.
      if (opcode == ZnNBTNSDatagram::kWack) return Form::wack;
      return opcode == ZnNBTNSDatagram::kQuery ? Form::nullQuery : Form::none;
    case kNBSTAT: return Form::nbstat;
    case kNB:
      switch (opcode) {
        case ZnNBTNSDatagram::kQuery: return Form::nbQuery;
        case ZnNBTNSDatagram::kRegistration:
        case ZnNBTNSDatagram::kRelease:
        case ZnNBTNSDatagram::kRefresh:
        case ZnNBTNSDatagram::kRefreshAlt: return Form::nbSingle;
        case ZnNBTNSDatagram::kWack: return Form::wack;
        case ZnNBTNSDatagram::kMultiHomedRegistration: return Form::multiHomed;
      }
      return Form::none;
  }
  return Form::none;
}

void ZnNBTNSDatagramResource::Reset() {
  // Every field of the last packet goes; the lists keep their entries to be
  // read again in place.
  name_ = nsdname_ = ZnNBTName();
  // The name fields set these again as they decode, so a read that stops early leaves 0 for a name
  // it did not come to.
  nameRead_ = nsdnameRead_ = 0;
  rrtype_ = rrclass_ = rdlength_ = 0;
  ttl_ = address_ = 0;
  group_ = ont_ = num_names_ = 0;
  wack_r_ = wack_opcode_ = wack_aa_ = wack_tc_ = wack_rd_ = wack_ra_ = wack_b_ = wack_rcode_ = 0;
  unit_id0_ = unit_id1_ = unit_id2_ = 0;
  jumpers_ = test_result_ = 0;
  version_number_ = period_of_statistics_ = number_of_crcs_ = number_alignment_errors_ = 0;
  number_of_collisions_ = number_send_aborts_ = 0;
  number_good_sends_ = number_good_receives_ = 0;
  number_retransmits_ = number_no_resource_conditions_ = number_free_command_blocks_ = 0;
  total_number_command_blocks_ = max_total_number_command_blocks_ = number_pending_sessions_ = 0;
  max_number_pending_sessions_ = max_total_sessions_possible_ = session_data_packet_size_ = 0;
  // The list fields just OR their bits in, so a bit left from an earlier read would keep stale
  // entries alive.
  reached_ = 0;
  Dirty();
}

uint32_t ZnNBTNSDatagramResource::Read(const unsigned char*& cursor, uint32_t& remaining) {
  Reset();
  const uint32_t ok = ZnSMBCRecord::Read(cursor, remaining);
  // Bits 0, 1 and 2 stand for addresses, mh_addresses and nodelist. An nbQuery record that gets to
  // its list leaves reached_ at 1, so the other two lists are emptied.
  if ((reached_ & 1) == 0) addresses_.Flush();
  if ((reached_ & 2) == 0) mh_addresses_.Flush();
  if ((reached_ & 4) == 0) nodelist_.Flush();
  return ok;
}

uint32_t ZnNBTNSDatagramResource::Read(const unsigned char*& cursor, uint32_t& remaining, ZnNBTNSDatagram* packet) {
  // Has to come before the read, which asks for the packet's OPCODE as soon as it gets to the
  // RDATA.
  packet_ = packet;
  return Read(cursor, remaining);
}

ZnNBTNSDatagram::ZnNBTNSDatagram(const ZnPacket& block) {
  const unsigned char* cursor = block.data.Data();
  uint32_t remaining = block.data.Length();
  Read(cursor, remaining);
}

ZnNBTNSDatagram::ZnNBTNSDatagram(const ZnNBTNSDatagram& other)
    : ZnSMBCRecord(other),
      trn_id_(other.trn_id_),
      response_(other.response_),
      opcode_(other.opcode_),
      aa_(other.aa_),
      tc_(other.tc_),
      rd_(other.rd_),
      ra_(other.ra_),
      b_(other.b_),
      rcode_(other.rcode_),
      qdcount_(other.qdcount_),
      ancount_(other.ancount_),
      nscount_(other.nscount_),
      arcount_(other.arcount_),
      questions_(other.questions_),
      answers_(other.answers_),
      authorities_(other.authorities_),
      additionals_(other.additionals_) {
  // A copied resource keeps the packet pointer of its source, so without this step the new lists
  // would refer to the other packet.
  Adopt(answers_);
  Adopt(authorities_);
  Adopt(additionals_);
}

ZnNBTNSDatagram& ZnNBTNSDatagram::operator=(const ZnNBTNSDatagram& other) {
  if (this == &other) return *this;
  ZnSMBCRecord::operator=(other);
  trn_id_ = other.trn_id_;
  response_ = other.response_;
  opcode_ = other.opcode_;
  aa_ = other.aa_;
  tc_ = other.tc_;
  rd_ = other.rd_;
  ra_ = other.ra_;
  b_ = other.b_;
  rcode_ = other.rcode_;
  qdcount_ = other.qdcount_;
  ancount_ = other.ancount_;
  nscount_ = other.nscount_;
  arcount_ = other.arcount_;
  questions_ = other.questions_;
  // The setters copy the list and also adopt its resources, which plain member assignment would
  // not do.
  answers(other.answers_);
  authorities(other.authorities_);
  additionals(other.additionals_);
  Dirty();
  return *this;
}

void ZnNBTNSDatagram::Adopt(Resources& list) {
  // A resource packs by the OPCODE of the packet it travels in, and must not
  // point at a packet that may die before it.
  ZnDListIterator<ZnNBTNSDatagramResource> it(list);
  while (it++) {
    // Packet(this) marks a resource dirty, so one that already belongs here is skipped and not
    // made to repack.
    if (it.Current()->Packet() != this) it.Current()->Packet(this);
  }
}

void ZnNBTNSDatagram::answers(const Resources& list) {
  answers_ = list;
  Adopt(answers_);
  Dirty();
}

void ZnNBTNSDatagram::authorities(const Resources& list) {
  authorities_ = list;
  Adopt(authorities_);
  Dirty();
}

void ZnNBTNSDatagram::additionals(const Resources& list) {
  additionals_ = list;
  Adopt(additionals_);
  Dirty();
}

void ZnNBTNSDatagram::SetCountsFromLists() {
  qdcount(static_cast<uint16_t>(questions_.Length()));
  ancount(static_cast<uint16_t>(answers_.Length()));
  nscount(static_cast<uint16_t>(authorities_.Length()));
  arcount(static_cast<uint16_t>(additionals_.Length()));
}

void ZnNBTNSDatagram::Reset() {
  trn_id_ = 0;
  response_ = opcode_ = aa_ = tc_ = rd_ = ra_ = b_ = rcode_ = 0;
  qdcount_ = ancount_ = nscount_ = arcount_ = 0;
  // The lists stay filled at this point, so that ReadList can read into the entries they already
  // hold.
  reached_ = 0;
  Dirty();
}

uint32_t ZnNBTNSDatagram::Read(const unsigned char*& cursor, uint32_t& remaining) {
  Reset();
  // Pointer offsets count from the packet's first byte, so the table is opened while cursor still
  // stands there.
  zn_nbt_detail::NameTable names(cursor);
  const uint32_t ok = ZnSMBCRecord::Read(cursor, remaining);
  // A count of 0 needs no help here, since ReadList then flushes the list itself. These lines
  // serve a read that broke off before it got to a list.
  if ((reached_ & 1) == 0) questions_.Flush();
  if ((reached_ & 2) == 0) answers_.Flush();
  if ((reached_ & 4) == 0) authorities_.Flush();
  if ((reached_ & 8) == 0) additionals_.Flush();
  return ok;
}
