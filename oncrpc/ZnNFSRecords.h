/*
 * Maps NFS calls and replies to XDR by declaration: a class holds its fields, and its Layout lists
 * them in wire order for ZnXdrRecord to work from. Layout alone sets that order, and several
 * classes declare their fields in another one. Small records nest in larger ones, so a handle or
 * an attribute block has its format in a single place. Argument records are decoded by the
 * server's dispatch table before a handler sees them. Result records put status first, because
 * ZnXdrIfOk tests it to decide whether the remaining fields follow.
 */
#pragma once
// NFS version 2 (RFC 1094) records: the file handle, times, attributes and
// status results, and the argument and result record of every procedure.
// Every field after a result's status is on the wire only for NFS_OK.

#include <cstdint>

#include "oncrpc/ZnXdr.h"

struct ZnNFSEnum {
  // These numbers travel on the wire, so the gaps must stay and no value may be renumbered. Many
  // match the classic Unix errno values, but a host's errno should be mapped by name, since
  // systems differ in the higher ones.
  enum Status : uint32_t {
    NFS_OK = 0,
    NFSERR_PERM = 1,
    NFSERR_NOENT = 2,
    NFSERR_IO = 5,
    NFSERR_NXIO = 6,
    NFSERR_ACCES = 13,
    NFSERR_EXIST = 17,
    NFSERR_NODEV = 19,
    NFSERR_NOTDIR = 20,
    NFSERR_ISDIR = 21,
    NFSERR_FBIG = 27,
    NFSERR_NOSPC = 28,
    NFSERR_ROFS = 30,
    NFSERR_NAMETOOLONG = 63,
    NFSERR_NOTEMPTY = 66,
    NFSERR_DQUOT = 69,
    NFSERR_STALE = 70,
    NFSERR_WFLUSH = 99
  };
  // The value carried in the type field of ZnNFSFattr, again fixed by the protocol.
  enum FileType : uint32_t { NFNON = 0, NFREG = 1, NFDIR = 2, NFBLK = 3, NFCHR = 4, NFLNK = 5 };
  // Fixed-length opaque data has no length word in XDR, so a handle takes exactly 32 bytes on the
  // wire and both sides must agree on this number.
  static constexpr uint32_t kHandleSize = 32;
};

// The 32-byte opaque handle; packs whatever bytes it was given.
class ZnNFSFileHandle : public ZnXdrRecord<ZnNFSFileHandle> {
  // Held as a packet and not as a fixed array, so the size is a matter for whoever fills it when
  // building a handle.
  ZNREC_MEMBER(ZnPacket, bytes)
 public:
  ZNREC_READERS(ZnNFSFileHandle)
  using Layout = ZnFields<ZnXdrFixedOpaque<&ZnNFSFileHandle::bytes_, ZnNFSEnum::kHandleSize>>;
};

// Two words, 8 bytes: 1.5 seconds is seconds = 1 and useconds = 500000.
class ZnNFSTimeVal : public ZnXdrRecord<ZnNFSTimeVal> {
 public:
  ZNREC_READERS(ZnNFSTimeVal)
  ZNREC_SCALAR(uint32_t, seconds)
  ZNREC_SCALAR(uint32_t, useconds)
 public:
  using Layout = ZnFields<ZnX<&ZnNFSTimeVal::seconds_>, ZnX<&ZnNFSTimeVal::useconds_>>;
};

// One word on the wire. Layout puts no ZnXdrOneOf on it, so test for non-zero rather than for
// equality with 1.
class ZnNFSBool : public ZnXdrRecord<ZnNFSBool> {
 public:
  ZNREC_READERS(ZnNFSBool)
  ZNREC_SCALAR(uint32_t, value)
 public:
  using Layout = ZnFields<ZnX<&ZnNFSBool::value_>>;
};

// The attribute block that is shared by several results: 11 words and three 8-byte times, 68 bytes
// in all.
class ZnNFSFattr : public ZnXdrRecord<ZnNFSFattr> {
  // Declared ahead of the scalars but sent after them, since Layout places the times last.
  ZNREC_MEMBER(ZnNFSTimeVal, atime)
  ZNREC_MEMBER(ZnNFSTimeVal, mtime)
  ZNREC_MEMBER(ZnNFSTimeVal, ctime)
 public:
  ZNREC_READERS(ZnNFSFattr)
  ZNREC_SCALAR(uint32_t, type)
  ZNREC_SCALAR(uint32_t, mode)
  ZNREC_SCALAR(uint32_t, nlink)
  ZNREC_SCALAR(uint32_t, uid)
  ZNREC_SCALAR(uint32_t, gid)
  ZNREC_SCALAR(uint32_t, size)
  ZNREC_SCALAR(uint32_t, blocksize)
  ZNREC_SCALAR(uint32_t, rdev)
  ZNREC_SCALAR(uint32_t, blocks)
  ZNREC_SCALAR(uint32_t, fsid)
  ZNREC_SCALAR(uint32_t, fileid)
 public:
  using R = ZnNFSFattr;
  using Layout = ZnFields<ZnX<&R::type_>, ZnX<&R::mode_>, ZnX<&R::nlink_>, ZnX<&R::uid_>, ZnX<&R::gid_>, ZnX<&R::size_>,
                          ZnX<&R::blocksize_>, ZnX<&R::rdev_>, ZnX<&R::blocks_>, ZnX<&R::fsid_>, ZnX<&R::fileid_>,
                          ZnF<&R::atime_>, ZnF<&R::mtime_>, ZnF<&R::ctime_>>;
};

// The values are kept as they came: 0xFFFFFFFF (for a time, its seconds)
// means "leave unchanged" to whoever applies them.
class ZnNFSSattr : public ZnXdrRecord<ZnNFSSattr> {
  // There is no ctime here, unlike in ZnNFSFattr: a client can ask to set only these two times.
  ZNREC_MEMBER(ZnNFSTimeVal, atime)
  ZNREC_MEMBER(ZnNFSTimeVal, mtime)
 public:
  // Four words and two times make 32 bytes. The size is always the same, because an unchanged
  // field is marked by its value and not left out.
  ZNREC_READERS(ZnNFSSattr)
  ZNREC_SCALAR(uint32_t, mode)
  ZNREC_SCALAR(uint32_t, uid)
  ZNREC_SCALAR(uint32_t, gid)
  ZNREC_SCALAR(uint32_t, size)
 public:
  using R = ZnNFSSattr;
  using Layout =
      ZnFields<ZnX<&R::mode_>, ZnX<&R::uid_>, ZnX<&R::gid_>, ZnX<&R::size_>, ZnF<&R::atime_>, ZnF<&R::mtime_>>;
};

// The bare status result of REMOVE, RENAME, LINK, SYMLINK and RMDIR.
class ZnNFSStat : public ZnXdrRecord<ZnNFSStat> {
 public:
  // Always one word, whatever the status, so no ZnXdrIfOk is needed.
  ZNREC_READERS(ZnNFSStat)
  ZNREC_SCALAR(uint32_t, status)
 public:
  using Layout = ZnFields<ZnX<&ZnNFSStat::status_>>;
};

// The result of GETATTR, SETATTR and WRITE.
class ZnNFSAttrstat : public ZnXdrRecord<ZnNFSAttrstat> {
  // Meaningful only when status is NFS_OK. A success takes 4 + 68 = 72 bytes, an error just the 4
  // of the status.
  ZNREC_MEMBER(ZnNFSFattr, attributes)
 public:
  ZNREC_READERS(ZnNFSAttrstat)
  ZNREC_SCALAR(uint32_t, status)
 public:
  using R = ZnNFSAttrstat;
  using Layout = ZnFields<ZnX<&R::status_>, ZnXdrIfOk<&R::status_, ZnF<&R::attributes_>>>;
};

// Argument records.

class ZnNFSDiropargs : public ZnXdrRecord<ZnNFSDiropargs> {
  // The directory comes first, then the name to look up or act on inside it. With a 32-byte handle
  // and the name "hello" the record takes 32 + 4 + 8 = 44 bytes, as XDR pads the 5 characters to
  // 8.
  ZNREC_MEMBER(ZnNFSFileHandle, dir)
  ZNREC_MEMBER(ZnRPCString, name)
 public:
  ZNREC_READERS(ZnNFSDiropargs)
  using R = ZnNFSDiropargs;
  using Layout = ZnFields<ZnF<&R::dir_>, ZnF<&R::name_>>;
};

class ZnNFSSattrargs : public ZnXdrRecord<ZnNFSSattrargs> {
  // Both parts have a fixed wire size, so the arguments take 32 + 32 = 64 bytes.
  ZNREC_MEMBER(ZnNFSFileHandle, file)
  ZNREC_MEMBER(ZnNFSSattr, attributes)
 public:
  ZNREC_READERS(ZnNFSSattrargs)
  using R = ZnNFSSattrargs;
  using Layout = ZnFields<ZnF<&R::file_>, ZnF<&R::attributes_>>;
};

class ZnNFSReadargs : public ZnXdrRecord<ZnNFSReadargs> {
  // The handle is followed by three words, 44 bytes in all. The read starts at offset and count
  // limits its length; totalcount is a leftover of the protocol that servers ignore.
  ZNREC_MEMBER(ZnNFSFileHandle, file)
 public:
  ZNREC_READERS(ZnNFSReadargs)
  ZNREC_SCALAR(uint32_t, offset)
  ZNREC_SCALAR(uint32_t, count)
  ZNREC_SCALAR(uint32_t, totalcount)
 public:
  using R = ZnNFSReadargs;
  using Layout = ZnFields<ZnF<&R::file_>, ZnX<&R::offset_>, ZnX<&R::count_>, ZnX<&R::totalcount_>>;
};

class ZnNFSWriteargs : public ZnXdrRecord<ZnNFSWriteargs> {
  // The data goes last and carries its own length word: 5 bytes of data make 32 + 12 + 4 + 8 = 56
  // bytes. Offset says where to write; the protocol has servers ignore beginoffset and totalcount.
  ZNREC_MEMBER(ZnNFSFileHandle, file)
  ZNREC_MEMBER(ZnRPCByteBuffer, data)
 public:
  ZNREC_READERS(ZnNFSWriteargs)
  ZNREC_SCALAR(uint32_t, beginoffset)
  ZNREC_SCALAR(uint32_t, offset)
  ZNREC_SCALAR(uint32_t, totalcount)
 public:
  using R = ZnNFSWriteargs;
  using Layout =
      ZnFields<ZnF<&R::file_>, ZnX<&R::beginoffset_>, ZnX<&R::offset_>, ZnX<&R::totalcount_>, ZnF<&R::data_>>;
};

class ZnNFSCreateargs : public ZnXdrRecord<ZnNFSCreateargs> {
  // Used by both CREATE and MKDIR: the place and name of the new object, then its initial
  // attributes.
  ZNREC_MEMBER(ZnNFSDiropargs, where)
  ZNREC_MEMBER(ZnNFSSattr, attributes)
 public:
  ZNREC_READERS(ZnNFSCreateargs)
  using R = ZnNFSCreateargs;
  using Layout = ZnFields<ZnF<&R::where_>, ZnF<&R::attributes_>>;
};

class ZnNFSRenameargs : public ZnXdrRecord<ZnNFSRenameargs> {
  // Each side has its own directory handle, so a rename can move an entry between directories.
  ZNREC_MEMBER(ZnNFSDiropargs, from)
  ZNREC_MEMBER(ZnNFSDiropargs, to)
 public:
  ZNREC_READERS(ZnNFSRenameargs)
  using R = ZnNFSRenameargs;
  using Layout = ZnFields<ZnF<&R::from_>, ZnF<&R::to_>>;
};

class ZnNFSLinkargs : public ZnXdrRecord<ZnNFSLinkargs> {
  // From is the handle of the existing file, while to is the directory and name of the new link.
  ZNREC_MEMBER(ZnNFSFileHandle, from)
  ZNREC_MEMBER(ZnNFSDiropargs, to)
 public:
  ZNREC_READERS(ZnNFSLinkargs)
  using R = ZnNFSLinkargs;
  using Layout = ZnFields<ZnF<&R::from_>, ZnF<&R::to_>>;
};

class ZnNFSSymlinkargs : public ZnXdrRecord<ZnNFSSymlinkargs> {
  // The reverse of what LINK might suggest: from names the new link, and to is the path text
  // stored in it. That text is only a string, so it need not name anything that exists.
  ZNREC_MEMBER(ZnNFSDiropargs, from)
  ZNREC_MEMBER(ZnRPCString, to)
  ZNREC_MEMBER(ZnNFSSattr, attributes)
 public:
  ZNREC_READERS(ZnNFSSymlinkargs)
  using R = ZnNFSSymlinkargs;
  using Layout = ZnFields<ZnF<&R::from_>, ZnF<&R::to_>, ZnF<&R::attributes_>>;
};

// The cookie's 4 opaque bytes are held as a big-endian word.
class ZnNFSReaddirargs : public ZnXdrRecord<ZnNFSReaddirargs> {
  // A cookie of 0 starts at the beginning of the directory; otherwise it is the cookie of the last
  // entry the client received. Count limits the size of the reply in bytes, not the number of
  // entries.
  ZNREC_MEMBER(ZnNFSFileHandle, dir)
 public:
  ZNREC_READERS(ZnNFSReaddirargs)
  ZNREC_SCALAR(uint32_t, cookie)
  ZNREC_SCALAR(uint32_t, count)
 public:
  using R = ZnNFSReaddirargs;
  using Layout = ZnFields<ZnF<&R::dir_>, ZnX<&R::cookie_>, ZnX<&R::count_>>;
};

// Result records.

class ZnNFSDiropres : public ZnXdrRecord<ZnNFSDiropres> {
  // Both are sent only on success, 4 + 32 + 68 = 104 bytes, so a client that has looked up or
  // created a file needs no separate GETATTR.
  ZNREC_MEMBER(ZnNFSFileHandle, file)
  ZNREC_MEMBER(ZnNFSFattr, attributes)
 public:
  ZNREC_READERS(ZnNFSDiropres)
  ZNREC_SCALAR(uint32_t, status)
 public:
  using R = ZnNFSDiropres;
  using Layout = ZnFields<ZnX<&R::status_>, ZnXdrIfOk<&R::status_, ZnF<&R::file_>, ZnF<&R::attributes_>>>;
};

class ZnNFSReadlinkres : public ZnXdrRecord<ZnNFSReadlinkres> {
  // The path text of the link, sent only for NFS_OK.
  ZNREC_MEMBER(ZnRPCString, data)
 public:
  ZNREC_READERS(ZnNFSReadlinkres)
  ZNREC_SCALAR(uint32_t, status)
 public:
  using R = ZnNFSReadlinkres;
  using Layout = ZnFields<ZnX<&R::status_>, ZnXdrIfOk<&R::status_, ZnF<&R::data_>>>;
};

class ZnNFSReadres : public ZnXdrRecord<ZnNFSReadres> {
  // The attributes precede the data on the wire. Ten bytes read make 4 + 68 + 4 + 12 = 88 bytes,
  // with the data padded to 12.
  ZNREC_MEMBER(ZnNFSFattr, attributes)
  ZNREC_MEMBER(ZnRPCByteBuffer, data)
 public:
  ZNREC_READERS(ZnNFSReadres)
  ZNREC_SCALAR(uint32_t, status)
 public:
  using R = ZnNFSReadres;
  using Layout = ZnFields<ZnX<&R::status_>, ZnXdrIfOk<&R::status_, ZnF<&R::attributes_>, ZnF<&R::data_>>>;
};

// One READDIR entry; its size does not count the list's value-follows word.
class ZnNFSDirEntry : public ZnXdrRecord<ZnNFSDirEntry> {
  // Sent between fileid and cookie. An entry named "abc" takes 4 + 4 + 4 + 4 = 16 bytes, or 20
  // with the value-follows word, which matters when filling a reply up to the requested count.
  ZNREC_MEMBER(ZnRPCString, name)
 public:
  ZNREC_READERS(ZnNFSDirEntry)
  ZNREC_SCALAR(uint32_t, fileid)
  ZNREC_SCALAR(uint32_t, cookie)
 public:
  using R = ZnNFSDirEntry;
  using Layout = ZnFields<ZnX<&R::fileid_>, ZnF<&R::name_>, ZnX<&R::cookie_>>;
};

class ZnNFSReaddirres : public ZnXdrRecord<ZnNFSReaddirres> {
  // The eof word comes after the end of the list, so an empty listing still takes 12 bytes:
  // status, the zero word that ends the list, and eof.
  ZNREC_MEMBER(ZnNFSList<ZnNFSDirEntry>, entries)
 public:
  ZNREC_READERS(ZnNFSReaddirres)
  ZNREC_SCALAR(uint32_t, status)
  ZNREC_SCALAR(uint32_t, eof)
 public:
  using R = ZnNFSReaddirres;
  using Layout = ZnFields<ZnX<&R::status_>, ZnXdrIfOk<&R::status_, ZnF<&R::entries_>, ZnX<&R::eof_>>>;
};

// Five words follow the status on success, 24 bytes in all; tsize and bsize are in bytes, the
// other three in blocks of bsize.
class ZnNFSStatfsres : public ZnXdrRecord<ZnNFSStatfsres> {
 public:
  ZNREC_READERS(ZnNFSStatfsres)
  ZNREC_SCALAR(uint32_t, status)
  ZNREC_SCALAR(uint32_t, tsize)
  ZNREC_SCALAR(uint32_t, bsize)
  ZNREC_SCALAR(uint32_t, blocks)
  ZNREC_SCALAR(uint32_t, bfree)
  ZNREC_SCALAR(uint32_t, bavail)
 public:
  using R = ZnNFSStatfsres;
  using Layout = ZnFields<ZnX<&R::status_>, ZnXdrIfOk<&R::status_, ZnX<&R::tsize_>, ZnX<&R::bsize_>, ZnX<&R::blocks_>,
                                                      ZnX<&R::bfree_>, ZnX<&R::bavail_>>>;
};
