#pragma once
// The SMB messages that travel as datagram user data: a Transaction write to
// a mailslot around a message, and the messenger popups (as a mailslot write
// and as a Send Message request).

#include <cstdint>

#include "foundation/ZnStructPaddedString.h"
#include "netbios/ZnNBTField.h"
#include "wire/ZnSMBHeader.h"

using ZnNamingString = ZnStructPaddedString<terminator::zero, 0, 0>;
using ZnNamingText = ZnStructPaddedString<terminator::none, 0, 0>;

namespace zn_mailslot_detail {

// The header members of a mailslot write; the counts and the data offset
// are set by Pack from the lengths.
struct TransactionWords {
  uint16_t tid_ = 0;
  uint16_t pid_ = 0;
  uint16_t uid_ = 0;
  uint16_t mid_ = 0;
  uint16_t totalDataCount_ = 0;
  uint16_t dataCount_ = 0;
  uint16_t dataOffset_ = 0;
  uint16_t byteCount_ = 0;
};

// The SMB header and Transaction words up to the byte count, little-endian.
using W = TransactionWords;
using TransactionHead =
    ZnNBTBlock<ZnSMBCFields<ZnSMBHeaderField<0x25, &W::tid_, &W::pid_, &W::uid_, &W::mid_>, ZnConst<17>, ZnReserved<2>,
                            ZnNBTDerived<ZnF<&W::totalDataCount_>>, ZnReserved<18>, ZnNBTDerived<ZnF<&W::dataCount_>>,
                            ZnNBTDerived<ZnF<&W::dataOffset_>>, ZnConst<3>, ZnReserved<1>, ZnConst<1>, ZnConst<0>,
                            ZnConst<1>, ZnConst<0>, ZnConst<2>, ZnConst<0>, ZnNBTDerived<ZnF<&W::byteCount_>>>>;

inline constexpr uint32_t kHeadSize = 69;

}  // namespace zn_mailslot_detail

class ZnNamingSMBMailSlotTransaction : public ZnSMBCRecord<ZnNamingSMBMailSlotTransaction>,
                                       public zn_mailslot_detail::TransactionWords {
  ZNSMBC_MEMBER(ZnNamingString, mailslotname)
  ZNSMBC_MEMBER(ZnPacket, packet)

 public:
  ZnNamingSMBMailSlotTransaction() = default;
  void Pack() override;

  using Layout = ZnSMBCFields<zn_mailslot_detail::TransactionHead, ZnF<&ZnNamingSMBMailSlotTransaction::mailslotname_>,
                              ZnF<&ZnNamingSMBMailSlotTransaction::packet_>>;
};

// The fixed part of an arriving mailslot write as the intake reads it. Any
// word count is taken: the name stands after however many words came.
class ZnNamingMailSlotArrival : public ZnSMBCRecord<ZnNamingMailSlotArrival>,
                                public zn_mailslot_detail::TransactionWords {
 public:
  ZnNamingMailSlotArrival() = default;

  uint8_t wordCount_ = 0;
  using W = zn_mailslot_detail::TransactionWords;
  using Layout = ZnSMBCFields<ZnSMBHeaderField<0x25, &W::tid_, &W::pid_, &W::uid_, &W::mid_>,
                              ZnF<&ZnNamingMailSlotArrival::wordCount_>, ZnReserved<2>, ZnF<&W::totalDataCount_>,
                              ZnReserved<18>, ZnF<&W::dataCount_>, ZnF<&W::dataOffset_>>;
};

// TID, PID, UID and MID are always 0 in a popup.
class ZnSMBPopupMessage : public ZnSMBCRecord<ZnSMBPopupMessage>, public zn_mailslot_detail::TransactionWords {
  ZNSMBC_MEMBER(ZnNamingString, mailslotname)
  ZNSMBC_MEMBER(ZnNamingString, sender)
  ZNSMBC_MEMBER(ZnNamingString, receiver)
  ZNSMBC_MEMBER(ZnNamingString, message)

 public:
  ZnSMBPopupMessage() = default;
  void Pack() override;

  using Layout = ZnSMBCFields<zn_mailslot_detail::TransactionHead, ZnF<&ZnSMBPopupMessage::mailslotname_>,
                              ZnF<&ZnSMBPopupMessage::sender_>, ZnF<&ZnSMBPopupMessage::receiver_>,
                              ZnF<&ZnSMBPopupMessage::message_>>;
};

// The popup as an SMB Send Message request (command 0xD0).
class ZnSMBPopupMessage2 : public ZnSMBCRecord<ZnSMBPopupMessage2, ZnSMBPopupMessage> {
  ZNSMBC_MEMBER(ZnNamingString, sender)
  ZNSMBC_MEMBER(ZnNamingString, receiver)
  ZNSMBC_MEMBER(ZnNamingText, message)

 public:
  ZnSMBPopupMessage2() = default;
  void Pack() override;

  uint16_t byteCount_ = 0;
  uint16_t textLength_ = 0;
  using Layout =
      ZnSMBCFields<ZnNBTBlock<ZnSMBCFields<ZnSMBHeaderField<0xD0>, ZnConst<0>,
                                           ZnNBTDerived<ZnF<&ZnSMBPopupMessage2::byteCount_>>, ZnConst<4>>>,
                   ZnF<&ZnSMBPopupMessage2::sender_>, ZnConst<4>, ZnF<&ZnSMBPopupMessage2::receiver_>, ZnConst<1>,
                   ZnNBTDerived<ZnF<&ZnSMBPopupMessage2::textLength_>>, ZnF<&ZnSMBPopupMessage2::message_>>;
};
