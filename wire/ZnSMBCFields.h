#pragma once
// The SMB field records: the fields with an inner structure
// (a dialect entry, capabilities, access mode, DOS and extended attributes,
// DOS date and time, the 64-bit time, the open function, a print-queue
// entry), nested in the command records.

#include <cstdint>

#include "wire/ZnSMBCRecord.h"

// One dialect of a NEGOTIATE request: 0x02 and the NUL-ended name.
class ZnSMBCDialect : public ZnSMBCRecord<ZnSMBCDialect> {
  ZNSMBC_MEMBER(ZnSMBCAnsiString, string)

 public:
  ZNSMBC_READERS(ZnSMBCDialect)
  explicit ZnSMBCDialect(const char* name) : string_(name) {}
  using Layout = ZnSMBCFields<ZnConst<0x02>, ZnStringField<&ZnSMBCDialect::string_>>;
};

// The 32-bit capabilities word; reserved bits are ignored when read.
class ZnSMBCCapabilities : public ZnSMBCRecord<ZnSMBCCapabilities> {
  ZNSMBC_SCALAR(uint8_t, raw_mode)
  ZNSMBC_SCALAR(uint8_t, mpx_mode)
  ZNSMBC_SCALAR(uint8_t, unicode)
  ZNSMBC_SCALAR(uint8_t, large_files)
  ZNSMBC_SCALAR(uint8_t, nt_smbs)
  ZNSMBC_SCALAR(uint8_t, rpc_apis)
  ZNSMBC_SCALAR(uint8_t, nt_status)
  ZNSMBC_SCALAR(uint8_t, level_2_oplocks)
  ZNSMBC_SCALAR(uint8_t, lock_and_read)
  ZNSMBC_SCALAR(uint8_t, nt_find)
  ZNSMBC_SCALAR(uint8_t, dfs)
  ZNSMBC_SCALAR(uint8_t, large_readx)

 public:
  ZNSMBC_READERS(ZnSMBCCapabilities)
  using C = ZnSMBCCapabilities;
  using Layout = ZnSMBCFields<
      ZnBitWord<4, ZnBit<&C::raw_mode_, 1>, ZnBit<&C::mpx_mode_, 1>, ZnBit<&C::unicode_, 1>, ZnBit<&C::large_files_, 1>,
                ZnBit<&C::nt_smbs_, 1>, ZnBit<&C::rpc_apis_, 1>, ZnBit<&C::nt_status_, 1>,
                ZnBit<&C::level_2_oplocks_, 1>, ZnBit<&C::lock_and_read_, 1>, ZnBit<&C::nt_find_, 1>, ZnBitPad<2>,
                ZnBit<&C::dfs_, 1>, ZnBitPad<1>, ZnBit<&C::large_readx_, 1>, ZnBitPad<1>, ZnBitPad<8>, ZnBitPad<8>>>;
};

// The access-mode word of OPEN and OPEN_ANDX; a set reserved bit fails Read.
class ZnSMBCAccessMode : public ZnSMBCRecord<ZnSMBCAccessMode> {
  ZNSMBC_SCALAR(uint8_t, access)
  ZNSMBC_SCALAR(uint8_t, sharing)
  ZNSMBC_SCALAR(uint8_t, locality)
  ZNSMBC_SCALAR(uint8_t, cache)
  ZNSMBC_SCALAR(uint8_t, writethru)

 public:
  ZNSMBC_READERS(ZnSMBCAccessMode)
  using A = ZnSMBCAccessMode;
  using Layout =
      ZnSMBCFields<ZnBitWord<2, ZnBit<&A::access_, 3>, ZnBitPad<1, true>, ZnBit<&A::sharing_, 3>, ZnBitPad<1, true>,
                             ZnBit<&A::locality_, 3>, ZnBitPad<1, true>, ZnBit<&A::cache_, 1>, ZnBitPad<1, true>,
                             ZnBit<&A::writethru_, 1>, ZnBitPad<1, true>>>;
};

// The 16-bit DOS attribute word; bits 6-15 are ignored when read.
class ZnSMBCFileAttributes : public ZnSMBCRecord<ZnSMBCFileAttributes> {
  ZNSMBC_SCALAR(uint8_t, readonly)
  ZNSMBC_SCALAR(uint8_t, hidden)
  ZNSMBC_SCALAR(uint8_t, system)
  ZNSMBC_SCALAR(uint8_t, volume)
  ZNSMBC_SCALAR(uint8_t, directory)
  ZNSMBC_SCALAR(uint8_t, archive)

 public:
  ZNSMBC_READERS(ZnSMBCFileAttributes)
  using F = ZnSMBCFileAttributes;
  using Layout = ZnSMBCFields<
      ZnBitWord<2, ZnBit<&F::readonly_, 1>, ZnBit<&F::hidden_, 1>, ZnBit<&F::system_, 1>, ZnBit<&F::volume_, 1>,
                ZnBit<&F::directory_, 1>, ZnBit<&F::archive_, 1>, ZnBitPad<2>, ZnBitPad<8>>>;
};

// The 32-bit extended attribute word; reserved bits are ignored when read.
class ZnSMBCFileXAttributes : public ZnSMBCRecord<ZnSMBCFileXAttributes> {
  ZNSMBC_SCALAR(uint8_t, readonly)
  ZNSMBC_SCALAR(uint8_t, hidden)
  ZNSMBC_SCALAR(uint8_t, system)
  ZNSMBC_SCALAR(uint8_t, volume)
  ZNSMBC_SCALAR(uint8_t, directory)
  ZNSMBC_SCALAR(uint8_t, archive)
  ZNSMBC_SCALAR(uint8_t, normal)
  ZNSMBC_SCALAR(uint8_t, temporary)
  ZNSMBC_SCALAR(uint8_t, compressed)
  ZNSMBC_SCALAR(uint8_t, posix)
  ZNSMBC_SCALAR(uint8_t, backup)
  ZNSMBC_SCALAR(uint8_t, delete_on_close)
  ZNSMBC_SCALAR(uint8_t, seqscan)
  ZNSMBC_SCALAR(uint8_t, randaccess)
  ZNSMBC_SCALAR(uint8_t, nobuf)
  ZNSMBC_SCALAR(uint8_t, writethru)

 public:
  ZNSMBC_READERS(ZnSMBCFileXAttributes)
  using X = ZnSMBCFileXAttributes;
  using Layout = ZnSMBCFields<
      ZnBitWord<4, ZnBit<&X::readonly_, 1>, ZnBit<&X::hidden_, 1>, ZnBit<&X::system_, 1>, ZnBit<&X::volume_, 1>,
                ZnBit<&X::directory_, 1>, ZnBit<&X::archive_, 1>, ZnBitPad<1>, ZnBit<&X::normal_, 1>,
                ZnBit<&X::temporary_, 1>, ZnBitPad<2>, ZnBit<&X::compressed_, 1>, ZnBitPad<8>, ZnBitPad<4>,
                ZnBit<&X::posix_, 1>, ZnBit<&X::backup_, 1>, ZnBit<&X::delete_on_close_, 1>, ZnBit<&X::seqscan_, 1>,
                ZnBit<&X::randaccess_, 1>, ZnBit<&X::nobuf_, 1>, ZnBitPad<1>, ZnBit<&X::writethru_, 1>>>;
};

// The 16-bit DOS date: day, month, year counted from 1980.
class ZnSMBCDateEncoding : public ZnSMBCRecord<ZnSMBCDateEncoding> {
  ZNSMBC_SCALAR(uint8_t, day)
  ZNSMBC_SCALAR(uint8_t, month)
  ZNSMBC_SCALAR(uint8_t, year)

 public:
  ZNSMBC_READERS(ZnSMBCDateEncoding)
  using D = ZnSMBCDateEncoding;
  using Layout = ZnSMBCFields<ZnBitWord<2, ZnBit<&D::day_, 5>, ZnBit<&D::month_, 4>, ZnBit<&D::year_, 7>>>;
};

// The 16-bit DOS time: seconds / 2, minutes, hours.
class ZnSMBCTimeEncoding : public ZnSMBCRecord<ZnSMBCTimeEncoding> {
  ZNSMBC_SCALAR(uint8_t, twosecs)
  ZNSMBC_SCALAR(uint8_t, minutes)
  ZNSMBC_SCALAR(uint8_t, hours)

 public:
  ZNSMBC_READERS(ZnSMBCTimeEncoding)
  using T = ZnSMBCTimeEncoding;
  using Layout = ZnSMBCFields<ZnBitWord<2, ZnBit<&T::twosecs_, 5>, ZnBit<&T::minutes_, 6>, ZnBit<&T::hours_, 5>>>;
};

// A 64-bit value, 8 bytes little-endian (100-nanosecond units since 1601).
class ZnSMBCLongTimeEncoding : public ZnSMBCRecord<ZnSMBCLongTimeEncoding> {
  ZNSMBC_SCALAR(uint64_t, time)

 public:
  ZNSMBC_READERS(ZnSMBCLongTimeEncoding)
  using Layout = ZnSMBCFields<ZnF<&ZnSMBCLongTimeEncoding::time_>>;
};

// The open-function word: what to do when the file exists (0 fail, 1 open,
// 2 truncate) and when it does not (0 fail, 1 create); reserved bits must be 0.
class ZnSMBCOpenFunction : public ZnSMBCRecord<ZnSMBCOpenFunction> {
  ZNSMBC_SCALAR(uint8_t, open)
  ZNSMBC_SCALAR(uint8_t, create)

 public:
  ZNSMBC_READERS(ZnSMBCOpenFunction)
  using O = ZnSMBCOpenFunction;
  using Layout = ZnSMBCFields<ZnBitWord<2, ZnBit<&O::open_, 2>, ZnBitPad<2, true>, ZnBit<&O::create_, 1>,
                                        ZnBitPad<3, true>, ZnBitPad<8, true>>>;
};

// A name in a fixed field of N bytes, NUL-padded: packed with at most N - 1
// characters, read up to its first NUL (or all N bytes).
template <auto M, uint32_t N>
struct ZnPaddedName : ZnMemberField<M, N> {
  template <class R>
  static void Write(R& r, unsigned char*& cursor, uint32_t) {
    const ZnByteBuffer bytes = (r.*M).Value().AsEncoding((r.*M).Encoding(), 0);
    uint32_t n = bytes.Length();
    if (n > N - 1) n = N - 1;
    for (uint32_t i = 0; i < n; ++i) cursor[i] = bytes.Data()[i];
    cursor += N;
  }
  template <class R>
  static bool Read(R& r, const unsigned char*& cursor, uint32_t& remaining, uint32_t) {
    uint32_t n = 0;
    while (n < N && cursor[n] != 0) ++n;
    (r.*M).SetValue(ZnUniString::CreateFrom(cursor, n, (r.*M).Encoding(), 0));
    cursor += N;
    remaining -= N;
    return true;
  }
};

// One entry of a GET_PRINT_QUEUE reply: 28 bytes, the name NUL-padded to 16.
class ZnSMBCPrintQueue_Entry : public ZnSMBCRecord<ZnSMBCPrintQueue_Entry> {
 public:
  static constexpr uint32_t kSize = 28;
  uint32_t time = 0;
  uint8_t status = 0;
  uint16_t filenumber = 0;
  uint32_t size = 0;

 private:
  ZNSMBC_MEMBER(ZnSMBCAnsiString, name)

 public:
  ZNSMBC_READERS(ZnSMBCPrintQueue_Entry)
  using E = ZnSMBCPrintQueue_Entry;
  using Layout = ZnSMBCFields<ZnScalarField<&E::time>, ZnScalarField<&E::status>, ZnScalarField<&E::filenumber>,
                              ZnScalarField<&E::size>, ZnReserved<1>, ZnPaddedName<&E::name_, 16>>;
};
