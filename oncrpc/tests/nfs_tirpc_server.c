/* The peer of the call-rate benchmark: a libtirpc NFSv2 server on the
 * dispatch routine rpcgen generates, on a UDP socket at a fixed port of the
 * loopback address, registered with no port mapper. NULL answers, GETATTR
 * answers NFSERR_STALE, every other procedure NFSERR_ACCES.
 *
 *   oncrpc_tirpc_server PORT */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <rpc/rpc.h>

#include "nfs_prot.h"

// The generated routine decodes the arguments, calls the matching nfsproc function below and
// encodes the result its pointer refers to.
void nfs_program_2(struct svc_req* request, SVCXPRT* transport);

// The results are static because they are encoded after the service function has returned. Nothing
// writes to them, so several procedures can share one. With a status other than NFS_OK, only the
// status word goes on the wire.
static attrstat stale = {.status = NFSERR_STALE};
static diropres dirop = {.status = NFSERR_ACCES};
static readlinkres readlink = {.status = NFSERR_ACCES};
static readres readr = {.status = NFSERR_ACCES};
static nfsstat refused = NFSERR_ACCES;
static readdirres readdir = {.status = NFSERR_ACCES};
static statfsres statfs = {.status = NFSERR_ACCES};
// The generated dispatch sends no reply for a null result, so procedures without results return
// this address. Its value is never encoded.
static char nothing;

// clang-format off
void* nfsproc_null_2_svc(void* a, struct svc_req* r) { (void)a; (void)r; return &nothing; }
attrstat* nfsproc_getattr_2_svc(nfs_fh* a, struct svc_req* r) { (void)a; (void)r; return &stale; }
// SETATTR and WRITE share GETATTR's result type and object, so they answer NFSERR_STALE as well.
attrstat* nfsproc_setattr_2_svc(sattrargs* a, struct svc_req* r) { (void)a; (void)r; return &stale; }
// ROOT and WRITECACHE have no result and answer just as NULL does.
void* nfsproc_root_2_svc(void* a, struct svc_req* r) { (void)a; (void)r; return &nothing; }
diropres* nfsproc_lookup_2_svc(diropargs* a, struct svc_req* r) { (void)a; (void)r; return &dirop; }
readlinkres* nfsproc_readlink_2_svc(nfs_fh* a, struct svc_req* r) { (void)a; (void)r; return &readlink; }
readres* nfsproc_read_2_svc(readargs* a, struct svc_req* r) { (void)a; (void)r; return &readr; }
void* nfsproc_writecache_2_svc(void* a, struct svc_req* r) { (void)a; (void)r; return &nothing; }
attrstat* nfsproc_write_2_svc(writeargs* a, struct svc_req* r) { (void)a; (void)r; return &stale; }
diropres* nfsproc_create_2_svc(createargs* a, struct svc_req* r) { (void)a; (void)r; return &dirop; }
nfsstat* nfsproc_remove_2_svc(diropargs* a, struct svc_req* r) { (void)a; (void)r; return &refused; }
nfsstat* nfsproc_rename_2_svc(renameargs* a, struct svc_req* r) { (void)a; (void)r; return &refused; }
nfsstat* nfsproc_link_2_svc(linkargs* a, struct svc_req* r) { (void)a; (void)r; return &refused; }
nfsstat* nfsproc_symlink_2_svc(symlinkargs* a, struct svc_req* r) { (void)a; (void)r; return &refused; }
diropres* nfsproc_mkdir_2_svc(createargs* a, struct svc_req* r) { (void)a; (void)r; return &dirop; }
nfsstat* nfsproc_rmdir_2_svc(diropargs* a, struct svc_req* r) { (void)a; (void)r; return &refused; }
readdirres* nfsproc_readdir_2_svc(readdirargs* a, struct svc_req* r) { (void)a; (void)r; return &readdir; }
statfsres* nfsproc_statfs_2_svc(nfs_fh* a, struct svc_req* r) { (void)a; (void)r; return &statfs; }
// clang-format on

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)atoi(argv[1]));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The descriptor is tested first, so bind never gets a failed one, and perror reports whichever
  // call failed.
  if (sock < 0 || bind(sock, (struct sockaddr*)&address, sizeof address) != 0) {
    perror("bind");
    return 1;
  }
  // Send and receive buffers, both far above the 8192 data bytes an NFSv2 READ or WRITE can carry.
  SVCXPRT* transport = svcudp_bufcreate(sock, 65536, 65536);
  // Protocol 0 makes svc_register record the dispatch routine in this process without contacting
  // the port mapper.
  if (transport == NULL || !svc_register(transport, NFS_PROGRAM, NFS_VERSION, nfs_program_2, 0)) {
    fprintf(stderr, "cannot serve\n");
    return 1;
  }
  printf("ready\n");
  // Piped output is buffered, so without the flush a waiting parent would not see the line. The
  // socket is already bound by now, so early calls queue.
  fflush(stdout);
  // Does not return in normal service, so getting past it counts as failure.
  svc_run();
  return 1;
}
