/* An NFSv2 client over the rpcgen stubs and libtirpc for the gateway's
 * end-to-end tests and benchmark: one procedure per run, or a rate.
 *
 *   nfsgw_client HOST PORT [-u UID] [-a null] [-s SRCADDR] [-P] [-n COUNT] [-t SECONDS] CMD [ARGS]
 *   CMD: null | getattr H | statfs H | lookup H NAME | readdir H COUNT [COOKIE]
 *        | read H OFFSET COUNT | readfile H OUT [CHUNK [OFFSET LENGTH]] | write H OFFSET IN
 *        | readdirall H COUNT
 *        | create H NAME MODE SIZE | mkdir H NAME MODE | remove H NAME | rmdir H NAME
 *        | rename H NAME H2 NAME2 | link H H2 NAME | symlink H NAME TARGET | readlink H
 *        | setattr H MODE SIZE MTIME   (-1: unset)
 *
 * H is a handle as 64 hexadecimal digits. As root the client binds a
 * reserved source port unless -P asks for an unprivileged one. A call is
 * re-sent every 0.3 s, with the same xid, for up to -t seconds (default 60,
 * as a hard mount keeps trying; a gateway busy with a slow SMB server answers
 * late, not never). Prints one line per result: "rpc=<status> why=<auth
 * status>" first, then the fields. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <rpc/rpc.h>

#include "nfs_prot.h"

/* Fills the handle from the hexadecimal text and returns 1, or 0 when the length is wrong or a
   pair does not parse. On failure the handle may be partly filled and must not be used. */
static int parse_handle(const char* hex, nfs_fh* fh) {
  memset(fh, 0, sizeof *fh);
  if (strlen(hex) != 2 * NFS_FHSIZE) return 0;
  for (int i = 0; i < NFS_FHSIZE; ++i) {
    unsigned v;
    if (sscanf(hex + 2 * i, "%2x", &v) != 1) return 0;
    fh->data[i] = (char)v;
  }
  return 1;
}

static void print_handle(const nfs_fh* fh) {
  /* Without the cast a negative char would be widened with its sign, and 0x80 would print as
     ffffff80. */
  for (int i = 0; i < NFS_FHSIZE; ++i) printf("%02x", (unsigned char)fh->data[i]);
}

static int report(CLIENT* client);

static void print_attr(const fattr* a) {
  printf(" type=%u mode=%o nlink=%u uid=%u gid=%u size=%u fsid=%u fileid=%u mtime=%u", (unsigned)a->type, a->mode,
         a->nlink, a->uid, a->gid, a->size, a->fsid, a->fileid, a->mtime.seconds);
}

/* All bits set is the protocol's "do not change" value for each field, so callers need to fill in
   only what they want to set. */
static void unset_sattr(sattr* s) { memset(s, 0xFF, sizeof *s); }

/* The stub call is written as the argument, so it has finished before report() asks the client for
   its outcome. The result is null when the call failed. */
static void print_diropres(CLIENT* client, diropres* r) {
  if (report(client) && r) {
    printf(" status=%d", (int)r->status);
    if (r->status == NFS_OK) {
      printf(" handle=");
      print_handle(&r->diropres_u.diropres.file);
      print_attr(&r->diropres_u.diropres.attributes);
    }
  }
}

static void print_stat(CLIENT* client, nfsstat* r) {
  if (report(client) && r) printf(" status=%d", (int)*r);
}

static void print_attrstat(CLIENT* client, attrstat* r) {
  if (report(client) && r) {
    printf(" status=%d", (int)r->status);
    if (r->status == NFS_OK) print_attr(&r->attrstat_u.attributes);
  }
}

/* Prints the outcome of the client's latest call and returns whether it succeeded. It must run
   before another call replaces that outcome. The reason field has a meaning only for an
   authentication error, so otherwise 0 is printed. */
static int report(CLIENT* client) {
  struct rpc_err error;
  memset(&error, 0, sizeof error);
  clnt_geterr(client, &error);
  printf("rpc=%d why=%d", (int)error.re_status, error.re_status == RPC_AUTHERROR ? (int)error.re_why : 0);
  return error.re_status == RPC_SUCCESS;
}

/* Runs one command, with argv[0] as its name. Returns 0 for unusable arguments or a local file
   that cannot be opened, and 1 once the call was made, even if the call itself failed; the printed
   line carries that outcome. */
static int call(CLIENT* client, int argc, char** argv) {
  const char* cmd = argv[0];
  nfs_fh fh;
  if (strcmp(cmd, "null") == 0) {
    nfsproc_null_2(NULL, client);
    report(client);
    printf("\n");
    return 1;
  }
  /* Every command but "null" takes a handle first, so it is parsed once here. */
  if (argc < 2 || !parse_handle(argv[1], &fh)) return 0;
  if (strcmp(cmd, "getattr") == 0) {
    attrstat* r = nfsproc_getattr_2(&fh, client);
    if (report(client) && r) {
      printf(" status=%d", (int)r->status);
      if (r->status == NFS_OK) print_attr(&r->attrstat_u.attributes);
    }
  } else if (strcmp(cmd, "statfs") == 0) {
    statfsres* r = nfsproc_statfs_2(&fh, client);
    if (report(client) && r) {
      printf(" status=%d", (int)r->status);
      if (r->status == NFS_OK) {
        const statfsokres* s = &r->statfsres_u.reply;
        printf(" tsize=%u bsize=%u blocks=%u bfree=%u bavail=%u", s->tsize, s->bsize, s->blocks, s->bfree, s->bavail);
      }
    }
  } else if (strcmp(cmd, "lookup") == 0 && argc >= 3) {
    diropargs args;
    args.dir = fh;
    args.name = argv[2];
    diropres* r = nfsproc_lookup_2(&args, client);
    if (report(client) && r) {
      printf(" status=%d", (int)r->status);
      if (r->status == NFS_OK) {
        printf(" handle=");
        print_handle(&r->diropres_u.diropres.file);
        print_attr(&r->diropres_u.diropres.attributes);
      }
    }
  } else if (strcmp(cmd, "readdir") == 0 && argc >= 3) {
    readdirargs args;
    memset(&args, 0, sizeof args);
    args.dir = fh;
    args.count = (u_int)strtoul(argv[2], NULL, 0);
    const uint32_t cookie = argc >= 4 ? (uint32_t)strtoul(argv[3], NULL, 0) : 0;
    /* A cookie is four opaque bytes. Here it is treated as a big-endian number, both when sent and
       when printed, so that a printed cookie can be passed back as COOKIE to continue after that
       entry. */
    const uint32_t be = htonl(cookie);
    memcpy(args.cookie, &be, sizeof be);
    readdirres* r = nfsproc_readdir_2(&args, client);
    if (report(client) && r) {
      printf(" status=%d", (int)r->status);
      if (r->status == NFS_OK) {
        printf(" eof=%d", (int)r->readdirres_u.reply.eof);
        for (entry* e = r->readdirres_u.reply.entries; e; e = e->nextentry) {
          uint32_t next;
          memcpy(&next, e->cookie, sizeof next);
          printf("\nentry %s %u %u", e->name, e->fileid, ntohl(next));
        }
      }
    }
  } else if (strcmp(cmd, "read") == 0 && argc >= 4) {
    readargs args;
    memset(&args, 0, sizeof args);
    args.file = fh;
    args.offset = (u_int)strtoul(argv[2], NULL, 0);
    args.count = (u_int)strtoul(argv[3], NULL, 0);
    readres* r = nfsproc_read_2(&args, client);
    if (report(client) && r) {
      printf(" status=%d", (int)r->status);
      if (r->status == NFS_OK) {
        print_attr(&r->readres_u.reply.attributes);
        printf(" count=%u data=", r->readres_u.reply.data.data_len);
        /* Only the first 64 bytes are shown; count gives the full length. */
        for (u_int i = 0; i < r->readres_u.reply.data.data_len && i < 64; ++i)
          printf("%02x", (unsigned char)r->readres_u.reply.data.data_val[i]);
      }
    }
  } else if (strcmp(cmd, "readfile") == 0 && argc >= 3) {
    /* The whole file, front to back, in reads of CHUNK bytes. */
    /* With OFFSET and LENGTH only that range, into the same place of OUT. */
    const u_int chunk = argc >= 4 ? (u_int)strtoul(argv[3], NULL, 0) : 8192;
    /* A start offset counts only when a length comes with it. Without both, the range is unlimited
       and a short read ends the loop. */
    const unsigned long long start = argc >= 6 ? strtoull(argv[4], NULL, 0) : 0;
    const unsigned long long length = argc >= 6 ? strtoull(argv[5], NULL, 0) : ~0ULL;
    /* Opened without O_TRUNC, and fdopen does not truncate either, so writing one range leaves the
       rest of an existing file in place. */
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    FILE* out = fd >= 0 ? fdopen(fd, "wb") : NULL;
    if (!out) return 0;
    if (start != 0 && fseeko(out, (off_t)start, SEEK_SET) != 0) return 0;
    unsigned long long total = 0;
    int status = 0;
    while (total < length) {
      readargs args;
      memset(&args, 0, sizeof args);
      args.file = fh;
      args.offset = (u_int)(start + total);
      /* The last request is cut to fit: for a length of 10000 and chunks of 8192, the second read
         asks for 1808 bytes. */
      args.count = length - total < chunk ? (u_int)(length - total) : chunk;
      readres* r = nfsproc_read_2(&args, client);
      if (!r) {
        /* The protocol has no negative status, so -1 marks a call without a result, and -2 below a
           reply holding more than a chunk. */
        status = -1;
        break;
      }
      status = (int)r->status;
      if (r->status != NFS_OK) break;
      const u_int n = r->readres_u.reply.data.data_len;
      if (n > chunk) {
        status = -2;
        break;
      }
      const u_int asked = args.count;
      fwrite(r->readres_u.reply.data.data_val, 1, n, out);
      total += n;
      /* The decoder allocated the data and the stub reuses its static result, so without this each
         round would leak a buffer. Nothing in r may be read afterwards. */
      xdr_free((xdrproc_t)xdr_readres, (char*)r);
      /* A short read means the end of the file. A file of exactly 16384 bytes read in chunks of
         8192 takes a third read, which returns 0 bytes. */
      if (n < asked) break;
    }
    fclose(out);
    report(client);
    printf(" status=%d bytes=%llu", status, total);
  } else if (strcmp(cmd, "readdirall") == 0 && argc >= 3) {
    /* Every page of the directory; prints the number of entries. */
    uint32_t cookie = 0;
    unsigned long n = 0;
    int status = 0;
    /* The page limit ends the run against a server that never reports the end, for instance by
       handing out the same cookies again. */
    for (int pages = 0; pages < 100000; ++pages) {
      readdirargs args;
      memset(&args, 0, sizeof args);
      args.dir = fh;
      args.count = (u_int)strtoul(argv[2], NULL, 0);
      const uint32_t be = htonl(cookie);
      memcpy(args.cookie, &be, sizeof be);
      readdirres* r = nfsproc_readdir_2(&args, client);
      if (!r) {
        status = -1;
        break;
      }
      status = (int)r->status;
      if (r->status != NFS_OK) break;
      entry* last = NULL;
      for (entry* e = r->readdirres_u.reply.entries; e; e = e->nextentry) {
        ++n;
        last = e;
      }
      const int eof = r->readdirres_u.reply.eof;
      /* The cookie is copied out before xdr_free releases the entries, and kept in host order
         because the loop converts it again for the next request. */
      if (last) memcpy(&cookie, last->cookie, sizeof cookie), cookie = ntohl(cookie);
      xdr_free((xdrproc_t)xdr_readdirres, (char*)r);
      /* A page without entries gives no cookie to go on from, so it ends the listing even if eof
         is not set. */
      if (eof || !last) break;
    }
    report(client);
    printf(" status=%d entries=%lu", status, n);
  } else if (strcmp(cmd, "write") == 0 && argc >= 4) {
    FILE* in = fopen(argv[3], "rb");
    if (!in) return 0;
    /* 8192 bytes is the most data an NFSv2 write may carry. */
    static char buffer[8192];
    u_int offset = (u_int)strtoul(argv[2], NULL, 0);
    unsigned long long total = 0;
    int status = 0;
    attrstat* r = NULL;
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) {
      writeargs args;
      memset(&args, 0, sizeof args);
      args.file = fh;
      args.offset = offset;
      args.data.data_len = (u_int)n;
      args.data.data_val = buffer;
      r = nfsproc_write_2(&args, client);
      if (!r) {
        status = -1;
        break;
      }
      status = (int)r->status;
      if (r->status != NFS_OK) break;
      offset += (u_int)n;
      total += n;
    }
    fclose(in);
    report(client);
    printf(" status=%d bytes=%llu", status, total);
    /* With an empty input file no write is made: r stays null while status is 0, so there are no
       attributes to print. */
    if (r && status == 0) print_attr(&r->attrstat_u.attributes);
  } else if ((strcmp(cmd, "create") == 0 && argc >= 5) || (strcmp(cmd, "mkdir") == 0 && argc >= 4)) {
    createargs args;
    args.where.dir = fh;
    args.where.name = argv[2];
    unset_sattr(&args.attributes);
    args.attributes.mode = (u_int)strtol(argv[3], NULL, 8);
    /* The first letter tells create from mkdir; only create takes a size. A size of -1 turns into
       all bits set, which leaves it unset. */
    if (cmd[0] == 'c') {
      args.attributes.size = (u_int)strtol(argv[4], NULL, 0);
      print_diropres(client, nfsproc_create_2(&args, client));
    } else {
      print_diropres(client, nfsproc_mkdir_2(&args, client));
    }
  } else if ((strcmp(cmd, "remove") == 0 || strcmp(cmd, "rmdir") == 0) && argc >= 3) {
    diropargs args;
    args.dir = fh;
    args.name = argv[2];
    /* The second letter separates the two names: "remove" has an e there, "rmdir" an m. */
    print_stat(client, cmd[1] == 'e' ? nfsproc_remove_2(&args, client) : nfsproc_rmdir_2(&args, client));
  } else if (strcmp(cmd, "rename") == 0 && argc >= 5) {
    renameargs args;
    args.from.dir = fh;
    args.from.name = argv[2];
    if (!parse_handle(argv[3], &args.to.dir)) return 0;
    args.to.name = argv[4];
    print_stat(client, nfsproc_rename_2(&args, client));
  } else if (strcmp(cmd, "link") == 0 && argc >= 4) {
    linkargs args;
    /* The first handle is the existing file; the second is the directory that receives the new
       name. */
    args.from = fh;
    if (!parse_handle(argv[2], &args.to.dir)) return 0;
    args.to.name = argv[3];
    print_stat(client, nfsproc_link_2(&args, client));
  } else if (strcmp(cmd, "symlink") == 0 && argc >= 4) {
    symlinkargs args;
    args.from.dir = fh;
    args.from.name = argv[2];
    args.to = argv[3];
    unset_sattr(&args.attributes);
    args.attributes.mode = 0777;
    print_stat(client, nfsproc_symlink_2(&args, client));
  } else if (strcmp(cmd, "readlink") == 0) {
    readlinkres* r = nfsproc_readlink_2(&fh, client);
    if (report(client) && r) {
      printf(" status=%d", (int)r->status);
      if (r->status == NFS_OK) printf(" path=%s", r->readlinkres_u.data);
    }
  } else if (strcmp(cmd, "setattr") == 0 && argc >= 5) {
    sattrargs args;
    args.file = fh;
    unset_sattr(&args.attributes);
    const long mode = strtol(argv[2], NULL, 8);
    const long long size = strtoll(argv[3], NULL, 0);
    const long long mtime = strtoll(argv[4], NULL, 0);
    /* A value of -1 leaves its field at the "do not change" pattern from unset_sattr. */
    if (mode >= 0) args.attributes.mode = (u_int)mode;
    if (size >= 0) args.attributes.size = (u_int)size;
    if (mtime >= 0) {
      args.attributes.mtime.seconds = (u_int)mtime;
      /* Set together with the seconds, as it would otherwise keep the all-ones pattern. */
      args.attributes.mtime.useconds = 0;
    }
    print_attrstat(client, nfsproc_setattr_2(&args, client));
  } else {
    return 0;
  }
  printf("\n");
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s HOST PORT [-u UID] [-a null] [-s SRC] [-P] [-n COUNT] [-t SECONDS] CMD [ARGS]\n",
            argv[0]);
    return 2;
  }
  long uid = 0;
  int authnull = 0, unprivileged = 0;
  long count = 0;
  long limit = 60;
  const char* src = NULL;
  /* Options start after HOST and PORT. When the loop ends, i is the index of CMD, and call() gets
     the arguments from there on. */
  int i = 3;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "-P") == 0) {
      /* The options below also require a following argument; one given last without its value ends
         up as a bad option. */
      unprivileged = 1;
    } else if (i + 1 < argc && strcmp(argv[i], "-u") == 0) {
      uid = strtol(argv[++i], NULL, 0);
    } else if (i + 1 < argc && strcmp(argv[i], "-a") == 0) {
      authnull = strcmp(argv[++i], "null") == 0;
    } else if (i + 1 < argc && strcmp(argv[i], "-s") == 0) {
      src = argv[++i];
    } else if (i + 1 < argc && strcmp(argv[i], "-n") == 0) {
      count = strtol(argv[++i], NULL, 0);
    } else if (i + 1 < argc && strcmp(argv[i], "-t") == 0) {
      limit = strtol(argv[++i], NULL, 0);
    } else {
      fprintf(stderr, "bad option %s\n", argv[i]);
      return 2;
    }
  }
  if (i >= argc) return 2;

  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)atoi(argv[2]));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) return 2;
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (sock < 0) return 2;
  struct sockaddr_in local;
  /* The zeroed address means any local address, which is what gets bound when no -s is given. */
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  if (src && inet_pton(AF_INET, src, &local.sin_addr) != 1) return 2;
  if (!unprivileged && geteuid() == 0) {
    /* Picks a free port below 1024, which takes root's rights; other users get an ordinary port
       from the bind below. */
    if (bindresvport(sock, &local) != 0) {
      perror("bindresvport");
      return 2;
    }
  } else if (bind(sock, (struct sockaddr*)&local, sizeof local) != 0) {
    perror("bind");
    return 2;
  }
  struct timeval retry = {0, 300000};
  /* The 9000-byte buffers leave room for 8192 bytes of data plus the RPC and NFS headers. */
  CLIENT* client = clntudp_bufcreate(&address, NFS_PROGRAM, NFS_VERSION, retry, &sock, 9000, 9000);
  if (client == NULL) {
    clnt_pcreateerror("clntudp_bufcreate");
    return 2;
  }
  if (limit <= 0) return 2;
  struct timeval total = {limit, 0};
  /* Once set here, this limit replaces the timeout the generated stubs pass with each call. */
  clnt_control(client, CLSET_TIMEOUT, (char*)&total);
  if (!authnull) {
    /* The client is created with a null credential, which has to be released before it is
       replaced. The uid serves as the gid too. */
    auth_destroy(client->cl_auth);
    client->cl_auth = authunix_create("client", (uid_t)uid, (gid_t)uid, 0, NULL);
  }
  int ok = 1;
  if (count > 0) {
    struct timespec start, end;
    /* Keeps the real standard output while the timed calls print to /dev/null, so that terminal or
       pipe speed does not affect the rate. The result goes to stderr. */
    int saved = dup(1);
    fflush(stdout);
    freopen("/dev/null", "w", stdout);
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long n = 0; n < count; ++n) call(client, argc - i, argv + i);
    clock_gettime(CLOCK_MONOTONIC, &end);
    /* Flushing first sends the remaining buffered output to /dev/null; after the dup2 it would
       land in the real output. */
    fflush(stdout);
    dup2(saved, 1);
    const double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    fprintf(stderr, "calls=%ld seconds=%.3f rate=%.0f\n", count, seconds, (double)count / seconds);
  } else {
    ok = call(client, argc - i, argv + i);
  }
  /* clnt_destroy does not release the credential, so it is destroyed separately, while the client
     still exists. */
  auth_destroy(client->cl_auth);
  clnt_destroy(client);
  return ok ? 0 : 2;
}
