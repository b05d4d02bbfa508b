// Every NFS version 2 and MOUNT record against an independent codec: the
// xdr_* routines rpcgen generates from the system's nfs_prot.x and mount.x,
// run by libtirpc. Each case encodes both ways: libtirpc's bytes must be our
// packed image and decode into an equal record, and our image must decode
// with libtirpc and re-encode unchanged.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <rpc/rpc.h>

#include "mount.h"
#include "nfs_prot.h"
#include "oncrpc/ZnNFSMount.h"
#include "oncrpc/ZnNFSRecords.h"

namespace rpcgen_test {
namespace {

using Bytes = std::vector<unsigned char>;

// The codecs are called through their own types (never through xdrproc_t's
// variadic one); libtirpc gets the cast only for xdr_free.
template <class C>
using Codec = bool_t (*)(XDR*, C*);

// Runs one generated routine over a 64 KiB memory stream and keeps only the bytes up to the
// stream's final position. The check on the routine is not fatal, so a refused value gives back
// whatever was written before the refusal, and the comparison in the caller then fails as well.
template <class C>
Bytes Encode(Codec<C> proc, C* value) {
  std::vector<char> buffer(65536);
  XDR xdrs;
  xdrmem_create(&xdrs, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
  EXPECT_TRUE(proc(&xdrs, value));
  const u_int n = xdr_getpos(&xdrs);
  xdr_destroy(&xdrs);
  return Bytes(buffer.begin(), buffer.begin() + n);
}

// The size is asked for before the pointer. A record whose image pointer is null gives empty
// bytes, so no range is built on a null pointer.
template <class R>
Bytes Image(R& record) {
  const uint32_t n = record.HowBig();
  const unsigned char* p = record.Where();
  return p == nullptr ? Bytes() : Bytes(p, p + n);
}

// The round trip of one case; C is the generated type of the record.
template <class R, class C>
void RoundTrip(R& ours, C& theirs, Codec<C> proc) {
  const Bytes reference = Encode(proc, &theirs);
  const Bytes image = Image(ours);
  EXPECT_EQ(image, reference) << "our image differs from libtirpc's";

  // Read moves the cursor and counts remaining down through references. A remainder of 0 therefore
  // proves that our decoder took every byte libtirpc wrote, padding included.
  const unsigned char* cursor = reference.data();
  uint32_t remaining = static_cast<uint32_t>(reference.size());
  R back;
  EXPECT_TRUE(back.Read(cursor, remaining));
  EXPECT_EQ(remaining, 0u);
  EXPECT_TRUE(back == ours) << "libtirpc's bytes decode into another record";

  C decoded;
  // When decoding, libtirpc allocates strings, opaque data and list nodes wherever it finds a null
  // pointer, and writes through a pointer that is not null. Without the zeroing it would follow
  // garbage from the stack.
  std::memset(&decoded, 0, sizeof decoded);
  XDR xdrs;
  // xdrmem_create wants a writable char buffer even for decoding, so the stream runs over a copy
  // and the image stays untouched for the comparisons below.
  std::vector<char> copy(image.begin(), image.end());
  xdrmem_create(&xdrs, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
  EXPECT_TRUE(proc(&xdrs, &decoded)) << "libtirpc cannot decode our image";
  EXPECT_EQ(xdr_getpos(&xdrs), image.size());
  xdr_destroy(&xdrs);
  // The re-encoding has to come before xdr_free, because decoded still points at the memory
  // libtirpc allocated.
  EXPECT_EQ(Encode(proc, &decoded), image);
  // This releases what the decoding allocated inside decoded, not decoded itself, which is on the
  // stack. The record in theirs must not go the same way: its pointers lead to static arrays and
  // string literals.
  xdr_free(reinterpret_cast<xdrproc_t>(proc), reinterpret_cast<char*>(&decoded));
}

// Shared values: a handle, a time, attributes, settable attributes.
ZnPacket HandleBytes(unsigned char seed) {
  ZnPacket p;
  unsigned char b[32];
  // The bytes count up from the seed, so a shifted or reversed handle shows up: seed 1 gives 0x01
  // to 0x20. TheirHandle must use the same formula, or every case with a handle fails.
  for (int i = 0; i < 32; ++i) b[i] = static_cast<unsigned char>(seed + i);
  p.data = ZnByteBuffer(b, 32);
  return p;
}
ZnNFSFileHandle OurHandle(unsigned char seed) {
  ZnNFSFileHandle h;
  h.bytes(HandleBytes(seed));
  return h;
}
nfs_fh TheirHandle(unsigned char seed) {
  nfs_fh h;
  for (int i = 0; i < 32; ++i) h.data[i] = static_cast<char>(seed + i);
  return h;
}
ZnNFSTimeVal OurTime(uint32_t s, uint32_t u) {
  ZnNFSTimeVal t;
  t.seconds(s);
  t.useconds(u);
  return t;
}
// The eleven plain fields all have different values, so two of them packed in the wrong order
// change the bytes. TheirFattr must be kept equal to this, value by value.
ZnNFSFattr OurFattr() {
  ZnNFSFattr f;
  f.type(2);
  f.mode(040755);
  f.nlink(3);
  f.uid(1000);
  f.gid(100);
  f.size(4096);
  f.blocksize(512);
  f.rdev(0xFFFFFFFF);
  f.blocks(8);
  f.fsid(7);
  f.fileid(12345);
  f.atime(OurTime(1, 2));
  f.mtime(OurTime(3, 4));
  // The seconds have the top bit set, which a signed 32-bit conversion on the way would turn
  // negative.
  f.ctime(OurTime(0x80000000u, 999999));
  return f;
}
// Aggregate initialization follows the declaration order of the generated struct, which is also
// the wire order; the three times are nested pairs of seconds and microseconds.
fattr TheirFattr() {
  return fattr{NFDIR, 040755, 3, 1000, 100, 4096, 512, 0xFFFFFFFF, 8, 7, 12345, {1, 2}, {3, 4}, {0x80000000u, 999999}};
}
// In NFS version 2 a settable attribute of all ones means "leave unchanged". The record mixes such
// fields (uid, atime) with real values, among them a size of 0, which must stay distinct from an
// unset size.
ZnNFSSattr OurSattr() {
  ZnNFSSattr s;
  s.mode(0644);
  s.uid(0xFFFFFFFF);
  s.gid(5);
  s.size(0);
  s.atime(OurTime(0xFFFFFFFF, 0xFFFFFFFF));
  s.mtime(OurTime(10, 20));
  return s;
}
sattr TheirSattr() { return sattr{0644, 0xFFFFFFFF, 5, 0, {0xFFFFFFFF, 0xFFFFFFFF}, {10, 20}}; }
ZnNFSDiropargs OurDirop(unsigned char seed, const char* name) {
  ZnNFSDiropargs d;
  d.dir(OurHandle(seed));
  d.name(ZnRPCString(name));
  return d;
}
// The generated struct wants a plain char pointer. Dropping const is acceptable here because the
// struct is only ever encoded, and encoding reads the string without writing to it.
diropargs TheirDirop(unsigned char seed, const char* name) {
  return diropargs{TheirHandle(seed), const_cast<char*>(name)};
}

// Records without a type of their own in the protocol files, encoded from
// the generated routines of their parts.
struct EntryParts {
  char* host;
  char* path;
};
// The parts are encoded in wire order, and && stops at the first routine that fails, so its
// failure becomes the result of the whole.
bool_t xdr_entry_parts(XDR* xdrs, EntryParts* e) { return xdr_name(xdrs, &e->host) && xdr_dirpath(xdrs, &e->path); }
// The generated entry type also has a next pointer, whose encoding would add a presence word after
// the cookie. Our directory entry ends at the cookie, so the reference is built from these three
// fields alone.
struct EntryFields {
  u_int fileid;
  char* name;
  nfscookie cookie;
};
// nfscookie is an array type, so e->cookie already decays to the pointer the routine takes, unlike
// the two fields before it.
bool_t xdr_entry_fields(XDR* xdrs, EntryFields* e) {
  return xdr_u_int(xdrs, &e->fileid) && xdr_filename(xdrs, &e->name) && xdr_nfscookie(xdrs, e->cookie);
}
// As with EntryFields, the next pointer of the generated export node is left out. The groups stay
// in, since their list belongs to the export itself.
struct ExportParts {
  char* dir;
  groups list;
};
bool_t xdr_export_parts(XDR* xdrs, ExportParts* e) { return xdr_dirpath(xdrs, &e->dir) && xdr_groups(xdrs, &e->list); }

// Hides the record types of a case behind a plain callable, so that cases over different types fit
// in one vector.
struct Case {
  const char* what;
  std::function<void()> run;
};

// R and C have to be named at each call, because a lambda does not deduce the type of a
// std::function parameter. The records are built only when the case runs; until then the closure
// holds copies of the two factories and of the pointer in what, which must outlive it, as a
// literal does.
template <class R, class C>
Case Make(const char* what, std::function<R()> ours, std::function<C()> theirs, Codec<C> proc) {
  return Case{what, [=] {
                R r = ours();
                C c = theirs();
                RoundTrip(r, c, proc);
              }};
}

std::vector<Case> Cases() {
  // These arrays are static because the factories below hand out pointers into them after Cases
  // has returned. They are writable arrays since the generated types hold plain char pointers.
  static char data8[] = "8 bytes!";
  static char x[] = "x";
  static char bc[] = "bc";
  static char staff[] = "staff";
  static char exported[] = "/export";
  // clang-format off
  std::vector<Case> cases;
  cases.push_back(Make<ZnNFSFileHandle, nfs_fh>("nfs_fh", [] { return OurHandle(1); }, [] { return TheirHandle(1); },
                                                 xdr_nfs_fh));
  cases.push_back(Make<ZnNFSTimeVal, nfstime>("nfstime", [] { return OurTime(5, 6); }, [] { return nfstime{5, 6}; },
                                              xdr_nfstime));
  cases.push_back(Make<ZnNFSBool, bool_t>("bool", [] {
    ZnNFSBool b;
    b.value(1);
    return b;
  }, [] { return bool_t{1}; }, xdr_bool));
  cases.push_back(Make<ZnNFSFattr, fattr>("fattr", OurFattr, TheirFattr, xdr_fattr));
  cases.push_back(Make<ZnNFSSattr, sattr>("sattr", OurSattr, TheirSattr, xdr_sattr));
  cases.push_back(Make<ZnNFSStat, nfsstat>("nfsstat", [] {
    ZnNFSStat s;
    s.status(ZnNFSEnum::NFSERR_NOTEMPTY);
    return s;
  }, [] { return NFSERR_NOTEMPTY; }, xdr_nfsstat));
  // Status 0 selects the arm with the attributes and gives 4 + 68 = 72 bytes; status 70 gives the
  // 4 bytes of the status alone. The attributes are filled in only for 0, since a decoder could
  // not bring them back from an error result.
  for (uint32_t status : {0u, 70u}) {
    cases.push_back(Make<ZnNFSAttrstat, attrstat>(status == 0 ? "attrstat ok" : "attrstat stale", [status] {
      ZnNFSAttrstat a;
      a.status(status);
      if (status == 0) a.attributes(OurFattr());
      return a;
    }, [status] {
      attrstat a{};
      a.status = static_cast<nfsstat>(status);
      if (status == 0) a.attrstat_u.attributes = TheirFattr();
      return a;
    }, xdr_attrstat));
  }
  cases.push_back(Make<ZnNFSDiropargs, diropargs>("diropargs", [] { return OurDirop(2, "name.txt"); },
                                                  [] { return TheirDirop(2, "name.txt"); }, xdr_diropargs));
  cases.push_back(Make<ZnNFSSattrargs, sattrargs>("sattrargs", [] {
    ZnNFSSattrargs a;
    a.file(OurHandle(3));
    a.attributes(OurSattr());
    return a;
  }, [] { return sattrargs{TheirHandle(3), TheirSattr()}; }, xdr_sattrargs));
  cases.push_back(Make<ZnNFSReadargs, readargs>("readargs", [] {
    ZnNFSReadargs a;
    a.file(OurHandle(4));
    a.offset(8192);
    a.count(0xFFFFFFFF);
    a.totalcount(1);
    return a;
  }, [] { return readargs{TheirHandle(4), 8192, 0xFFFFFFFF, 1}; }, xdr_readargs));
  cases.push_back(Make<ZnNFSWriteargs, writeargs>("writeargs", [] {
    ZnNFSWriteargs a;
    a.file(OurHandle(5));
    a.beginoffset(1);
    a.offset(2);
    a.totalcount(3);
    // Seven of the eight bytes are sent, so one padding byte follows. It must be zero and not the
    // "!" that comes next in data8. The record is 32 + 12 + 4 + 8 = 56 bytes.
    a.data(ZnRPCByteBuffer(ZnByteBuffer(data8, 7)));
    return a;
  }, [] {
    writeargs a{TheirHandle(5), 1, 2, 3, {}};
    a.data.data_len = 7;
    a.data.data_val = data8;
    return a;
  }, xdr_writeargs));
  cases.push_back(Make<ZnNFSCreateargs, createargs>("createargs", [] {
    ZnNFSCreateargs a;
    a.where(OurDirop(6, "new"));
    a.attributes(OurSattr());
    return a;
  }, [] { return createargs{TheirDirop(6, "new"), TheirSattr()}; }, xdr_createargs));
  // The names need different padding: "a" is followed by three zero bytes, "bcd" by one. A wrong
  // rounding in the first name would also shift the whole second handle.
  cases.push_back(Make<ZnNFSRenameargs, renameargs>("renameargs", [] {
    ZnNFSRenameargs a;
    a.from(OurDirop(7, "a"));
    a.to(OurDirop(8, "bcd"));
    return a;
  }, [] { return renameargs{TheirDirop(7, "a"), TheirDirop(8, "bcd")}; }, xdr_renameargs));
  cases.push_back(Make<ZnNFSLinkargs, linkargs>("linkargs", [] {
    ZnNFSLinkargs a;
    a.from(OurHandle(9));
    a.to(OurDirop(10, "link"));
    return a;
  }, [] { return linkargs{TheirHandle(9), TheirDirop(10, "link")}; }, xdr_linkargs));
  cases.push_back(Make<ZnNFSSymlinkargs, symlinkargs>("symlinkargs", [] {
    ZnNFSSymlinkargs a;
    a.from(OurDirop(11, "sym"));
    // The target has 14 characters and so takes two padding bytes; the attributes after it start
    // at byte 40 + 4 + 16 = 60.
    a.to(ZnRPCString("../target/file"));
    a.attributes(OurSattr());
    return a;
  }, [] { return symlinkargs{TheirDirop(11, "sym"), const_cast<char*>("../target/file"), TheirSattr()}; },
                                                      xdr_symlinkargs));
  cases.push_back(Make<ZnNFSReaddirargs, readdirargs>("readdirargs", [] {
    ZnNFSReaddirargs a;
    a.dir(OurHandle(12));
    // Our cookie is a number, the protocol's is four opaque bytes. They agree only if the number
    // goes out with its high byte first: 0x01020304 against {1, 2, 3, 4}.
    a.cookie(0x01020304);
    a.count(4096);
    return a;
  }, [] {
    readdirargs a{TheirHandle(12), {1, 2, 3, 4}, 4096};
    return a;
  }, xdr_readdirargs));
  for (uint32_t status : {0u, 2u}) {
    cases.push_back(Make<ZnNFSDiropres, diropres>("diropres", [status] {
      ZnNFSDiropres r;
      r.status(status);
      if (status == 0) {
        r.file(OurHandle(13));
        r.attributes(OurFattr());
      }
      return r;
    }, [status] {
      diropres r{};
      r.status = static_cast<nfsstat>(status);
      if (status == 0) r.diropres_u.diropres = diropokres{TheirHandle(13), TheirFattr()};
      return r;
    }, xdr_diropres));
  }
  // Neither side sets a status. The empty braces zero the generated one, which is NFS_OK, and the
  // case also relies on our new record starting with that status.
  cases.push_back(Make<ZnNFSReadlinkres, readlinkres>("readlinkres", [] {
    ZnNFSReadlinkres r;
    r.data(ZnRPCString("/a/b"));
    return r;
  }, [] {
    readlinkres r{};
    r.readlinkres_u.data = const_cast<char*>("/a/b");
    return r;
  }, xdr_readlinkres));
  cases.push_back(Make<ZnNFSReadres, readres>("readres", [] {
    ZnNFSReadres r;
    r.attributes(OurFattr());
    r.data(ZnRPCByteBuffer(ZnByteBuffer(data8, 8)));
    return r;
  }, [] {
    readres r{};
    r.readres_u.reply.attributes = TheirFattr();
    r.readres_u.reply.data.data_len = 8;
    r.readres_u.reply.data.data_val = data8;
    return r;
  }, xdr_readres));
  cases.push_back(Make<ZnNFSDirEntry, EntryFields>("directory entry", [] {
    ZnNFSDirEntry e;
    e.fileid(0xFFFFFFFF);
    e.name(ZnRPCString("file.c"));
    // The reference spells these four bytes as character literals, because an integer such as 0xA0
    // inside braces would be a narrowing error where char is signed.
    e.cookie(0xA0B0C0D0);
    return e;
  }, [] { return EntryFields{0xFFFFFFFF, const_cast<char*>("file.c"), {'\xA0', '\xB0', '\xC0', '\xD0'}}; },
                                                    xdr_entry_fields));
  // Results with an error status carry the status alone.
  cases.push_back(Make<ZnNFSReadres, readres>("readres error", [] {
    ZnNFSReadres r;
    r.status(ZnNFSEnum::NFSERR_ISDIR);
    return r;
  }, [] {
    readres r{};
    r.status = NFSERR_ISDIR;
    return r;
  }, xdr_readres));
  cases.push_back(Make<ZnNFSReaddirres, readdirres>("readdirres error", [] {
    ZnNFSReaddirres r;
    r.status(ZnNFSEnum::NFSERR_STALE);
    return r;
  }, [] {
    readdirres r{};
    r.status = NFSERR_STALE;
    return r;
  }, xdr_readdirres));
  cases.push_back(Make<ZnNFSReaddirres, readdirres>("readdirres", [] {
    ZnNFSReaddirres r;
    ZnNFSDirEntry e;
    e.fileid(5);
    e.name(ZnRPCString("x"));
    e.cookie(1);
    r.entries().Insert(e);
    // The same entry is changed and inserted a second time. The element already in the list must
    // keep its old values, as the reference chain holds fileid 5 and then 6.
    e.fileid(6);
    e.name(ZnRPCString("bc"));
    e.cookie(2);
    r.entries().Insert(e);
    r.eof(1);
    return r;
  }, [] {
    // The nodes are static because the result carries a pointer to them out of the lambda. With a
    // presence word before each 16-byte entry, the image is 4 + 20 + 20 + 4 + 4 = 52 bytes, the
    // last two words being the end of the list and eof.
    static entry second{6, bc, {0, 0, 0, 2}, nullptr};
    static entry first{5, x, {0, 0, 0, 1}, &second};
    readdirres r{};
    r.readdirres_u.reply.entries = &first;
    r.readdirres_u.reply.eof = 1;
    return r;
  }, xdr_readdirres));
  cases.push_back(Make<ZnNFSStatfsres, statfsres>("statfsres", [] {
    ZnNFSStatfsres r;
    r.tsize(8192);
    r.bsize(512);
    r.blocks(100);
    r.bfree(50);
    r.bavail(25);
    return r;
  }, [] {
    statfsres r{};
    r.statfsres_u.reply = statfsokres{8192, 512, 100, 50, 25};
    return r;
  }, xdr_statfsres));

  cases.push_back(Make<ZnNFSMountargs, dirpath>("dirpath", [] {
    ZnNFSMountargs a;
    a.dir(ZnRPCString("/export"));
    return a;
  }, [] { return exported; }, xdr_dirpath));
  for (uint32_t status : {0u, 13u}) {
    cases.push_back(Make<ZnNFSMountres, fhstatus>("fhstatus", [status] {
      ZnNFSMountres r;
      r.status(status);
      if (status == 0) r.handle(OurHandle(14));
      return r;
    }, [status] {
      fhstatus r{};
      r.fhs_status = status;
      // The handle in the generated union is a plain array, which cannot be assigned, so its 32
      // bytes are copied.
      if (status == 0) std::memcpy(r.fhstatus_u.fhs_fhandle, TheirHandle(14).data, 32);
      return r;
    }, xdr_fhstatus));
  }
  cases.push_back(Make<ZnNFSMountEntry, EntryParts>("mount entry", [] {
    ZnNFSMountEntry e;
    e.hostname(ZnRPCString("client"));
    e.dirpath(ZnRPCString("/export"));
    return e;
  }, [] { return EntryParts{const_cast<char*>("client"), exported}; }, xdr_entry_parts));
  cases.push_back(Make<ZnNFSMountGroup, name>("group name", [] {
    ZnNFSMountGroup g;
    g.name(ZnRPCString("staff"));
    return g;
  }, [] { return staff; }, xdr_name));
  cases.push_back(Make<ZnNFSMountExport, ExportParts>("export", [] {
    ZnNFSMountExport e;
    e.dirpath(ZnRPCString("/export"));
    ZnNFSMountGroup g;
    g.name(ZnRPCString("staff"));
    e.groups().Insert(g);
    g.name(ZnRPCString("x"));
    e.groups().Insert(g);
    return e;
  }, [] {
    // The list is built from its tail, since each node needs the address of the next. On the wire
    // the export takes 12 bytes of path, 16 for "staff", 12 for "x" and 4 for the end of the list,
    // 44 in all.
    static groupnode last{x, nullptr};
    static groupnode first{staff, &last};
    return ExportParts{exported, &first};
  }, xdr_export_parts));
  cases.push_back(Make<ZnNFSMountExports, exports>("exports", [] {
    ZnNFSMountExports all;
    ZnNFSMountExport e;
    e.dirpath(ZnRPCString("/export"));
    ZnNFSMountGroup g;
    g.name(ZnRPCString("staff"));
    e.groups().Insert(g);
    all.exports().Insert(e);
    // An export without groups still carries the zero word that ends its group list. The two
    // exports and the final word come to 36 + 16 + 4 = 56 bytes, so a missing inner terminator
    // would be read as the outer one.
    ZnNFSMountExport open;
    open.dirpath(ZnRPCString("x"));
    all.exports().Insert(open);
    return all;
  }, [] {
    static groupnode group{staff, nullptr};
    static exportnode second{x, nullptr, nullptr};
    static exportnode first{exported, &group, &second};
    return static_cast<exports>(&first);
  }, xdr_exports));
  return cases;
  // clang-format on
}

// The trace puts the name of the case into each failure message. RoundTrip uses only non-fatal
// checks, so one failing case does not keep the later ones from running.
TEST(RpcgenCodec, EveryRecordRoundTripsBothWays) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    c.run();
  }
}

}  // namespace
}  // namespace rpcgen_test
