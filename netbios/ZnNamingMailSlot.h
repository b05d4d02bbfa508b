#pragma once
// The SMB messages that travel as datagram user data: a Transaction write to
// a mailslot around a message, and the messenger popups (as a mailslot write
// and as a Send Message request).

#include <cstdint>

#include "foundation/ZnStructPaddedString.h"
#include "netbios/ZnNBTField.h"

using ZnNamingString = ZnStructPaddedString<terminator::zero, 0, 0>;
using ZnNamingText = ZnStructPaddedString<terminator::none, 0, 0>;

namespace zn_mailslot_detail {

// The SMB header and Transaction words up to the byte count, little-endian;
// the counts and the data offset are set by Pack from the lengths.
template <class R>
using TransactionHead =
    ZnSMBCFields<ZnConst<0xFF>, ZnConst<'S'>, ZnConst<'M'>, ZnConst<'B'>, ZnConst<0x25>, ZnReserved<19>, ZnF<&R::tid_>,
                 ZnF<&R::pid_>, ZnF<&R::uid_>, ZnF<&R::mid_>, ZnConst<17>, ZnReserved<2>,
                 ZnNBTDerived<ZnF<&R::totalDataCount_>>, ZnReserved<18>, ZnNBTDerived<ZnF<&R::dataCount_>>,
                 ZnNBTDerived<ZnF<&R::dataOffset_>>, ZnConst<3>, ZnReserved<1>, ZnConst<1>, ZnConst<0>, ZnConst<1>,
                 ZnConst<0>, ZnConst<2>, ZnConst<0>, ZnNBTDerived<ZnF<&R::byteCount_>>>;

inline constexpr uint32_t kHeadSize = 69;

}  // namespace zn_mailslot_detail

class ZnNamingSMBMailSlotTransaction : public ZnSMBCRecord<ZnNamingSMBMailSlotTransaction> {
  ZNSMBC_MEMBER(ZnNamingString, mailslotname)
  ZNSMBC_MEMBER(ZnPacket, packet)

 public:
  ZnNamingSMBMailSlotTransaction() = default;
  void Pack() override;

  uint16_t tid_ = 0;
  uint16_t pid_ = 0;
  uint16_t uid_ = 0;
  uint16_t mid_ = 0;
  uint16_t totalDataCount_ = 0;
  uint16_t dataCount_ = 0;
  uint16_t dataOffset_ = 0;
  uint16_t byteCount_ = 0;
  struct Body;
  using Layout = ZnSMBCFields<ZnNBTBlock<zn_mailslot_detail::TransactionHead<ZnNamingSMBMailSlotTransaction>>,
                              ZnNBTStringField<&ZnNamingSMBMailSlotTransaction::mailslotname_>,
                              ZnF<&ZnNamingSMBMailSlotTransaction::packet_>>;
};

class ZnSMBPopupMessage : public ZnSMBCRecord<ZnSMBPopupMessage> {
  ZNSMBC_MEMBER(ZnNamingString, mailslotname)
  ZNSMBC_MEMBER(ZnNamingString, sender)
  ZNSMBC_MEMBER(ZnNamingString, receiver)
  ZNSMBC_MEMBER(ZnNamingString, message)

 public:
  ZnSMBPopupMessage() = default;
  void Pack() override;

  // Always 0 in a popup.
  uint16_t tid_ = 0;
  uint16_t pid_ = 0;
  uint16_t uid_ = 0;
  uint16_t mid_ = 0;
  uint16_t totalDataCount_ = 0;
  uint16_t dataCount_ = 0;
  uint16_t dataOffset_ = 0;
  uint16_t byteCount_ = 0;
  using Layout =
      ZnSMBCFields<ZnNBTBlock<zn_mailslot_detail::TransactionHead<ZnSMBPopupMessage>>,
                   ZnNBTStringField<&ZnSMBPopupMessage::mailslotname_>, ZnNBTStringField<&ZnSMBPopupMessage::sender_>,
                   ZnNBTStringField<&ZnSMBPopupMessage::receiver_>, ZnNBTStringField<&ZnSMBPopupMessage::message_>>;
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
  using Layout = ZnSMBCFields<
      ZnNBTBlock<ZnSMBCFields<ZnConst<0xFF>, ZnConst<'S'>, ZnConst<'M'>, ZnConst<'B'>, ZnConst<0xD0>, ZnReserved<27>,
                              ZnConst<0>, ZnNBTDerived<ZnF<&ZnSMBPopupMessage2::byteCount_>>, ZnConst<4>>>,
      ZnNBTStringField<&ZnSMBPopupMessage2::sender_>, ZnConst<4>, ZnNBTStringField<&ZnSMBPopupMessage2::receiver_>,
      ZnConst<1>, ZnNBTDerived<ZnF<&ZnSMBPopupMessage2::textLength_>>, ZnNBTStringField<&ZnSMBPopupMessage2::message_>>;
};
