#pragma once
// The SMB error values the server sets on its replies: the error class in the
// low byte and the 16-bit error code above it (class | code << 8).

#include <cstdint>

namespace ZnSMBErr {

constexpr uint32_t Value(uint8_t errorClass, uint16_t code) { return errorClass | uint32_t{code} << 8; }

inline constexpr uint8_t ERRDOS = 1;
inline constexpr uint8_t ERRSRV = 2;
inline constexpr uint8_t ERRHRD = 3;

inline constexpr uint32_t ERRDOS_ERRbadfunc = Value(ERRDOS, 1);
inline constexpr uint32_t ERRDOS_ERRbadfile = Value(ERRDOS, 2);
inline constexpr uint32_t ERRDOS_ERRbadpath = Value(ERRDOS, 3);
inline constexpr uint32_t ERRDOS_ERRnofids = Value(ERRDOS, 4);
inline constexpr uint32_t ERRDOS_ERRnoaccess = Value(ERRDOS, 5);
inline constexpr uint32_t ERRDOS_ERRbadfid = Value(ERRDOS, 6);
inline constexpr uint32_t ERRDOS_ERRnomem = Value(ERRDOS, 8);
inline constexpr uint32_t ERRDOS_ERRbaddrive = Value(ERRDOS, 15);
inline constexpr uint32_t ERRDOS_ERRdiffdevice = Value(ERRDOS, 17);
inline constexpr uint32_t ERRDOS_ERRnofiles = Value(ERRDOS, 18);
inline constexpr uint32_t ERRDOS_ERRlock = Value(ERRDOS, 33);
inline constexpr uint32_t ERRDOS_ERRfilexists = Value(ERRDOS, 80);
inline constexpr uint32_t ERRDOS_ERRdiskfull = Value(ERRDOS, 112);
inline constexpr uint32_t ERRDOS_ERRunknownlevel = Value(ERRDOS, 124);
inline constexpr uint32_t ERRDOS_ERRmoredata = Value(ERRDOS, 234);
inline constexpr uint32_t ERRDOS_ERRnotconnected = Value(ERRDOS, 233);

inline constexpr uint32_t ERRSRV_ERRerror = Value(ERRSRV, 1);
inline constexpr uint32_t ERRSRV_ERRbadpw = Value(ERRSRV, 2);
inline constexpr uint32_t ERRSRV_ERRinvid = Value(ERRSRV, 5);
inline constexpr uint32_t ERRSRV_ERRinvdevice = Value(ERRSRV, 7);
inline constexpr uint32_t ERRSRV_ERRfilespecs = Value(ERRSRV, 67);
inline constexpr uint32_t ERRSRV_ERRsrverror = Value(ERRSRV, 65);
inline constexpr uint32_t ERRSRV_ERRtimeout = Value(ERRSRV, 88);
inline constexpr uint32_t ERRSRV_ERRnoresource = Value(ERRSRV, 89);
inline constexpr uint32_t ERRSRV_ERRbaduid = Value(ERRSRV, 91);
inline constexpr uint32_t ERRSRV_ERRusestd = Value(ERRSRV, 251);
inline constexpr uint32_t ERRSRV_ERRnosupport = Value(ERRSRV, 0xFFFF);

inline constexpr uint32_t ERRHRD_ERRbadunit = Value(ERRHRD, 20);
inline constexpr uint32_t ERRHRD_ERRnotready = Value(ERRHRD, 21);
inline constexpr uint32_t ERRHRD_ERRseek = Value(ERRHRD, 25);
inline constexpr uint32_t ERRHRD_ERRgeneral = Value(ERRHRD, 31);

// Out of the error range: a handler or provider has started asynchronous work
// and the request is run again when it ends.
inline constexpr uint32_t Pending = 0xFF00;

}  // namespace ZnSMBErr
