/*
 * Holds the explicit instantiation definitions that answer the extern template declarations at the
 * end of the header. A record declared extern there but absent here can leave its users with
 * undefined symbols at link time, so both lists have to change together.
 */
#include "smbclient/ZnSMBCFileCommands.h"

// Each record's code is made here once rather than in every user.
template class ZnSMBCRecord<ZnSMBCOpen_ReqWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCOpen_RespWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCSetAttributes_ReqWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCSetTimes_ReqWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCClose_ReqWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCFlush_ReqWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCRead_ReqWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCRead_RespWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCWrite_ReqWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCWrite_RespWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCCreate_ReqWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCCreate_RespWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCDelete_ReqWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCRename_ReqWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCMove_ReqWords, ZnSMBCWords>;
template class ZnSMBCRecord<ZnSMBCMove_RespWords, ZnSMBCWords>;
// From here on the records describe byte areas and leave the second template argument at its
// default. The arguments must be the same as in the record's own base class, or a different
// specialisation would be instantiated and the needed one left out.
template class ZnSMBCRecord<ZnSMBCOpen_ReqData>;
template class ZnSMBCRecord<ZnSMBCSetAttributes_ReqData>;
template class ZnSMBCRecord<ZnSMBCCreate_ReqData>;
template class ZnSMBCRecord<ZnSMBCDelete_ReqData>;
template class ZnSMBCRecord<ZnSMBCCreateDir_ReqData>;
template class ZnSMBCRecord<ZnSMBCDeleteDir_ReqData>;
template class ZnSMBCRecord<ZnSMBCRename_ReqData>;
template class ZnSMBCRecord<ZnSMBCMove_ReqData>;
template class ZnSMBCRecord<ZnSMBCRead_RespData>;
template class ZnSMBCRecord<ZnSMBCWrite_ReqData>;
template class ZnSMBCRecord<ZnSMBCMove_RespData>;
