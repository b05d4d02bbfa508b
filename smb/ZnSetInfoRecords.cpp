/*
 * Builds the record of a set request for one information level and string encoding. The
 * constructors fill in defaults before they read, so time fields the level does not carry hold the
 * present time.
 */
#include "smb/ZnSetInfoRecords.h"

ZnSMBtrans2_setfileinfo::ZnSMBtrans2_setfileinfo(unsigned short level, unsigned int encoding)
    : level_(level), encoding_(encoding) {
  Defaults();
}

ZnSMBtrans2_setfileinfo::ZnSMBtrans2_setfileinfo(const ZnPacket& packet, unsigned short level, unsigned int encoding)
    : level_(level), encoding_(encoding) {
  Defaults();
  ReadBlock(packet);
}

ZnSMBtrans2_setfileinfo::ZnSMBtrans2_setfileinfo(const unsigned char*& cursor, unsigned int& remaining,
                                                 unsigned short level, unsigned int encoding)
    : level_(level), encoding_(encoding) {
  Defaults();
  Read(cursor, remaining);
}

// Reuses a record for another block. Defaults are not applied again, so fields the new level does
// not carry keep their earlier values.
uint32_t ZnSMBtrans2_setfileinfo::Read(const unsigned char*& cursor, unsigned int& remaining, unsigned short level,
                                       unsigned int encoding) {
  level_ = level;
  encoding_ = encoding;
  Dirty();
  return Read(cursor, remaining);
}

void ZnSMBtrans2_setfileinfo::Defaults() {
  creation_dce_ = SMB_TIME_DCE::Now();
  access_dce_ = SMB_TIME_DCE::Now();
  modification_dce_ = SMB_TIME_DCE::Now();
  last_write_dce_ = SMB_TIME_DCE::Now();
  LastStatusChange_ = SMB_TIME_DCE::Now();
  LastAccessTime_ = SMB_TIME_DCE::Now();
  LastModificationTime_ = SMB_TIME_DCE::Now();
}
