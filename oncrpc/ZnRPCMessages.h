/*
 * Lays out RPC calls and replies as nested records whose Layouts double as validity checks. A call
 * holds a call body, with two authenticators and then the raw arguments; a reply holds a body that
 * is either accepted or rejected. Where the protocol has a union, the record has members for every
 * arm, and a ZnXdrCase picks the one on the wire by the discriminant field before it. Whoever
 * builds a message must therefore set the discriminant as well as the arm, and a reader must test
 * it before using the arm.
 */
#pragma once
// ONC RPC version 2 (RFC 1057) call and reply messages, their credentials,
// and the port-mapper records.

#include <cstdint>

#include "oncrpc/ZnXdr.h"

// All of these are wire values, so they must keep their numbers.
struct ZnRPCEnum {
  enum MsgType : uint32_t { CALL = 0, REPLY = 1 };
  enum ReplyStat : uint32_t { MSG_ACCEPTED = 0, MSG_DENIED = 1 };
  // SUCCESS and PROG_MISMATCH are followed by more data in a reply; the other three end it.
  enum AcceptStat : uint32_t { SUCCESS = 0, PROG_UNAVAIL = 1, PROG_MISMATCH = 2, PROC_UNAVAIL = 3, GARBAGE_ARGS = 4 };
  enum RejectStat : uint32_t { RPC_MISMATCH = 0, AUTH_ERROR = 1 };
  // Starts at 1, so there is no value here for "no error".
  enum AuthStat : uint32_t {
    AUTH_BADCRED = 1,
    AUTH_REJECTEDCRED = 2,
    AUTH_BADVERF = 3,
    AUTH_REJECTEDVERF = 4,
    AUTH_TOOWEAK = 5
  };
  // The two flavors ZnRPCAuthBlock accepts; adding one here does not make it decode without a
  // change to that Layout.
  enum Flavor : uint32_t { AUTH_NULL = 0, AUTH_UNIX = 1 };
};

// One AUTH_UNIX supplementary group.
class ZnRPCGroup : public ZnXdrRecord<ZnRPCGroup> {
 public:
  // A one-word record of its own, so that groups can be elements of the counted list in
  // ZnRPCUnixAuth.
  ZNREC_READERS(ZnRPCGroup)
  explicit ZnRPCGroup(uint32_t id) : gid_(id) {}
  ZNREC_SCALAR(uint32_t, gid)
 public:
  using Layout = ZnFields<ZnX<&ZnRPCGroup::gid_>>;
};

// The AUTH_UNIX credential body (RFC 1057 auth_unix).
class ZnRPCUnixAuth : public ZnXdrRecord<ZnRPCUnixAuth> {
  // The name is sent second, after stamp, and the groups last, after their count.
  ZNREC_MEMBER(ZnRPCString, machinename)
  ZNREC_MEMBER(ZnXdrElements<ZnRPCGroup>, grouplist)
 public:
  // Groupcount is the count word of the list and is tied to grouplist by ZnXdrCountedList. With
  // the name "host" and two groups the body takes 4 + 8 + 4 + 4 + 4 + 8 = 32 bytes.
  ZNREC_READERS(ZnRPCUnixAuth)
  ZNREC_SCALAR(uint32_t, stamp)
  ZNREC_SCALAR(uint32_t, uid)
  ZNREC_SCALAR(uint32_t, gid)
  ZNREC_SCALAR(uint32_t, groupcount)
 public:
  using Layout =
      ZnFields<ZnX<&ZnRPCUnixAuth::stamp_>, ZnX<&ZnRPCUnixAuth::machinename_>, ZnX<&ZnRPCUnixAuth::uid_>,
               ZnX<&ZnRPCUnixAuth::gid_>, ZnXdrCountedList<&ZnRPCUnixAuth::groupcount_, &ZnRPCUnixAuth::grouplist_>>;
};

// An authenticator (RFC 1057 opaque_auth): credentials or verifier. Only
// AUTH_NULL (with a zero length) and AUTH_UNIX decode.
class ZnRPCAuthBlock : public ZnXdrRecord<ZnRPCAuthBlock> {
  // On the wire only for AUTH_UNIX, so check flavor before reading user or group ids from it.
  ZNREC_MEMBER(ZnRPCUnixAuth, auth_body)
 public:
  // The ZnXdrOneOf stands right after the flavor, so an unknown one is refused before anything
  // that depends on it. AUTH_NULL uses a constant zero word in place of the length field and takes
  // 8 bytes. For AUTH_UNIX length is a plain field, 32 for the body in the example above.
  ZNREC_READERS(ZnRPCAuthBlock)
  ZNREC_SCALAR(uint32_t, flavor)
  ZNREC_SCALAR(uint32_t, length)
 public:
  using Layout = ZnFields<ZnX<&ZnRPCAuthBlock::flavor_>,
                          ZnXdrOneOf<&ZnRPCAuthBlock::flavor_, ZnRPCEnum::AUTH_NULL, ZnRPCEnum::AUTH_UNIX>,
                          ZnXdrCase<&ZnRPCAuthBlock::flavor_, ZnRPCEnum::AUTH_NULL, ZnXdrConstWord<0>>,
                          ZnXdrCase<&ZnRPCAuthBlock::flavor_, ZnRPCEnum::AUTH_UNIX, ZnX<&ZnRPCAuthBlock::length_>,
                                    ZnF<&ZnRPCAuthBlock::auth_body_>>>;
};

// RFC 1057 call_body; the arguments are every byte after the verifier.
class ZnRPCCallBody : public ZnXdrRecord<ZnRPCCallBody> {
  // The authenticators vary in size, so both must decode before the start of the arguments is
  // known. With two AUTH_NULL blocks they begin 16 + 8 + 8 = 32 bytes into the body. One
  // authenticator of another flavor makes the whole call invalid.
  ZNREC_MEMBER(ZnRPCAuthBlock, credentials)
  ZNREC_MEMBER(ZnRPCAuthBlock, verifier)
  ZNREC_MEMBER(ZnPacket, rpc_data)
 public:
  // Layout accepts any value in these four words. The receiver compares them after decoding,
  // because a wrong version or program deserves a reply and a failed decode gets none.
  ZNREC_READERS(ZnRPCCallBody)
  ZNREC_SCALAR(uint32_t, rpcvers)
  ZNREC_SCALAR(uint32_t, prog)
  ZNREC_SCALAR(uint32_t, vers)
  ZNREC_SCALAR(uint32_t, proc)
 public:
  using Layout = ZnFields<ZnX<&ZnRPCCallBody::rpcvers_>, ZnX<&ZnRPCCallBody::prog_>, ZnX<&ZnRPCCallBody::vers_>,
                          ZnX<&ZnRPCCallBody::proc_>, ZnF<&ZnRPCCallBody::credentials_>, ZnF<&ZnRPCCallBody::verifier_>,
                          ZnF<&ZnRPCCallBody::rpc_data_>>;
};

// An RPC call message; only the message type CALL decodes.
class ZnRPCMessageFromClient : public ZnXdrRecord<ZnRPCMessageFromClient> {
  // The arguments in call_body run to the end of the data, so nothing can be placed after it.
  ZNREC_MEMBER(ZnRPCCallBody, call_body)
 public:
  // The xid is chosen by the client and must be copied unchanged into the reply, as it is how the
  // client matches the two. A message with mtype REPLY fails the ZnXdrOneOf and is not valid.
  ZNREC_READERS(ZnRPCMessageFromClient)
  ZNREC_SCALAR(uint32_t, xid)
  ZNREC_SCALAR(uint32_t, mtype)
 public:
  using Layout =
      ZnFields<ZnX<&ZnRPCMessageFromClient::xid_>, ZnX<&ZnRPCMessageFromClient::mtype_>,
               ZnXdrOneOf<&ZnRPCMessageFromClient::mtype_, ZnRPCEnum::CALL>,
               ZnXdrCase<&ZnRPCMessageFromClient::mtype_, ZnRPCEnum::CALL, ZnF<&ZnRPCMessageFromClient::call_body_>>>;
};

// RFC 1057 accepted_reply.
class ZnRPCAccepted : public ZnXdrRecord<ZnRPCAccepted> {
  // The verifier is sent first and for every accept status, errors included.
  ZNREC_MEMBER(ZnRPCAuthBlock, verifier)
  ZNREC_MEMBER(ZnPacket, rpc_data)
 public:
  // Only two statuses carry more: SUCCESS the result bytes, PROG_MISMATCH the low and high
  // versions. For the rest, low, high and rpc_data may be set but are not sent.
  ZNREC_READERS(ZnRPCAccepted)
  ZNREC_SCALAR(uint32_t, accept_stat)
  ZNREC_SCALAR(uint32_t, low)
  ZNREC_SCALAR(uint32_t, high)
 public:
  using Layout = ZnFields<ZnF<&ZnRPCAccepted::verifier_>, ZnX<&ZnRPCAccepted::accept_stat_>,
                          ZnXdrCase<&ZnRPCAccepted::accept_stat_, ZnRPCEnum::SUCCESS, ZnF<&ZnRPCAccepted::rpc_data_>>,
                          ZnXdrCase<&ZnRPCAccepted::accept_stat_, ZnRPCEnum::PROG_MISMATCH, ZnX<&ZnRPCAccepted::low_>,
                                    ZnX<&ZnRPCAccepted::high_>>>;
};

// RFC 1057 rejected_reply.
class ZnRPCRejected : public ZnXdrRecord<ZnRPCRejected> {
 public:
  // Low and high belong to RPC_MISMATCH and auth_stat to AUTH_ERROR, never both. There is no
  // verifier here, unlike in an accepted reply.
  ZNREC_READERS(ZnRPCRejected)
  ZNREC_SCALAR(uint32_t, reject_stat)
  ZNREC_SCALAR(uint32_t, low)
  ZNREC_SCALAR(uint32_t, high)
  ZNREC_SCALAR(uint32_t, auth_stat)
 public:
  using Layout =
      ZnFields<ZnX<&ZnRPCRejected::reject_stat_>,
               ZnXdrOneOf<&ZnRPCRejected::reject_stat_, ZnRPCEnum::RPC_MISMATCH, ZnRPCEnum::AUTH_ERROR>,
               ZnXdrCase<&ZnRPCRejected::reject_stat_, ZnRPCEnum::RPC_MISMATCH, ZnX<&ZnRPCRejected::low_>,
                         ZnX<&ZnRPCRejected::high_>>,
               ZnXdrCase<&ZnRPCRejected::reject_stat_, ZnRPCEnum::AUTH_ERROR, ZnX<&ZnRPCRejected::auth_stat_>>>;
};

class ZnRPCReplyBody : public ZnXdrRecord<ZnRPCReplyBody> {
  // Both arms exist in memory, but reply_stat selects the one that is sent; filling in the other
  // has no effect on the wire.
  ZNREC_MEMBER(ZnRPCAccepted, accepted)
  ZNREC_MEMBER(ZnRPCRejected, rejected)
 public:
  ZNREC_READERS(ZnRPCReplyBody)
  ZNREC_SCALAR(uint32_t, reply_stat)
 public:
  using Layout =
      ZnFields<ZnX<&ZnRPCReplyBody::reply_stat_>,
               ZnXdrOneOf<&ZnRPCReplyBody::reply_stat_, ZnRPCEnum::MSG_ACCEPTED, ZnRPCEnum::MSG_DENIED>,
               ZnXdrCase<&ZnRPCReplyBody::reply_stat_, ZnRPCEnum::MSG_ACCEPTED, ZnF<&ZnRPCReplyBody::accepted_>>,
               ZnXdrCase<&ZnRPCReplyBody::reply_stat_, ZnRPCEnum::MSG_DENIED, ZnF<&ZnRPCReplyBody::rejected_>>>;
};

// An RPC reply message: the xid, the type word REPLY, the body.
class ZnRPCMessageFromServer : public ZnXdrRecord<ZnRPCMessageFromServer> {
  ZNREC_MEMBER(ZnRPCReplyBody, reply_body)
 public:
  // The type word is a constant in Layout, so there is no field to set for it. A success without
  // results and with an AUTH_NULL verifier takes 24 bytes: xid, type, reply_stat, 8 for the
  // verifier, and accept_stat.
  ZNREC_READERS(ZnRPCMessageFromServer)
  ZNREC_SCALAR(uint32_t, xid)
 public:
  using Layout = ZnFields<ZnX<&ZnRPCMessageFromServer::xid_>, ZnXdrConstWord<ZnRPCEnum::REPLY>,
                          ZnF<&ZnRPCMessageFromServer::reply_body_>>;
};

// The port-mapper records (RFC 1057 mapping and the GETPORT result).
class ZnPortMapping : public ZnXdrRecord<ZnPortMapping> {
 public:
  // Four words, 16 bytes. Prot is the IP protocol number: 17 for UDP, 6 for TCP.
  ZNREC_READERS(ZnPortMapping)
  ZNREC_SCALAR(uint32_t, prog)
  ZNREC_SCALAR(uint32_t, vers)
  ZNREC_SCALAR(uint32_t, prot)
  ZNREC_SCALAR(uint32_t, port)
 public:
  using Layout = ZnFields<ZnX<&ZnPortMapping::prog_>, ZnX<&ZnPortMapping::vers_>, ZnX<&ZnPortMapping::prot_>,
                          ZnX<&ZnPortMapping::port_>>;
};

// A port of 0 is the port mapper's way to say that the program is not registered.
class ZnPortMapperResponse : public ZnXdrRecord<ZnPortMapperResponse> {
 public:
  ZNREC_READERS(ZnPortMapperResponse)
  ZNREC_SCALAR(uint32_t, port)
 public:
  using Layout = ZnFields<ZnX<&ZnPortMapperResponse::port_>>;
};
