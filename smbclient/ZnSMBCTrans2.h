/*
 * Describes the trans2 blocks as records whose wire layout is picked at run time. A record stores
 * a selector (the subcommand, or the level for a directory entry) and its Layout maps that value
 * to a row of fields; a value without a row reads invalid. The selector and any codesets must
 * therefore be in place before the inherited Read runs, which is why the constructors and the
 * longer Read overloads store them first. Equality takes the listed wire fields whatever the row,
 * and leaves out the selector itself. For path and file-system queries the response data hands its
 * codeset and level on to a nested information record.
 */
#pragma once
// The contents of the client's trans2 blocks: the request's parameters, the
// response's parameters and data by subcommand, and one entry of a
// directory search answer.

#include <climits>
#include <cstdint>

#include "smbclient/ZnSMBCTrans.h"
#include "smbclient/ZnSMBCTrans2Info.h"
#include "smbclient/generated/smbclientvalues.h"

// One set of members serves all the request forms, and the subcommand's row says which of them
// travel and in what order. Find First carries attribs and a storage type but no sid, while Find
// Next starts with the sid and moves the flag word behind the resume key.
class ZnSMBCTrans2_ReqParams : public ZnSMBCRecord<ZnSMBCTrans2_ReqParams> {
  using Self = ZnSMBCTrans2_ReqParams;
  using Name = ZnSMBCUniString<true, true>;
  // The five flag members take one bit each in Flags; with 3 and 8 bits of padding they fill the
  // 16 bits of its two bytes. Each is a whole byte in memory, but a single bit on the wire.
  ZNSMBC_MEMBER(ZnSMBCFileAttributes, attribs)
  ZNSMBC_SCALAR(uint16_t, count)
  ZNSMBC_SCALAR(uint8_t, close_after_this)
  ZNSMBC_SCALAR(uint8_t, close_if_end)
  ZNSMBC_SCALAR(uint8_t, want_resume_keys)
  ZNSMBC_SCALAR(uint8_t, continue_from_last_end)
  ZNSMBC_SCALAR(uint8_t, backup)
  ZNSMBC_SCALAR(uint16_t, infolevel)
  ZNSMBC_SCALAR(uint32_t, storage_type)
  ZNSMBC_MEMBER(Name, filename)
  ZNSMBC_SCALAR(uint16_t, sid)
  ZNSMBC_SCALAR(uint32_t, resume)
  ZNSMBC_SCALAR(uint16_t, fid)
  uint32_t subcommand_ = 0;

  // The name is read in the encoding filename_ already has, so a codeset other than the default
  // must be set on it before reading. Offset 1 means no pad byte and -1 means no character limit.
  ZnSMBCStringArgs NameArgs(uint32_t) const { return {filename_.Encoding(), 1, -1}; }
  using Flags = ZnBitWord<2, ZnBit<&Self::close_after_this_, 1>, ZnBit<&Self::close_if_end_, 1>,
                          ZnBit<&Self::want_resume_keys_, 1>, ZnBit<&Self::continue_from_last_end_, 1>,
                          ZnBit<&Self::backup_, 1>, ZnBitPad<3>, ZnBitPad<8>>;
  using FileName = ZnSMBCTrans2String<&Self::filename_, &Self::NameArgs>;

 public:
  ZnSMBCTrans2_ReqParams() : filename_(kUTF16LE) {}
  // This is where a request gets its subcommand; there is no setter for it, so a default-built
  // record has to be replaced by assignment to take on another one.
  explicit ZnSMBCTrans2_ReqParams(uint32_t subcommand) : ZnSMBCTrans2_ReqParams() { subcommand_ = subcommand; }
  uint32_t Subcommand() const { return subcommand_; }

  using Layout = ZnSMBCLevelLayout<
      &Self::subcommand_,
      ZnSMBCFields<ZnF<&Self::attribs_>, ZnF<&Self::count_>, Flags, ZnF<&Self::infolevel_>, ZnF<&Self::storage_type_>,
                   ZnF<&Self::filename_>, ZnF<&Self::sid_>, ZnF<&Self::resume_>, ZnF<&Self::fid_>>,
      ZnLevel<ZnSMBClientValues::Trans2FindFirst2, ZnF<&Self::attribs_>, ZnF<&Self::count_>, Flags,
              ZnF<&Self::infolevel_>, ZnF<&Self::storage_type_>, FileName>,
      ZnLevel<ZnSMBClientValues::Trans2FindNext2, ZnF<&Self::sid_>, ZnF<&Self::count_>, ZnF<&Self::infolevel_>,
              ZnF<&Self::resume_>, Flags, FileName>,
      ZnLevel<ZnSMBClientValues::Trans2QueryFSInfo, ZnF<&Self::infolevel_>>,
      ZnLevel<ZnSMBClientValues::Trans2QueryPathInfo, ZnF<&Self::infolevel_>, ZnReserved<4>, FileName>,
      ZnLevel<ZnSMBClientValues::Trans2SetPathInfo, ZnF<&Self::infolevel_>, ZnReserved<4>, FileName>,
      ZnLevel<ZnSMBClientValues::Trans2SetFileInfo, ZnF<&Self::fid_>, ZnF<&Self::infolevel_>, ZnReserved<2>>>;
};

// The query subcommands have empty rows: they are known, but no parameter is taken from the block.
// Find Next has no sid in its answer (four words, 8 bytes, against 10 for Find First), so the sid
// must be kept from the Find First answer.
class ZnSMBCTrans2_RespParams : public ZnSMBCRecord<ZnSMBCTrans2_RespParams> {
  using Self = ZnSMBCTrans2_RespParams;
  ZNSMBC_SCALAR(uint16_t, sid)
  ZNSMBC_SCALAR(uint16_t, count)
  ZNSMBC_SCALAR(uint16_t, end_of_search)
  ZNSMBC_SCALAR(uint16_t, ea_error_offset)
  ZNSMBC_SCALAR(uint16_t, last_name_offset)
  uint32_t subcommand_ = 0;

 public:
  ZnSMBCTrans2_RespParams() = default;
  explicit ZnSMBCTrans2_RespParams(uint32_t subcommand) : subcommand_(subcommand) {}
  // The subcommand is set in the initialiser list because ReadBlock, in the body, already needs it
  // to choose the row. The outcome of the read is not handed back from here.
  ZnSMBCTrans2_RespParams(const ZnPacket& block, uint32_t subcommand) : subcommand_(subcommand) { ReadBlock(block); }
  // The cursor and the count are references, so the caller can go on behind the parameters with
  // what is left of the block.
  ZnSMBCTrans2_RespParams(const unsigned char*& cursor, uint32_t& remaining, uint32_t subcommand)
      : subcommand_(subcommand) {
    Read(cursor, remaining);
  }
  // Builds the members only: without a subcommand there is nothing to read.
  ZnSMBCTrans2_RespParams(const unsigned char*&, uint32_t&) {}

  using ZnSMBCRecord::Read;
  // Replaces the subcommand given at construction, so one record can be used for answers of
  // different kinds. The using line above is needed because this overload would otherwise hide the
  // inherited two-argument Read.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t subcommand) {
    subcommand_ = subcommand;
    return Read(cursor, remaining);
  }
  uint32_t Subcommand() const { return subcommand_; }

  // The set answers carry only the EA error offset, which is skipped.
  using Layout = ZnSMBCLevelLayout<
      &Self::subcommand_,
      ZnSMBCFields<ZnF<&Self::sid_>, ZnF<&Self::count_>, ZnF<&Self::end_of_search_>, ZnF<&Self::ea_error_offset_>,
                   ZnF<&Self::last_name_offset_>>,
      ZnLevel<ZnSMBClientValues::Trans2FindFirst2, ZnF<&Self::sid_>, ZnF<&Self::count_>, ZnF<&Self::end_of_search_>,
              ZnF<&Self::ea_error_offset_>, ZnF<&Self::last_name_offset_>>,
      ZnLevel<ZnSMBClientValues::Trans2FindNext2, ZnF<&Self::count_>, ZnF<&Self::end_of_search_>,
              ZnF<&Self::ea_error_offset_>, ZnF<&Self::last_name_offset_>>,
      ZnLevel<ZnSMBClientValues::Trans2QueryFSInfo>, ZnLevel<ZnSMBClientValues::Trans2QueryPathInfo>,
      ZnLevel<ZnSMBClientValues::Trans2SetPathInfo, ZnReserved<2>>,
      ZnLevel<ZnSMBClientValues::Trans2SetFileInfo, ZnReserved<2>>>;
};

// A nested information record that takes the outer record's codeset and
// level before it reads.
template <auto M, auto Codeset, auto Level>
struct ZnSMBCInfoField : ZnNestedField<M> {
  // Only reading is replaced; sizing and packing come from ZnNestedField and get nothing from the
  // outer record here. A nested record that is to be packed must therefore already hold its own
  // level.
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    // The nested Read answers 0 on failure, and passing that on as false fails the outer record
    // too, for instance when the level has no row in the nested layout.
    return (r.*M).Read(cursor, remaining, r.*Codeset, r.*Level) != 0;
  }
};

// The subcommand alone picks the row here; the level matters one step further down. With a path
// query at level 0x102, fileinfo reads 8 + 8 + 4 + 1 + 1 = 22 bytes. Search answers stay one
// undivided block in data, and the set subcommands have no data.
class ZnSMBCTrans2_RespData : public ZnSMBCRecord<ZnSMBCTrans2_RespData> {
  using Self = ZnSMBCTrans2_RespData;
  ZNSMBC_MEMBER(ZnPacket, data)
  ZNSMBC_MEMBER(ZnSMBCTrans2_FILEINFO, fileinfo)
  ZNSMBC_MEMBER(ZnSMBCTrans2_FSINFO, fsinfo)
  uint32_t codeset_ = 0;
  uint32_t subcommand_ = 0;
  // Handed to the nested record, which stores its own copy; it plays no part in splitting a search
  // answer, which is kept raw.
  uint32_t level_ = 0;

 public:
  ZnSMBCTrans2_RespData() = default;
  ZnSMBCTrans2_RespData(uint32_t codeset, uint32_t subcommand, uint32_t level)
      : codeset_(codeset), subcommand_(subcommand), level_(level) {}
  ZnSMBCTrans2_RespData(const ZnPacket& block, uint32_t codeset, uint32_t subcommand, uint32_t level)
      : ZnSMBCTrans2_RespData(codeset, subcommand, level) {
    ReadBlock(block);
  }
  ZnSMBCTrans2_RespData(const unsigned char*& cursor, uint32_t& remaining, uint32_t codeset, uint32_t subcommand,
                        uint32_t level)
      : ZnSMBCTrans2_RespData(codeset, subcommand, level) {
    Read(cursor, remaining);
  }
  // Takes no bytes: cursor and count stay as they were, since neither subcommand nor level is
  // known yet.
  ZnSMBCTrans2_RespData(const unsigned char*&, uint32_t&) {}

  using ZnSMBCRecord::Read;
  // All three selectors are plain uint32_t values, so the compiler accepts them in a wrong order:
  // codeset first, then subcommand, then level. They must be stored before the inner Read, which
  // uses all three for the query answers.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t codeset, uint32_t subcommand,
                uint32_t level) {
    codeset_ = codeset;
    subcommand_ = subcommand;
    level_ = level;
    return Read(cursor, remaining);
  }
  uint32_t Codeset() const { return codeset_; }
  uint32_t Subcommand() const { return subcommand_; }
  uint32_t Level() const { return level_; }

  using Layout = ZnSMBCLevelLayout<
      &Self::subcommand_, ZnSMBCFields<ZnF<&Self::data_>, ZnF<&Self::fileinfo_>, ZnF<&Self::fsinfo_>>,
      ZnLevel<ZnSMBClientValues::Trans2FindFirst2, ZnF<&Self::data_>>,
      ZnLevel<ZnSMBClientValues::Trans2FindNext2, ZnF<&Self::data_>>,
      ZnLevel<ZnSMBClientValues::Trans2QueryPathInfo,
              ZnSMBCInfoField<&Self::fileinfo_, &Self::codeset_, &Self::level_>>,
      ZnLevel<ZnSMBClientValues::Trans2QueryFSInfo, ZnSMBCInfoField<&Self::fsinfo_, &Self::codeset_, &Self::level_>>,
      ZnLevel<ZnSMBClientValues::Trans2SetPathInfo>, ZnLevel<ZnSMBClientValues::Trans2SetFileInfo>>;
};

// One entry of a search answer at the both-directory level (0x104).
class ZnSMBCTrans2_DIRENTRY : public ZnSMBCRecord<ZnSMBCTrans2_DIRENTRY> {
  using Self = ZnSMBCTrans2_DIRENTRY;
  using Name = ZnSMBCUniString<true, true>;
  // The lengths filename_len and shortname_len count bytes, not characters; Limit turns them into
  // character limits before the names are read.
  ZNSMBC_SCALAR(uint32_t, next_offset)
  ZNSMBC_SCALAR(uint32_t, index)
  ZNSMBC_MEMBER(ZnSMBCLongTimeEncoding, create_time)
  ZNSMBC_MEMBER(ZnSMBCLongTimeEncoding, last_access_time)
  ZNSMBC_MEMBER(ZnSMBCLongTimeEncoding, last_write_time)
  ZNSMBC_MEMBER(ZnSMBCLongTimeEncoding, last_change_time)
  ZNSMBC_SCALAR(uint64_t, file_size)
  ZNSMBC_SCALAR(uint64_t, alloc_size)
  ZNSMBC_MEMBER(ZnSMBCFileXAttributes, xattribs)
  ZNSMBC_SCALAR(uint32_t, filename_len)
  ZNSMBC_SCALAR(uint32_t, ea_size)
  ZNSMBC_SCALAR(uint8_t, shortname_len)
  ZNSMBC_MEMBER(Name, shortname)
  ZNSMBC_MEMBER(ZnSMBCPacket, pad)
  ZNSMBC_MEMBER(Name, filename)
  uint32_t name_codeset_ = 0;
  // Kept apart from the long name's codeset, so the two names of one entry can be read in
  // different encodings.
  uint32_t short_codeset_ = 0;
  uint32_t level_ = 0;
  // Added to the bytes read so far when the long name's pad byte is decided, because the entry's
  // own count starts again at 0 for every entry.
  uint32_t base_ = 0;

  // The sum of the fixed fields before the short name: 2 x 4 + 4 x 8 + 2 x 8 + 3 x 4 + 1 + 1
  // reserved = 70. The long name then starts at 70 + 24 = 94; if the short name ended at 78,
  // PadBytes gives 16. Changing a field ahead of the name means changing this number.
  static constexpr uint32_t kShortNameAt = 70;
  static constexpr uint32_t kShortNameSlot = 24;
  static constexpr uint32_t kShortNameChars = 12;

  // Turns a byte count into a character limit: 24 bytes are 12 characters in UTF-16 but 24 in an
  // 8-bit codeset, and an odd UTF-16 count is rounded down. The cap is needed because a larger
  // value could turn negative as an int, and a negative limit means none at all.
  static int Limit(uint32_t codeset, uint32_t bytes) {
    const uint32_t chars = codeset == kUTF16LE ? bytes / 2 : bytes;
    return chars > INT_MAX ? INT_MAX : static_cast<int>(chars);
  }
  ZnSMBCStringArgs ShortArgs(uint32_t) const { return {short_codeset_, 1, Limit(short_codeset_, shortname_len_)}; }
  // Unlike the short name, this one may have a pad byte in front, so the real offset is passed:
  // with 94 bytes consumed and a base of 1 it is 95.
  ZnSMBCStringArgs NameArgs(uint32_t consumed) const {
    return {name_codeset_, consumed + base_, Limit(name_codeset_, filename_len_)};
  }
  // The rest of the 24-byte short-name slot, counted from where the short
  // name really ended, so that the long name is found at its place even
  // when the count and the name disagree.
  int64_t PadBytes(uint32_t consumed) const { return int64_t{kShortNameAt} + kShortNameSlot - consumed; }

  // The short name: its count fits the slot and the name holds at most 12
  // characters.
  struct ShortName : ZnSMBCTrans2String<&Self::shortname_, &Self::ShortArgs> {
    template <class R>
    static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t consumed) {
      // Checked before any of the name is read: a count of 24 just fills the slot, 25 fails the
      // entry.
      if (r.shortname_len_ > kShortNameSlot) return false;
      if (!ZnSMBCTrans2String<&Self::shortname_, &Self::ShortArgs>::Read(r, cursor, remaining, consumed)) return false;
      // Matters for 8-bit names: a count of 20 passes the slot check and allows 20 characters, of
      // which 12 are accepted. In UTF-16 the slot check already limits the name to 12.
      return r.shortname_.Value().Length() <= kShortNameChars;
    }
  };

 public:
  static constexpr uint32_t kBothDirectory = 0x104;

  // Level 0 has no row, so an entry built this way reads invalid until a level is given.
  ZnSMBCTrans2_DIRENTRY() : shortname_(kUTF16LE), filename_(kUTF16LE) {}
  ZnSMBCTrans2_DIRENTRY(uint32_t nameCodeset, uint32_t shortCodeset, uint32_t level, uint32_t base)
      : ZnSMBCTrans2_DIRENTRY() {
    Keep(nameCodeset, shortCodeset, level, base);
  }
  ZnSMBCTrans2_DIRENTRY(const ZnPacket& block, uint32_t nameCodeset, uint32_t shortCodeset, uint32_t level,
                        uint32_t base)
      : ZnSMBCTrans2_DIRENTRY(nameCodeset, shortCodeset, level, base) {
    ReadBlock(block);
  }
  ZnSMBCTrans2_DIRENTRY(const unsigned char*& cursor, uint32_t& remaining, uint32_t nameCodeset, uint32_t shortCodeset,
                        uint32_t level, uint32_t base)
      : ZnSMBCTrans2_DIRENTRY(nameCodeset, shortCodeset, level, base) {
    Read(cursor, remaining);
  }

  using ZnSMBCRecord::Read;
  // Lets one entry object walk through a search answer, with a new base for each entry.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, uint32_t nameCodeset, uint32_t shortCodeset,
                uint32_t level, uint32_t base) {
    Keep(nameCodeset, shortCodeset, level, base);
    return Read(cursor, remaining);
  }
  uint32_t Level() const { return level_; }
  uint32_t Base() const { return base_; }

  using Layout = ZnSMBCLevelLayout<
      &Self::level_,
      ZnSMBCFields<ZnF<&Self::next_offset_>, ZnF<&Self::index_>, ZnF<&Self::create_time_>,
                   ZnF<&Self::last_access_time_>, ZnF<&Self::last_write_time_>, ZnF<&Self::last_change_time_>,
                   ZnF<&Self::file_size_>, ZnF<&Self::alloc_size_>, ZnF<&Self::xattribs_>, ZnF<&Self::filename_len_>,
                   ZnF<&Self::ea_size_>, ZnF<&Self::shortname_len_>, ZnF<&Self::shortname_>, ZnF<&Self::pad_>,
                   ZnF<&Self::filename_>>,
      ZnLevel<kBothDirectory, ZnF<&Self::next_offset_>, ZnF<&Self::index_>, ZnF<&Self::create_time_>,
              ZnF<&Self::last_access_time_>, ZnF<&Self::last_write_time_>, ZnF<&Self::last_change_time_>,
              ZnF<&Self::file_size_>, ZnF<&Self::alloc_size_>, ZnF<&Self::xattribs_>, ZnF<&Self::filename_len_>,
              ZnF<&Self::ea_size_>, ZnF<&Self::shortname_len_>, ZnReserved<1>, ShortName,
              ZnTakeBlock<&Self::pad_, &Self::PadBytes>, ZnSMBCTrans2String<&Self::filename_, &Self::NameArgs>>>;

 private:
  // Shared by the constructor and Read so that no selector is forgotten: the layout looks at the
  // level, and the name arguments at the codesets and the base, while the read is under way.
  void Keep(uint32_t nameCodeset, uint32_t shortCodeset, uint32_t level, uint32_t base) {
    name_codeset_ = nameCodeset;
    short_codeset_ = shortCodeset;
    level_ = level;
    base_ = base;
  }
};
