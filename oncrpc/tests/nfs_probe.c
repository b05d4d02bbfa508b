/* An NFSv2 and MOUNT client over the rpcgen stubs and libtirpc: sends one
 * procedure to a server at a fixed address and port (no port mapper) and
 * prints the RPC result, or with -n sends it repeatedly and prints the rate.
 *
 *   oncrpc_probe HOST PORT PROG VERS PROC [-u UID] [-n COUNT]
 *
 * PROC is 0 (NULL) or 1 (NFS GETATTR of a zero handle, MOUNT MNT of "/").
 * Run as root it binds a reserved source port, as kernel clients do. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <rpc/rpc.h>

#include "mount.h"
#include "nfs_prot.h"

static int call_once(CLIENT* client, unsigned long prog, unsigned long proc) {
  if (proc == 0) {
    return (prog == MOUNTPROG ? mountproc_null_1(NULL, client) : nfsproc_null_2(NULL, client)) != NULL;
  }
  if (prog == MOUNTPROG) {
    dirpath path = "/";
    return mountproc_mnt_1(&path, client) != NULL;
  }
  nfs_fh handle;
  memset(&handle, 0, sizeof handle);
  return nfsproc_getattr_2(&handle, client) != NULL;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s HOST PORT PROG VERS PROC [-u UID] [-n COUNT]\n", argv[0]);
    return 2;
  }
  const unsigned long prog = strtoul(argv[3], NULL, 0);
  const unsigned long vers = strtoul(argv[4], NULL, 0);
  const unsigned long proc = strtoul(argv[5], NULL, 0);
  long uid = -1;
  long count = 0;
  for (int i = 6; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "-u") == 0) uid = strtol(argv[i + 1], NULL, 0);
    if (strcmp(argv[i], "-n") == 0) count = strtol(argv[i + 1], NULL, 0);
  }

  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    fprintf(stderr, "bad address %s\n", argv[1]);
    return 2;
  }
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (sock < 0 || (geteuid() == 0 && bindresvport(sock, NULL) != 0)) {
    perror("socket");
    return 2;
  }
  struct timeval retry = {0, 200000};
  CLIENT* client = clntudp_bufcreate(&address, prog, vers, retry, &sock, 9000, 9000);
  if (client == NULL) {
    clnt_pcreateerror("clntudp_bufcreate");
    return 2;
  }
  struct timeval total = {2, 0};
  clnt_control(client, CLSET_TIMEOUT, (char*)&total);
  if (uid >= 0) {
    auth_destroy(client->cl_auth);
    client->cl_auth = authunix_create("probe", (uid_t)uid, (gid_t)uid, 0, NULL);
  }

  if (count > 0) {
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long ok = 0;
    for (long i = 0; i < count; ++i) {
      call_once(client, prog, proc);
      struct rpc_err error;
      clnt_geterr(client, &error);
      if (error.re_status != RPC_TIMEDOUT && error.re_status != RPC_CANTRECV) ++ok;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    printf("calls=%ld answered=%ld seconds=%.3f rate=%.0f\n", count, ok, seconds, (double)count / seconds);
  } else {
    const int ok = call_once(client, prog, proc);
    struct rpc_err error;
    memset(&error, 0, sizeof error);
    clnt_geterr(client, &error);
    printf("answered=%d stat=%d low=%lu high=%lu text=%s\n", ok, (int)error.re_status,
           error.re_status == RPC_PROGVERSMISMATCH || error.re_status == RPC_VERSMISMATCH
               ? (unsigned long)error.re_vers.low
               : 0ul,
           error.re_status == RPC_PROGVERSMISMATCH || error.re_status == RPC_VERSMISMATCH
               ? (unsigned long)error.re_vers.high
               : 0ul,
           clnt_sperrno(error.re_status));
  }
  auth_destroy(client->cl_auth);
  clnt_destroy(client);
  return 0;
}
