#pragma once
// The records of a client's exchange with the gateway: connection
// descriptions, the client's configuration, the current usage and a test
// round trip. The unnamed values carry no meaning of their own.

#include <cstdint>

#include "oncrpc/ZnXdr.h"
#include "system/ZnInetAddr.h"

// An IPv4 address as its 4 bytes in network order, in the run of fixed
// fields; the port is not carried, so it is not compared.
template <auto M>
struct ZnXdrInetAddr : ZnAddrField<M> {
  static constexpr uint32_t kFixed = 4;
  static constexpr bool kPlain = true;
  template <class R>
  static bool Equal(const R& a, const R& b) {
    return (a.*M).IsAddressEqual(b.*M);
  }
};

// One current use of the gateway by a local user.
class ZnNFSUserConnection : public ZnXdrRecord<ZnNFSUserConnection> {
  ZNREC_MEMBER(ZnRPCString, localuser)
  ZNREC_MEMBER(ZnRPCString, label)
  ZNREC_MEMBER(ZnRPCString, filename)
 public:
  ZNREC_READERS(ZnNFSUserConnection)
  ZNREC_SCALAR(uint32_t, value1)
  ZNREC_SCALAR(uint32_t, value2)
  ZNREC_SCALAR(uint32_t, value3)
  ZNREC_SCALAR(uint32_t, value4)
 public:
  using R = ZnNFSUserConnection;
  using Layout = ZnFields<ZnF<&R::localuser_>, ZnF<&R::label_>, ZnF<&R::filename_>, ZnX<&R::value1_>, ZnX<&R::value2_>,
                          ZnX<&R::value3_>, ZnX<&R::value4_>>;
};

// One connection description: which remote share a local user reaches, as
// whom. The flag byte is not padded, so the four words after it are not
// aligned to 4.
class ZnNFSConnectInfo : public ZnXdrRecord<ZnNFSConnectInfo> {
  ZNREC_MEMBER(ZnRPCString, label)
  ZNREC_MEMBER(ZnInetAddr, ipaddress)
  ZNREC_MEMBER(ZnRPCString, machname)
  ZNREC_MEMBER(ZnRPCString, sharename)
  ZNREC_MEMBER(ZnRPCString, localuser)
  ZNREC_MEMBER(ZnRPCString, remoteuser)
  ZNREC_MEMBER(ZnRPCString, remotepwd)
 public:
  ZNREC_READERS(ZnNFSConnectInfo)
  ZNREC_SCALAR(uint32_t, value)
  ZNREC_SCALAR(uint8_t, flag)
  ZNREC_SCALAR(uint32_t, value1)
  ZNREC_SCALAR(uint32_t, value2)
  ZNREC_SCALAR(uint32_t, value3)
  ZNREC_SCALAR(uint32_t, value4)
 public:
  using R = ZnNFSConnectInfo;
  using Layout =
      ZnFields<ZnF<&R::label_>, ZnXdrInetAddr<&R::ipaddress_>, ZnX<&R::value_>, ZnF<&R::machname_>, ZnF<&R::sharename_>,
               ZnF<&R::localuser_>, ZnF<&R::remoteuser_>, ZnF<&R::remotepwd_>, ZnNetScalar<&R::flag_, 1>,
               ZnX<&R::value1_>, ZnX<&R::value2_>, ZnX<&R::value3_>, ZnX<&R::value4_>>;
};

class ZnNFSClientConnectInfo : public ZnXdrRecord<ZnNFSClientConnectInfo> {
 public:
  ZNREC_READERS(ZnNFSClientConnectInfo)
  ZNREC_SCALAR(uint32_t, value)
 public:
  using Layout = ZnFields<ZnX<&ZnNFSClientConnectInfo::value_>>;
};

class ZnNFSClientConnectResponse : public ZnXdrRecord<ZnNFSClientConnectResponse> {
  ZNREC_MEMBER(ZnRPCString, local_user)
  ZNREC_MEMBER(ZnRPCString, homedir)
  ZNREC_MEMBER(ZnRPCString, config)
 public:
  ZNREC_READERS(ZnNFSClientConnectResponse)
  ZNREC_SCALAR(uint32_t, status)
  ZNREC_SCALAR(uint32_t, value)
 public:
  using R = ZnNFSClientConnectResponse;
  using Layout = ZnFields<ZnX<&R::status_>, ZnX<&R::value_>,
                          ZnXdrIfOk<&R::status_, ZnF<&R::local_user_>, ZnF<&R::homedir_>, ZnF<&R::config_>>>;
};

class ZnNFSClientConfigInfo : public ZnXdrRecord<ZnNFSClientConfigInfo> {
  ZNREC_MEMBER(ZnXdrElements<ZnNFSConnectInfo>, connectlist)
 public:
  ZNREC_READERS(ZnNFSClientConfigInfo)
  ZNREC_SCALAR(uint32_t, value)
  ZNREC_SCALAR(uint32_t, connectcount)
 public:
  using R = ZnNFSClientConfigInfo;
  using Layout = ZnFields<ZnX<&R::value_>, ZnXdrCountedList<&R::connectcount_, &R::connectlist_>>;
};

class ZnNFSClientConfigResponse : public ZnXdrRecord<ZnNFSClientConfigResponse> {
  ZNREC_MEMBER(ZnXdrElements<ZnNFSConnectInfo>, connectlist)
 public:
  ZNREC_READERS(ZnNFSClientConfigResponse)
  ZNREC_SCALAR(uint32_t, status)
  ZNREC_SCALAR(uint32_t, value)
  ZNREC_SCALAR(uint32_t, connectcount)
 public:
  using R = ZnNFSClientConfigResponse;
  using Layout = ZnFields<ZnX<&R::status_>, ZnX<&R::value_>,
                          ZnXdrIfOk<&R::status_, ZnXdrCountedList<&R::connectcount_, &R::connectlist_>>>;
};

class ZnNFSClientUsageRequest : public ZnXdrRecord<ZnNFSClientUsageRequest> {
 public:
  ZNREC_READERS(ZnNFSClientUsageRequest)
  ZNREC_SCALAR(uint32_t, value)
 public:
  using Layout = ZnFields<ZnX<&ZnNFSClientUsageRequest::value_>>;
};

class ZnNFSClientUsageResponse : public ZnXdrRecord<ZnNFSClientUsageResponse> {
  ZNREC_MEMBER(ZnXdrElements<ZnNFSUserConnection>, usagelist)
 public:
  ZNREC_READERS(ZnNFSClientUsageResponse)
  ZNREC_SCALAR(uint32_t, status)
  ZNREC_SCALAR(uint32_t, value)
  ZNREC_SCALAR(uint32_t, usagecount)
 public:
  using R = ZnNFSClientUsageResponse;
  using Layout = ZnFields<ZnX<&R::status_>, ZnX<&R::value_>,
                          ZnXdrIfOk<&R::status_, ZnXdrCountedList<&R::usagecount_, &R::usagelist_>>>;
};

// The test data: every remaining byte, without a length word.
class ZnNFSClientTestInfo : public ZnXdrRecord<ZnNFSClientTestInfo> {
  ZNREC_MEMBER(ZnPacket, testdata)
 public:
  ZNREC_READERS(ZnNFSClientTestInfo)
  using Layout = ZnFields<ZnF<&ZnNFSClientTestInfo::testdata_>>;
};

class ZnNFSClientTestResponse : public ZnXdrRecord<ZnNFSClientTestResponse> {
 public:
  ZNREC_READERS(ZnNFSClientTestResponse)
  ZNREC_SCALAR(uint32_t, value1)
  ZNREC_SCALAR(uint32_t, value2)
 public:
  using Layout = ZnFields<ZnX<&ZnNFSClientTestResponse::value1_>, ZnX<&ZnNFSClientTestResponse::value2_>>;
};
