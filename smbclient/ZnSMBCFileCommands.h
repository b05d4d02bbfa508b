/*
 * Describes wire images by declaration instead of by hand-written packing code. Each record
 * derives from ZnSMBCRecord with itself as the template argument, declares its fields through
 * macros and lists them in Layout, whose order is the order on the wire. A new field therefore
 * needs both a declaration and a Layout entry. Parameter-word records also pass ZnSMBCWords to the
 * base, while byte-area records do not. Records of the same shape come from local macros that are
 * undefined again at the end.
 */
#pragma once
// The records of the client's core file commands: open, create, close,
// flush, read, write, delete, rename, move, set attributes, set times, and
// create and delete directory. Byte-area strings travel in the codeset the
// session negotiated (44 for Unicode); the codeset or flag a request-data
// record is built with is kept but never enters its image.

#include <cstdint>

#include "wire/ZnSMBCFields.h"

// ---- parameter words ----

class ZnSMBCOpen_ReqWords : public ZnSMBCRecord<ZnSMBCOpen_ReqWords, ZnSMBCWords> {
  // The path to open is not among these words: it travels in the byte area, as ZnSMBCOpen_ReqData.
  ZNSMBC_MEMBER(ZnSMBCAccessMode, access)
  ZNSMBC_MEMBER(ZnSMBCFileAttributes, attribs)  // search attributes

 public:
  using W = ZnSMBCOpen_ReqWords;
  using Layout = ZnSMBCFields<ZnF<&W::access_>, ZnF<&W::attribs_>>;
};

// With 16-bit attributes the image takes 2 + 2 + 4 + 4 + 2 = 14 bytes, or 7 parameter words. The
// 32-bit filesize cannot express a size of 4 GiB or more.
class ZnSMBCOpen_RespWords : public ZnSMBCRecord<ZnSMBCOpen_RespWords, ZnSMBCWords> {
  ZNSMBC_SCALAR(uint16_t, fid)
  ZNSMBC_MEMBER(ZnSMBCFileAttributes, attribs)
  ZNSMBC_SCALAR(uint32_t, modtime)  // seconds since 1970
  ZNSMBC_SCALAR(uint32_t, filesize)
  ZNSMBC_SCALAR(uint16_t, access)  // the access-mode word of the open file

 public:
  // Among the parameter-word records only the replies carry this macro; the request words do
  // without it.
  ZNSMBC_READERS(ZnSMBCOpen_RespWords)
  using W = ZnSMBCOpen_RespWords;
  using Layout =
      ZnSMBCFields<ZnF<&W::fid_>, ZnF<&W::attribs_>, ZnF<&W::modtime_>, ZnF<&W::filesize_>, ZnF<&W::access_>>;
};

class ZnSMBCSetAttributes_ReqWords : public ZnSMBCRecord<ZnSMBCSetAttributes_ReqWords, ZnSMBCWords> {
  // With 16-bit attributes, the two fields and the ten reserved bytes make 2 + 4 + 10 = 16 bytes,
  // or 8 words. Dropping the reserved part would change the word count of the command.
  ZNSMBC_MEMBER(ZnSMBCFileAttributes, attribs)
  ZNSMBC_SCALAR(uint32_t, modtime)

 public:
  using W = ZnSMBCSetAttributes_ReqWords;
  using Layout = ZnSMBCFields<ZnF<&W::attribs_>, ZnF<&W::modtime_>, ZnReserved<10>>;
};

class ZnSMBCSetTimes_ReqWords : public ZnSMBCRecord<ZnSMBCSetTimes_ReqWords, ZnSMBCWords> {
  // Three pairs of DOS date and time words follow the fid, date before time in each: 2 + 6 * 2 =
  // 14 bytes, or 7 words. Here modtime is only the time half of its pair, whereas in the open,
  // close and set-attributes records it is a full 32-bit time.
  ZNSMBC_SCALAR(uint16_t, fid)
  ZNSMBC_MEMBER(ZnSMBCDateEncoding, createdate)
  ZNSMBC_MEMBER(ZnSMBCTimeEncoding, createtime)
  ZNSMBC_MEMBER(ZnSMBCDateEncoding, accessdate)
  ZNSMBC_MEMBER(ZnSMBCTimeEncoding, accesstime)
  ZNSMBC_MEMBER(ZnSMBCDateEncoding, moddate)
  ZNSMBC_MEMBER(ZnSMBCTimeEncoding, modtime)

 public:
  using W = ZnSMBCSetTimes_ReqWords;
  using Layout = ZnSMBCFields<ZnF<&W::fid_>, ZnF<&W::createdate_>, ZnF<&W::createtime_>, ZnF<&W::accessdate_>,
                              ZnF<&W::accesstime_>, ZnF<&W::moddate_>, ZnF<&W::modtime_>>;
};

class ZnSMBCClose_ReqWords : public ZnSMBCRecord<ZnSMBCClose_ReqWords, ZnSMBCWords> {
  // The fid and the 32-bit time make 6 bytes, or 3 words.
  ZNSMBC_SCALAR(uint16_t, fid)
  ZNSMBC_SCALAR(uint32_t, modtime)

 public:
  using Layout = ZnSMBCFields<ZnF<&ZnSMBCClose_ReqWords::fid_>, ZnF<&ZnSMBCClose_ReqWords::modtime_>>;
};

class ZnSMBCFlush_ReqWords : public ZnSMBCRecord<ZnSMBCFlush_ReqWords, ZnSMBCWords> {
  ZNSMBC_SCALAR(uint16_t, fid)

 public:
  using Layout = ZnSMBCFields<ZnF<&ZnSMBCFlush_ReqWords::fid_>>;
};

// READ and WRITE requests share their words: fid, count, offset, and the
// bytes still to come.
class ZnSMBCRead_ReqWords : public ZnSMBCRecord<ZnSMBCRead_ReqWords, ZnSMBCWords> {
  // The 16-bit count limits one request to 65535 bytes, so a longer transfer takes several
  // requests with a rising offset. The offset has 32 bits and cannot reach past the first 4 GiB.
  // The image is 2 + 2 + 4 + 2 = 10 bytes, or 5 words.
  ZNSMBC_SCALAR(uint16_t, fid)
  ZNSMBC_SCALAR(uint16_t, count)
  ZNSMBC_SCALAR(uint32_t, offset)
  ZNSMBC_SCALAR(uint16_t, remaining)

 public:
  using W = ZnSMBCRead_ReqWords;
  using Layout = ZnSMBCFields<ZnF<&W::fid_>, ZnF<&W::count_>, ZnF<&W::offset_>, ZnF<&W::remaining_>>;
};

// The bytes returned, then four reserved words that must be zero.
class ZnSMBCRead_RespWords : public ZnSMBCRecord<ZnSMBCRead_RespWords, ZnSMBCWords> {
  // The same amount appears again as the length word of ZnSMBCRead_RespData. Nothing in the two
  // records ties them together, so a reader has to compare them itself.
  ZNSMBC_SCALAR(uint16_t, count)

 public:
  ZNSMBC_READERS(ZnSMBCRead_RespWords)
  using Layout = ZnSMBCFields<ZnF<&ZnSMBCRead_RespWords::count_>, ZnReserved<8, true>>;
};

class ZnSMBCWrite_ReqWords : public ZnSMBCRecord<ZnSMBCWrite_ReqWords, ZnSMBCWords> {
  // count is independent of the length word in ZnSMBCWrite_ReqData, so the caller has to set both
  // to the same amount.
  ZNSMBC_SCALAR(uint16_t, fid)
  ZNSMBC_SCALAR(uint16_t, count)
  ZNSMBC_SCALAR(uint32_t, offset)
  ZNSMBC_SCALAR(uint16_t, remaining)

 public:
  using W = ZnSMBCWrite_ReqWords;
  using Layout = ZnSMBCFields<ZnF<&W::fid_>, ZnF<&W::count_>, ZnF<&W::offset_>, ZnF<&W::remaining_>>;
};

// One 16-bit word of a reply: the bytes written, the new FID, the files moved.
#define ZNSMBC_ONE_WORD_REPLY(Name, field)              \
  class Name : public ZnSMBCRecord<Name, ZnSMBCWords> { \
    ZNSMBC_SCALAR(uint16_t, field)                      \
                                                        \
   public:                                              \
    ZNSMBC_READERS(Name)                                \
    using Layout = ZnSMBCFields<ZnF<&Name::field##_>>;  \
  };

// For this line the macro makes a member count_ and a Layout holding only that member, so the
// image is 2 bytes. The field argument also names the accessors, which is why it differs between
// these replies.
ZNSMBC_ONE_WORD_REPLY(ZnSMBCWrite_RespWords, count)
ZNSMBC_ONE_WORD_REPLY(ZnSMBCCreate_RespWords, fid)
ZNSMBC_ONE_WORD_REPLY(ZnSMBCMove_RespWords, count)

class ZnSMBCCreate_ReqWords : public ZnSMBCRecord<ZnSMBCCreate_ReqWords, ZnSMBCWords> {
  // Unlike the open request, this one has no access mode. The new file's path goes separately in
  // ZnSMBCCreate_ReqData.
  ZNSMBC_MEMBER(ZnSMBCFileAttributes, attribs)
  ZNSMBC_SCALAR(uint32_t, create_time)

 public:
  using Layout = ZnSMBCFields<ZnF<&ZnSMBCCreate_ReqWords::attribs_>, ZnF<&ZnSMBCCreate_ReqWords::create_time_>>;
};

// The search attributes of a DELETE or RENAME.
#define ZNSMBC_ATTRIBUTES_REQUEST(Name)                 \
  class Name : public ZnSMBCRecord<Name, ZnSMBCWords> { \
    ZNSMBC_MEMBER(ZnSMBCFileAttributes, attribs)        \
                                                        \
   public:                                              \
    using Layout = ZnSMBCFields<ZnF<&Name::attribs_>>;  \
  };

// The names themselves are in the matching byte-area records: one path for a delete, two for a
// rename.
ZNSMBC_ATTRIBUTES_REQUEST(ZnSMBCDelete_ReqWords)
ZNSMBC_ATTRIBUTES_REQUEST(ZnSMBCRename_ReqWords)

class ZnSMBCMove_ReqWords : public ZnSMBCRecord<ZnSMBCMove_ReqWords, ZnSMBCWords> {
  // Only the target tree has a field here. The three words make 6 bytes.
  ZNSMBC_SCALAR(uint16_t, tid2)  // the target tree
  ZNSMBC_SCALAR(uint16_t, openfunction)
  ZNSMBC_SCALAR(uint16_t, flags)

 public:
  using W = ZnSMBCMove_ReqWords;
  using Layout = ZnSMBCFields<ZnF<&W::tid2_>, ZnF<&W::openfunction_>, ZnF<&W::flags_>>;
};

// ---- byte areas ----

// The format byte 4 and one path; built with a flag (open, set attributes,
// create) or a codeset (delete, create and delete directory), kept only.
#define ZNSMBC_PATH_REQUEST(Name, field, Param)                    \
  class Name : public ZnSMBCRecord<Name> {                         \
    using WireString = ZnSMBCUniString<true, true>;                \
    ZNSMBC_MEMBER(WireString, field)                               \
    [[maybe_unused]] Param kept_{};                                \
                                                                   \
   public:                                                         \
    Name() : field##_(kUTF16LE) {}                                 \
    explicit Name(Param kept) : field##_(kUTF16LE), kept_(kept) {} \
    using Layout = ZnSMBCFields<ZnConst<4>, ZnF<&Name::field##_>>; \
  };

// The last argument is the type of the value kept. It selects what the explicit constructor
// accepts, but the string is set up as kUTF16LE whatever value is passed. The kept member is
// absent from Layout, and maybe_unused stops compilers from warning about a private field that is
// never read.
ZNSMBC_PATH_REQUEST(ZnSMBCOpen_ReqData, path, bool)
ZNSMBC_PATH_REQUEST(ZnSMBCSetAttributes_ReqData, path, bool)
ZNSMBC_PATH_REQUEST(ZnSMBCCreate_ReqData, path, bool)
ZNSMBC_PATH_REQUEST(ZnSMBCDelete_ReqData, path, unsigned int)
ZNSMBC_PATH_REQUEST(ZnSMBCCreateDir_ReqData, newdirname, unsigned int)
ZNSMBC_PATH_REQUEST(ZnSMBCDeleteDir_ReqData, removedirname, unsigned int)

// 4, the old name, 4, the new name.
class ZnSMBCRename_ReqData : public ZnSMBCRecord<ZnSMBCRename_ReqData> {
  using WireString = ZnSMBCUniString<true, true>;
  // Each name has its own format byte in Layout, so the two ZnConst<4> entries are not a
  // repetition to be merged.
  ZNSMBC_MEMBER(WireString, oldpath)
  ZNSMBC_MEMBER(WireString, newpath)
  [[maybe_unused]] unsigned int codeset_ = kUTF16LE;

 public:
  ZnSMBCRename_ReqData() : oldpath_(kUTF16LE), newpath_(kUTF16LE) {}
  // The argument is only stored: both names are set up as kUTF16LE, as in the default constructor.
  // ZnSMBCMove_RespData below differs, since its codeset does reach the string.
  explicit ZnSMBCRename_ReqData(unsigned int codeset) : oldpath_(kUTF16LE), newpath_(kUTF16LE), codeset_(codeset) {}
  using D = ZnSMBCRename_ReqData;
  using Layout = ZnSMBCFields<ZnConst<4>, ZnF<&D::oldpath_>, ZnConst<4>, ZnF<&D::newpath_>>;
};

// The old name directly followed by the new one, with no format bytes: in
// codeset 44 the block begins with a pad byte.
class ZnSMBCMove_ReqData : public ZnSMBCRecord<ZnSMBCMove_ReqData> {
  using WireString = ZnSMBCUniString<true, true>;
  // oldpath has to stay first in Layout: without format bytes, position alone tells the two names
  // apart.
  ZNSMBC_MEMBER(WireString, oldpath)
  ZNSMBC_MEMBER(WireString, newpath)
  [[maybe_unused]] unsigned int codeset_ = kUTF16LE;

 public:
  ZnSMBCMove_ReqData() : oldpath_(kUTF16LE), newpath_(kUTF16LE) {}
  // As in the rename record, the codeset given here is kept without changing how either name is
  // set up.
  explicit ZnSMBCMove_ReqData(unsigned int codeset) : oldpath_(kUTF16LE), newpath_(kUTF16LE), codeset_(codeset) {}
  using D = ZnSMBCMove_ReqData;
  using Layout = ZnSMBCFields<ZnF<&D::oldpath_>, ZnF<&D::newpath_>>;
};

// 1 (data block), the length word as the caller set it, then the bytes.
#define ZNSMBC_DATA_BLOCK(Name)                                                      \
  class Name : public ZnSMBCRecord<Name> {                                           \
    ZNSMBC_SCALAR(uint16_t, length)                                                  \
    ZNSMBC_MEMBER(ZnPacket, data)                                                    \
                                                                                     \
   public:                                                                           \
    ZNSMBC_READERS(Name)                                                             \
    using Layout = ZnSMBCFields<ZnConst<1>, ZnF<&Name::length_>, ZnF<&Name::data_>>; \
  };

// Used in both directions, for the data of a read reply and of a write request. Three data bytes
// with length set to 3 make an image of 1 + 2 + 3 = 6 bytes. Filling data does not update length.
ZNSMBC_DATA_BLOCK(ZnSMBCRead_RespData)
ZNSMBC_DATA_BLOCK(ZnSMBCWrite_ReqData)

// The name of the file that failed, present when the reply carried an
// error; read in the codeset kept, up to its terminator or the end.
class ZnSMBCMove_RespData : public ZnSMBCRecord<ZnSMBCMove_RespData> {
  using WireString = ZnSMBCUniString<true, true>;
  // Only this string can appear in the image. The codeset and the presence flag below steer how it
  // is handled and are not in Layout.
  ZNSMBC_MEMBER(WireString, errorpath)
  unsigned int codeset_ = kUTF16LE;
  // The block does not say whether it holds a name, so the caller has to decide this from the
  // reply's status. The default of false makes a default-built record read and write nothing.
  bool present_ = false;

  // Hides the three functions of the plain string field with versions that look at present_ first.
  // They are static, not virtual, and take effect because Layout names ErrorPath. All three must
  // use the same test, or the size computed would disagree with the bytes written.
  struct ErrorPath : ZnStringField<&ZnSMBCMove_RespData::errorpath_> {
    using Base = ZnStringField<&ZnSMBCMove_RespData::errorpath_>;
    // The offset is passed on because padding can make a string's size depend on where it starts
    // in the block.
    static uint32_t Size(ZnSMBCMove_RespData& r, uint32_t offset) { return r.present_ ? Base::Size(r, offset) : 0; }
    static void Write(ZnSMBCMove_RespData& r, unsigned char*& cursor, uint32_t offset) {
      if (r.present_) Base::Write(r, cursor, offset);
    }
    // An absent name counts as success and leaves cursor and remaining where they were, so an
    // empty block is accepted. A present one is read in codeset_, which must therefore be set
    // beforehand.
    static bool Read(ZnSMBCMove_RespData& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t offset) {
      if (!r.present_) return true;
      return r.errorpath_.Read(cursor, remaining, r.codeset_, offset, -1);
    }
  };

 public:
  ZnSMBCMove_RespData() : errorpath_(kUTF16LE) {}
  // The codeset goes to the string as well as to codeset_, so writing and reading start from the
  // same choice.
  ZnSMBCMove_RespData(unsigned int codeset, bool present) : errorpath_(codeset), codeset_(codeset), present_(present) {}
  // The delegated constructor finishes first, so codeset_ and present_ are in place when ReadBlock
  // reaches ErrorPath. Reading with the defaults would skip the name.
  ZnSMBCMove_RespData(const ZnSMBCPacket& block, unsigned int codeset, bool present)
      : ZnSMBCMove_RespData(codeset, present) {
    ReadBlock(block);
  }
  // cursor and remaining are the caller's own variables, so the caller sees how far the read went.
  // Code that needs the result of the read calls Read instead.
  ZnSMBCMove_RespData(const unsigned char*& cursor, uint32_t& remaining, unsigned int codeset, bool present)
      : ZnSMBCMove_RespData(codeset, present) {
    Read(cursor, remaining);
  }
  using ZnSMBCRecord<ZnSMBCMove_RespData>::Read;
  // The using declaration above keeps the two-argument Read visible, which this overload would
  // otherwise hide and which it calls itself. The codeset and flag are stored before that call and
  // stay in force for later reads and writes.
  uint32_t Read(const unsigned char*& cursor, uint32_t& remaining, unsigned int codeset, bool present) {
    codeset_ = codeset;
    present_ = present;
    return Read(cursor, remaining);
  }

  using Layout = ZnSMBCFields<ErrorPath>;
};

// These declarations keep each including source from instantiating the records' non-inline members
// again. A new record left out of both this list and the one in the .cpp still works through
// implicit instantiation, but one listed only here may fail to link.
extern template class ZnSMBCRecord<ZnSMBCOpen_ReqWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCOpen_RespWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCSetAttributes_ReqWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCSetTimes_ReqWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCClose_ReqWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCFlush_ReqWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCRead_ReqWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCRead_RespWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCWrite_ReqWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCWrite_RespWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCCreate_ReqWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCCreate_RespWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCDelete_ReqWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCRename_ReqWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCMove_ReqWords, ZnSMBCWords>;
extern template class ZnSMBCRecord<ZnSMBCMove_RespWords, ZnSMBCWords>;
// The byte-area records, including those made by macros, are named without a second argument, just
// as in their base clauses.
extern template class ZnSMBCRecord<ZnSMBCOpen_ReqData>;
extern template class ZnSMBCRecord<ZnSMBCSetAttributes_ReqData>;
extern template class ZnSMBCRecord<ZnSMBCCreate_ReqData>;
extern template class ZnSMBCRecord<ZnSMBCDelete_ReqData>;
extern template class ZnSMBCRecord<ZnSMBCCreateDir_ReqData>;
extern template class ZnSMBCRecord<ZnSMBCDeleteDir_ReqData>;
extern template class ZnSMBCRecord<ZnSMBCRename_ReqData>;
extern template class ZnSMBCRecord<ZnSMBCMove_ReqData>;
extern template class ZnSMBCRecord<ZnSMBCRead_RespData>;
extern template class ZnSMBCRecord<ZnSMBCWrite_ReqData>;
extern template class ZnSMBCRecord<ZnSMBCMove_RespData>;

#undef ZNSMBC_ONE_WORD_REPLY
#undef ZNSMBC_ATTRIBUTES_REQUEST
#undef ZNSMBC_PATH_REQUEST
#undef ZNSMBC_DATA_BLOCK
