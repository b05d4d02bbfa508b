#!/usr/bin/python3
"""srvsvc over IPC$ pipes: qlnd against Samba's smbd in the same run.

Run as root: python3 bench/ipc_rpc.py [--build build/default] [--calls 2000]
[--lists 30] [--runs 3]

Two rates per server, each the median of --runs runs: NetShareEnumAll
(level 1) calls per second on one bound srvsvc pipe (impacket, written and
read over SMB1), and `smbclient -L` runs per second (a fresh connection,
logon, IPC$ tree, srvsvc bind and share enumeration each). Both servers
offer the same shares on port 139 to the same user, one after the other,
in a private network namespace. Nothing here is asserted by the tests.
"""
import argparse
import os
import pathlib
import shutil
import statistics
import struct
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
INNER = "QLN_BENCH_INNER"
USER, PASSWORD, UID = "qlnbench", "benchpw", 47691
SHARES = 20
NT1 = ["--option=client min protocol=NT1", "--option=client max protocol=NT1",
       "--option=client ipc min protocol=NT1", "--option=client ipc max protocol=NT1",
       "--option=client ntlmv2 auth=no"]
SMBD = "/usr/sbin/smbd"
SMBPASSWD = "/usr/bin/smbpasswd"
SAMBA_HOST_DIRS = ["/var/lib/samba", "/var/cache/samba", "/run/samba", "/var/log/samba"]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlnd and bin/qlnlockd")
    p.add_argument("--calls", type=int, default=2000, help="NetShareEnumAll calls per run")
    p.add_argument("--lists", type=int, default=30, help="smbclient -L runs per run")
    p.add_argument("--runs", type=int, default=3, help="runs per server; the median is reported")
    args = p.parse_args()
    for name in ("calls", "lists", "runs"):
        if not 1 <= getattr(args, name) <= 1000000:
            p.error(f"--{name} out of range")
    return args


def reexec_in_namespace():
    if os.geteuid() != 0:
        sys.exit("ipc_rpc: run as root (it makes namespaces, an account and binds port 139)")
    if os.environ.get(INNER) == "1":
        return
    for tool in ("unshare", "smbclient", SMBD, SMBPASSWD):
        if shutil.which(tool) is None:
            sys.exit(f"ipc_rpc: {tool} is missing (Debian packages: util-linux, smbclient, samba)")
    argv = ["unshare", "-n", "-p", "-f", "-m", "--mount-proc", "/usr/bin/python3", str(pathlib.Path(__file__).resolve()),
            *sys.argv[1:]]
    sys.exit(subprocess.run(argv, env=dict(os.environ, **{INNER: "1"})).returncode)


reexec_in_namespace()
ARGS = parse_args()
BUILD = next((p.resolve() for p in (pathlib.Path(ARGS.build), REPO / ARGS.build) if (p / "bin").is_dir()),
             REPO / ARGS.build)
os.environ["QLN_BUILD_DIR"] = str(BUILD)
sys.path[:0] = [str(REPO / "tests" / "e2e" / "lib"), str(REPO / "tests" / "e2e")]

from impacket import ntlm  # noqa: E402
from impacket.dcerpc.v5 import srvs, transport  # noqa: E402
from impacket.smbconnection import SMB_DIALECT, SMBConnection  # noqa: E402

import lockd_helpers  # noqa: E402
import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402


def log(text):
    print(text, file=sys.stderr, flush=True)


def private_host_state():
    work = qlntest.workdir("qln-bench-etc-")
    shutil.copytree("/etc", work / "etc", symlinks=True)
    subprocess.run(["mount", "--bind", str(work / "etc"), "/etc"], check=True)
    subprocess.run(["useradd", "-M", "-u", str(UID), "-s", "/bin/sh", USER], check=True)
    for path in SAMBA_HOST_DIRS:
        if os.path.isdir(path):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=64m", "tmpfs", path], check=True)


def names():
    return [f"share{i:02d}" for i in range(SHARES)]


def enum_rate(calls):
    conn = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    conn.login(USER, PASSWORD)
    rpc = transport.SMBTransport("127.0.0.1", 139, r"\srvsvc", smb_connection=conn)
    dce = rpc.get_dce_rpc()
    dce.connect()
    dce.bind(srvs.MSRPC_UUID_SRVS)
    start = time.monotonic()
    for _ in range(calls):
        got = srvs.hNetrShareEnum(dce, 1)["InfoStruct"]["ShareInfo"]["Level1"]["EntriesRead"]
        if got < SHARES:
            raise AssertionError(f"only {got} shares listed")
    elapsed = time.monotonic() - start
    dce.disconnect()
    conn.logoff()
    return calls / elapsed


def list_rate(lists):
    start = time.monotonic()
    for _ in range(lists):
        r = qlntest.run(["smbclient", "-L", "//127.0.0.1", "-p", "139", "-U", f"{USER}%{PASSWORD}", *NT1],
                        timeout=60)
        if r.returncode != 0 or "share00" not in r.stdout:
            raise AssertionError(f"smbclient -L failed:\n{r.stdout}{r.stderr}")
    return lists / (time.monotonic() - start)


def measure(name, args):
    enum, lists = [], []
    for i in range(args.runs):
        log(f"  {name}: run {i + 1} of {args.runs}")
        enum.append(enum_rate(args.calls))
        lists.append(list_rate(args.lists))
    return {"NetShareEnumAll calls/s on one pipe": statistics.median(enum),
            "smbclient -L runs/s": statistics.median(lists)}


def with_qlnd(root, args):
    work = qlntest.workdir("qln-bench-qlnd-")
    lines = ["[smbserver/server/authentication/names={(*:0::0:)}]", "[smbserver/server/msrpc/enable={(1)}]"]
    for name in names():
        key = f"smbserver/server/shares/unix/disk/{name}"
        lines += [f"[{key}/path={{({root})}}]", f"[{key}/type={{(0)}}]", f"[{key}/active={{(1)}}]",
                  f"[{key}/browsable={{(1)}}]", f"[{key}/comment={{(bench share {name})}}]"]
    lockd, port = lockd_helpers.start(work)
    server = h.Server(profile_extra="\n".join(lines) + "\n", maxconnects=1)
    server.authfile.write_bytes(struct.pack("<BB24s16s16sII62x", 0, 0, USER.encode().ljust(24),
                                            ntlm.compute_lmhash(PASSWORD), ntlm.compute_nthash(PASSWORD), 0, 0))
    os.chmod(server.authfile, 0o600)
    try:
        if server.start(env=lockd_helpers.environment(lockd, port)) != 0:
            raise AssertionError(f"qlnd did not start:\n{server.output()}")
        server.wait_ready()
        return measure("qlnd", args)
    finally:
        if server.cm is not None:
            server.stop()
            server.cm = None
        lockd.stop()


def with_smbd(root, args):
    work = qlntest.workdir("qln-bench-smbd-")
    os.chmod(work, 0o700)
    dirs = {}
    for name in ("private", "state", "cache", "lock", "pid", "ncalrpc", "binddns", "log"):
        dirs[name] = work / name
        dirs[name].mkdir(mode=0o700)
    conf = work / "smb.conf"
    text = ("[global]\n  server role = standalone server\n  netbios name = SERVER\n  workgroup = WORKGROUP\n"
            "  server min protocol = NT1\n  ntlm auth = yes\n  smb ports = 139\n  interfaces = lo\n"
            "  bind interfaces only = yes\n  disable netbios = yes\n  unix extensions = no\n"
            f"  passdb backend = tdbsam:{dirs['private']}/passdb.tdb\n  private dir = {dirs['private']}\n"
            f"  state directory = {dirs['state']}\n  cache directory = {dirs['cache']}\n"
            f"  lock directory = {dirs['lock']}\n  pid directory = {dirs['pid']}\n"
            f"  ncalrpc dir = {dirs['ncalrpc']}\n  binddns dir = {dirs['binddns']}\n"
            f"  log file = {dirs['log']}/log.%m\n  log level = 0\n  usershare path =\n  load printers = no\n"
            "  printing = bsd\n  printcap name = /dev/null\n  disable spoolss = yes\n  map to guest = never\n")
    for name in names():
        text += f"[{name}]\n  path = {root}\n  comment = bench share {name}\n  read only = yes\n"
    conf.write_text(text)
    os.chmod(conf, 0o600)
    r = subprocess.run([SMBPASSWD, "-c", str(conf), "-s", "-a", USER], input=f"{PASSWORD}\n{PASSWORD}\n",
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError(f"smbpasswd failed:\n{r.stdout}{r.stderr}")
    smbd = qlntest.start([SMBD, "--foreground", "--no-process-group", f"--configfile={conf}",
                          f"--log-basename={dirs['log']}", "--debug-stdout"], work / "smbd.out")
    try:
        qlntest.wait_port(139, timeout=20, program=smbd)
        return measure("smbd", args)
    finally:
        smbd.stop(timeout=10)


def main():
    for program in (h.QLND, lockd_helpers.LOCKD):
        if not program.exists():
            sys.exit(f"ipc_rpc: {program} is missing; build the qlnd and qlnlockd targets in {BUILD}")
    qlntest.bring_up_lo()
    private_host_state()
    root = qlntest.workdir("qln-bench-share-")
    os.chmod(root, 0o755)
    try:
        qlnd = with_qlnd(root, ARGS)
        smbd = with_smbd(root, ARGS)
    finally:
        qlntest.stop_all()
    rows = [("operation", "qlnd", "smbd", "qlnd/smbd")]
    for op in qlnd:
        rows.append((op, f"{qlnd[op]:.1f}", f"{smbd[op]:.1f}", f"{qlnd[op] / smbd[op]:.2f}"))
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    print(f"srvsvc over SMB1 IPC$ with {SHARES} shares, median of {ARGS.runs} runs;"
          " rates per second, ratio > 1 means qlnd is faster")
    for i, row in enumerate(rows):
        print("  ".join([row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]))
        if i == 0:
            print("  ".join("-" * w for w in widths))


if __name__ == "__main__":
    main()
