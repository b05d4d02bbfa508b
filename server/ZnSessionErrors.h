#pragma once
// The SMB error values of the session's handlers that the request engine's
// table does not name..

#include <cstdint>

#include "smb/ZnSMBError.h"

namespace ZnSessionErr {

inline constexpr uint32_t ERRSRV_ERRaccess = ZnSMBErr::Value(ZnSMBErr::ERRSRV, 4);
inline constexpr uint32_t ERRSRV_ERRinvnetname = ZnSMBErr::Value(ZnSMBErr::ERRSRV, 6);
inline constexpr uint32_t ERRSRV_ERRbadpermits = ZnSMBErr::Value(ZnSMBErr::ERRSRV, 69);
inline constexpr uint32_t ERRSRV_ERRtoomanyuids = ZnSMBErr::Value(ZnSMBErr::ERRSRV, 90);
// NT status STATUS_NOLOGON_WORKSTATION_TRUST_ACCOUNT, without its 0xC0000000.
inline constexpr uint32_t NoLogonWorkstationTrustAccount = 0x199;

}  // namespace ZnSessionErr
