#pragma once
// The numbers and texts of LAN Manager remote administration (RAP) that the
// client and the server share: reply statuses, function numbers and the
// descriptors that name a call's parameter and data layouts.

#include <cstdint>

// RAP status numbers.
namespace ZnRAPStatus {
inline constexpr uint16_t kSuccess = 0;
inline constexpr uint16_t kAccessDenied = 5;
inline constexpr uint16_t kNotSupported = 50;
inline constexpr uint16_t kInvalidLevel = 124;
inline constexpr uint16_t kMoreData = 234;
inline constexpr uint16_t kBufTooSmall = 2123;
inline constexpr uint16_t kJobNotFound = 2151;
inline constexpr uint16_t kQueueNotFound = 2152;
inline constexpr uint16_t kUserNotFound = 2221;
inline constexpr uint16_t kWorkstationRefused = 2240;
inline constexpr uint16_t kNoBrowserServers = 6118;
}  // namespace ZnRAPStatus

// RAP function numbers.
namespace ZnRAPNumber {
inline constexpr uint16_t kNetShareEnum = 0;
inline constexpr uint16_t kNetShareGetInfo = 1;
inline constexpr uint16_t kNetServerGetInfo = 13;
inline constexpr uint16_t kNetUserGetInfo = 56;
inline constexpr uint16_t kNetWkstaGetInfo = 63;
inline constexpr uint16_t kDosPrintQEnum = 69;
inline constexpr uint16_t kDosPrintQGetInfo = 70;
inline constexpr uint16_t kDosPrintJobDel = 81;
inline constexpr uint16_t kDosPrintJobPause = 82;
inline constexpr uint16_t kDosPrintJobContinue = 83;
inline constexpr uint16_t kNetRemoteTOD = 91;
inline constexpr uint16_t kNetServerEnum2 = 104;
inline constexpr uint16_t kNetWkstaUserLogon = 132;
inline constexpr uint16_t kNetWkstaUserLogoff = 133;
inline constexpr uint16_t kDosPrintJobSetInfo = 147;
}  // namespace ZnRAPNumber

// Descriptors: the parameter layouts of the calls, then the data layouts of
// the records they return.
namespace ZnRAPDesc {
inline constexpr char kEnum[] = "WrLeh";                // level, buffer; entries, available
inline constexpr char kNamedInfo[] = "zWrLh";           // name, level, buffer; available
inline constexpr char kInfo[] = "WrLh";                 // level, buffer; available
inline constexpr char kServerEnum2[] = "WrLehDz";       // kEnum, server types, domain
inline constexpr char kServerEnum2Local[] = "WrLehDO";  // kEnum, server types, no domain
inline constexpr char kJob[] = "W";                     // job number
inline constexpr char kJobSetInfo[] = "WWsTP";          // job number, level, field, data
inline constexpr char kRemoteTOD[] = "rL";              // buffer
inline constexpr char kWkstaUserLogon[] = "OOWb54WrLh";
inline constexpr char kWkstaUserLogoff[] = "zzWb38WrLh";

inline constexpr char kShareInfo1[] = "B13BWz";
inline constexpr char kServerInfo1[] = "B16BBDz";
inline constexpr char kServerInfo100[] = "B16BBDDz";
inline constexpr char kPrintQueue2[] = "B13BWWWzzzzzWN";
inline constexpr char kPrintJob1[] = "WB21BB16B10zWWzDDz";
inline constexpr char kTimeOfDay[] = "DDBBBBWWBBWB";
inline constexpr char kUserInfo11[] = "B21BzzzWDDzzDDWWzWzDWb21W";
}  // namespace ZnRAPDesc
