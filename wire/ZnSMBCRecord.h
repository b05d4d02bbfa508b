#pragma once
// The SMB wire records of client and server over the one record template
// (foundation/ZnRecord.h): the SMB names of the template and its macros, with
// the SMB wire strings as string fields. See foundation/ZnRecord.h for how a
// record is declared.

#include <cstdint>
#include <type_traits>

#include "foundation/ZnRecord.h"
#include "wire/ZnSMBCPacket.h"
#include "wire/ZnSMBCUniString.h"

template <bool A, bool B>
struct ZnIsWireString<ZnSMBCUniString<A, B>> : std::true_type {};

namespace zn_smbc_detail {
using namespace zn_record_detail;
}  // namespace zn_smbc_detail

// A record's fields in wire order.
template <class... F>
using ZnSMBCFields = ZnFields<F...>;

// The record template over the SMB packet base. Derived declares
// `using Layout = ZnSMBCFields<...>`.
template <class Derived, class Base = ZnSMBCPacket>
class ZnSMBCRecord : public ZnRecord<Derived, Base> {};

#define ZNSMBC_SCALAR(type, name) ZNREC_SCALAR(type, name)
#define ZNSMBC_MEMBER(type, name) ZNREC_MEMBER(type, name)
#define ZNSMBC_READERS(Name) ZNREC_READERS(Name)
