/*
 * Builds a query answer record in three ways: holding only its defaults, read from a packet, or
 * read at a cursor. Each constructor stores level and encoding first, since the level picks the
 * block layout that a read follows. Defaults() runs before the read, because the other way round
 * it would overwrite the times just read.
 */
#include "smb/ZnQueryInfoRecords.h"

ZnSMBtrans2_queryfileinfo::ZnSMBtrans2_queryfileinfo(unsigned short level, unsigned int encoding)
    : level_(level), encoding_(encoding) {
  Defaults();
}

ZnSMBtrans2_queryfileinfo::ZnSMBtrans2_queryfileinfo(const ZnPacket& packet, unsigned short level,
                                                     unsigned int encoding)
    : level_(level), encoding_(encoding) {
  Defaults();
  ReadBlock(packet);
}

ZnSMBtrans2_queryfileinfo::ZnSMBtrans2_queryfileinfo(const unsigned char*& cursor, unsigned int& remaining,
                                                     unsigned short level, unsigned int encoding)
    : level_(level), encoding_(encoding) {
  Defaults();
  Read(cursor, remaining);
}

uint32_t ZnSMBtrans2_queryfileinfo::Read(const unsigned char*& cursor, unsigned int& remaining, unsigned short level,
                                         unsigned int encoding) {
  // Both must be in place before the plain Read below, which finds its layout through level_.
  level_ = level;
  encoding_ = encoding;
  Dirty();
  return Read(cursor, remaining);
}

void ZnSMBtrans2_queryfileinfo::Defaults() {
  // Each time is taken anew, as each would be stamped by its own clock read.
  creation_dce_ = SMB_TIME_DCE::Now();
  access_dce_ = SMB_TIME_DCE::Now();
  modification_dce_ = SMB_TIME_DCE::Now();
  last_write_dce_ = SMB_TIME_DCE::Now();
  LastStatusChange_ = SMB_TIME_DCE::Now();
  LastAccessTime_ = SMB_TIME_DCE::Now();
  LastModificationTime_ = SMB_TIME_DCE::Now();
}
