#pragma once
// One received SMB message, the command block being processed and the reply
// being built for it; a session keeps one and reuses it for every message.

#include <cstdint>
#include <memory>

#include "smb/ZnNetBIOSMessage.h"
#include "wire/ZnSMBHeader.h"

class ZnSessionServices;

class ZnSMBRequest {
 public:
  // Flags byte of every reply: the reply bit.
  static constexpr uint8_t def_resp_flg = 0x80;
  static constexpr uint32_t kHeaderSize = ZnSMBHeader::kSize;
  // Header, word count and byte count: the smallest message.
  static constexpr uint32_t kMinMessage = kHeaderSize + 3;
  // Bound on one reply; nothing the handlers build comes near it.
  static constexpr uint32_t kMaxReply = ZnNetBIOSMessage::kMaxSize;

  // What Process reports to the session.
  enum Result : unsigned int {
    kDone = 0,         // reply sent, or nothing to send
    kUndecodable = 1,  // malformed message, or too few parameter words
    kNoTree = 2,       // no tree for the TID: the session answers ERRSRV/ERRinvid
    kNextAndX = 4,     // the request now describes the next command of the chain
    kWait = 5,         // the handler waits for an asynchronous completion
    kPark = 6,         // the handler waits for a lock: the session takes the message
  };

  explicit ZnSMBRequest(ZnSessionServices& session);
  ZnSMBRequest(const ZnSMBRequest&) = delete;
  ZnSMBRequest& operator=(const ZnSMBRequest&) = delete;
  ~ZnSMBRequest();

  // Takes a received message and parses its header and first block. False
  // when the message is too short, lacks the 0xFF "SMB" signature, or its
  // word or byte count runs past its end; Process then reports kUndecodable.
  bool AssignNewMessage(std::unique_ptr<ZnNetBIOSMessage> message);
  // Runs the current command block; a Result.
  unsigned int Process();

  // Makes room for n more reply bytes (creating the reply with the request's
  // header on the first call). False, with nothing changed, when memory runs
  // out or the reply would grow beyond kMaxReply.
  bool Alloc(uint32_t n);
  // The next reply block's words start after the word count at the cursor.
  void AdvanceResponse() { replyWords_ = replyCursor_ + 1; }
  // Reply bytes written so far.
  uint32_t HowBig() const;
  void SetError(uint32_t value);
  void SetNTError(uint32_t code);
  void SetNTWarning(uint32_t code);
  // The reply's error value, 0 when there is none (or no reply).
  uint32_t GetError() const;
  // A raw reply of n bytes with no SMB header (READ_RAW); null on failure.
  unsigned char* GetRawMessage(uint32_t n);
  // Trims the raw reply to n bytes.
  bool SetRawMessage(uint32_t n);
  // The encoding of strings: the request's while it is decoded, the reply's
  // once the reply is under way.
  unsigned int EncPacket() const;
  bool Unicode() const;
  bool NTStatus() const;
  // Byte i of the parameter words; 0 beyond them.
  uint8_t Word(uint16_t i) const;
  // Sends the reply (if any) through the session's circuit and releases it.
  void SendResponse();
  // Drops the reply unsent; the request then answers nothing.
  void DiscardReply();
  // Sets the command byte of the reply (a WRITE_RAW ends as WRITE_COMPLETE).
  void SetReplyCommand(uint8_t command) { SetReplyByte(4, command); }

  // Ends the current AndX reply block: when a command follows, its offset
  // (HowBig) goes into bytes 2-3 of the block's words; then the next block's
  // words start at the cursor.
  void CompleteAndXBlock();

  // Header and current block of the request.
  const unsigned char* Header() const { return header_; }
  uint8_t Command() const { return command_; }
  uint8_t ErrorClass() const { return errorClass_; }
  uint16_t ErrorCode() const { return errorCode_; }
  uint8_t Flags() const { return flags_; }
  uint16_t Flags2() const { return flags2_; }
  uint16_t Tid() const { return tid_; }
  uint16_t Pid() const { return pid_; }
  // The UID the request acts under: the header's (0 without user-level
  // security), except that the commands chained behind a successful
  // SESSION_SETUP_ANDX act under the UID that setup created.
  uint16_t Uid() const { return uid_; }
  uint16_t Mid() const { return mid_; }
  uint8_t WordCount() const { return wordCount_; }
  const unsigned char* Words() const { return words_; }
  uint16_t ByteCount() const { return byteCount_; }
  const unsigned char* Bytes() const { return bytes_; }
  uint8_t AndXCommand() const { return andxCommand_; }
  uint16_t AndXOffset() const { return andxOffset_; }
  // From byte 0 of the SMB message to the end of the first byte area.
  uint32_t MessageLength() const { return messageLength_; }
  // One past the last byte received.
  const unsigned char* MessageEnd() const;
  bool HasMessage() const { return message_ != nullptr; }
  ZnSessionServices& Session() const { return session_; }

  // The parameter and data blocks of the last TRANSACTION2 request.
  const unsigned char* Trans2Parameters() const { return trans2Parameters_; }
  uint32_t Trans2ParametersLength() const { return trans2ParametersLength_; }
  const unsigned char* Trans2Data() const { return trans2Data_; }
  uint32_t Trans2DataLength() const { return trans2DataLength_; }
  void SetTrans2Blocks(const unsigned char* parameters, uint32_t parametersLength, const unsigned char* data,
                       uint32_t dataLength);

  // The reply under construction.
  uint8_t ReplyFlags() const { return replyFlags_; }
  void SetReplyFlags(uint8_t flags) { replyFlags_ = flags; }
  bool ReplyMode() const { return replyMode_; }
  void SetReplyMode() { replyMode_ = true; }
  bool HasReply() const { return reply_ != nullptr; }
  unsigned char* ReplyCursor() { return replyCursor_; }
  unsigned char* ReplyWords() { return replyWords_; }
  // Moves the reply cursor on by n bytes already written (within Alloc'ed room).
  void AdvanceReplyCursor(uint32_t n) { replyCursor_ += n; }
  // The whole reply so far; null when there is none.
  const unsigned char* ReplyData() const;

  // The key under which the session parks the message.
  uint32_t Key() const { return key_; }
  void SetKey(uint32_t key) { key_ = key; }
  // The FID of the open that an earlier block of this message's AndX chain
  // made; 0 when none has. Chained commands act on that file.
  uint16_t ChainFid() const { return chainFid_; }
  void SetChainFid(uint16_t fid) { chainFid_ = fid; }
  // The result of the last handler Process called.
  uint32_t LastResult() const { return result_; }
  // Hands the message to the session (to park it); the request holds none.
  std::unique_ptr<ZnNetBIOSMessage> TakeMessage();

 private:
  friend class ZnSMBDispatch;

  // Loads the block whose word-count byte is at offset start; false when it
  // does not lie wholly inside the message.
  bool LoadBlock(uint32_t start);
  void StartErrorBlock();
  void SetReplyByte(uint32_t offset, uint8_t value);

  ZnSessionServices& session_;
  std::unique_ptr<ZnNetBIOSMessage> message_;
  const unsigned char* header_ = nullptr;
  const unsigned char* cursor_ = nullptr;
  uint32_t messageLength_ = 0;
  bool decodable_ = false;

  uint8_t command_ = 0xFF;
  uint8_t errorClass_ = 0;
  uint16_t errorCode_ = 0;
  uint8_t flags_ = 0;
  uint8_t replyFlags_ = def_resp_flg;
  uint16_t flags2_ = 0;
  uint16_t tid_ = 0;
  uint16_t pid_ = 0;
  uint16_t uid_ = 0;
  uint16_t mid_ = 0;
  uint8_t wordCount_ = 0;
  const unsigned char* words_ = nullptr;
  uint16_t byteCount_ = 0;
  const unsigned char* bytes_ = nullptr;
  uint8_t andxCommand_ = 0xFF;
  uint16_t andxOffset_ = 0;

  std::unique_ptr<ZnNetBIOSMessage> reply_;
  uint32_t replySize_ = 0;
  unsigned char* replyCursor_ = nullptr;
  unsigned char* replyWords_ = nullptr;
  bool replyMode_ = false;
  bool rawReply_ = false;

  const unsigned char* trans2Parameters_ = nullptr;
  uint32_t trans2ParametersLength_ = 0;
  const unsigned char* trans2Data_ = nullptr;
  uint32_t trans2DataLength_ = 0;

  uint32_t key_ = 0;
  uint32_t result_ = 2;
  uint16_t chainFid_ = 0;
};
