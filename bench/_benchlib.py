"""What the SMB benchmarks share: a private namespace to run in, the build
and e2e library paths, and qlnd's password file for the benchmark's user."""
import hashlib
import os
import pathlib
import shutil
import struct
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent
INNER = "QLN_BENCH_INNER"
USER, PASSWORD = "qlnbench", "benchpw"
SMBD = "/usr/sbin/smbd"
SMBPASSWD = "/usr/bin/smbpasswd"


def reexec_in_namespace(name):
    """Runs the calling script again in its own network, process and mount
    namespaces, so every daemon it starts dies with it."""
    if os.geteuid() != 0:
        sys.exit(f"{name}: run as root (it makes namespaces, an account and binds port 139)")
    if os.environ.get(INNER) == "1":
        return
    for tool in ("unshare", "smbclient", SMBD, SMBPASSWD):
        if shutil.which(tool) is None:
            sys.exit(f"{name}: {tool} is missing (Debian packages: util-linux, smbclient, samba)")
    env = dict(os.environ, **{INNER: "1"})
    argv = ["unshare", "-n", "-p", "-f", "-m", "--mount-proc", "/usr/bin/python3",
            str(pathlib.Path(sys.argv[0]).resolve()), *sys.argv[1:]]
    sys.exit(subprocess.run(argv, env=env).returncode)


def parse_counts(parser, names, most=100000):
    """The parsed arguments, each count of `names` checked to lie in 1..most."""
    args = parser.parse_args()
    for name in names:
        if not 1 <= getattr(args, name) <= most:
            parser.error(f"--{name.replace('_', '-')} out of range")
    return args


def use_build(arg):
    """The build directory (a relative one is taken from the current
    directory, else from the repository root), exported for the e2e library,
    whose modules become importable."""
    build = next((p.resolve() for p in (pathlib.Path(arg), REPO / arg) if (p / "bin").is_dir()), REPO / arg)
    os.environ["QLN_BUILD_DIR"] = str(build)
    sys.path[:0] = [str(REPO / "tests" / "e2e" / "lib"), str(REPO / "tests" / "e2e")]
    return build


def log(text):
    print(text, file=sys.stderr, flush=True)


def rss_kib(pid):
    """The resident memory of a process in KiB (0 when /proc does not say)."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def print_table(title, qlnd, smbd, digits, unit=""):
    """One row an operation: qlnd's figure, smbd's and their ratio, under
    the title line; `unit` follows the servers' names in the heading."""
    rows = [("operation", f"qlnd{unit}", f"smbd{unit}", "qlnd/smbd")]
    for op in qlnd:
        rows.append((op, f"{qlnd[op]:.{digits}f}", f"{smbd[op]:.{digits}f}", f"{qlnd[op] / smbd[op]:.2f}"))
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    print(title)
    for i, row in enumerate(rows):
        print("  ".join([row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]))
        if i == 0:
            print("  ".join("-" * w for w in widths))


def write_authfile(server):
    """qlnd's password file with the benchmark's user, its Unix account."""
    from impacket import ntlm
    server.authfile.write_bytes(struct.pack("<BB24s16s16sII62x", 0, 0, USER.encode().ljust(24),
                                            ntlm.compute_lmhash(PASSWORD), ntlm.compute_nthash(PASSWORD), 0, 0))
    os.chmod(server.authfile, 0o600)


def with_qlnd(server, measure, env=None):
    """Starts qlnd (an e2e Server) with the benchmark's user in its password
    file, returns measure()'s result and stops it again, saying which of its
    processes had to be killed."""
    write_authfile(server)
    try:
        if server.start(env=env) != 0:
            raise AssertionError(f"qlnd did not start:\n{server.output()}")
        server.wait_ready()
        return measure()
    finally:
        if server.cm is not None:
            left = server.stop()
            server.cm = None
            if left:
                log(f"  qlnd processes {left} had to be killed")


def prepare(name, build, programs, targets, uid):
    """Stops with a hint when one of `programs` is not built (`targets` names
    what to build), then brings up lo and gives the benchmark's user the
    account `uid` in the private /etc."""
    import qlntest
    import smbd_peer
    for program in programs:
        if not program.exists():
            sys.exit(f"{name}: {program} is missing; build the {targets} in {build}")
    qlntest.bring_up_lo()
    smbd_peer.private_etc([(USER, uid)])


def share_lines(names, root):
    """Profile lines for browsable disk shares `names`, all on `root`, each
    with the comment "bench share NAME"."""
    lines = []
    for name in names:
        key = f"smbserver/server/shares/unix/disk/{name}"
        lines += [f"[{key}/path={{({root})}}]", f"[{key}/type={{(0)}}]", f"[{key}/active={{(1)}}]",
                  f"[{key}/browsable={{(1)}}]", f"[{key}/comment={{(bench share {name})}}]"]
    return lines


def with_qlnd_and_lockd(work, profile_extra, measure):
    """qlnlockd in `work` and qlnd (one connection at a time) with
    `profile_extra` beside it; measure()'s result, both stopped again."""
    import lockd_helpers
    import qlnd_helpers
    lockd, port = lockd_helpers.start(work)
    server = qlnd_helpers.Server(profile_extra=profile_extra, maxconnects=1)
    try:
        return with_qlnd(server, measure, lockd_helpers.environment(lockd, port))
    finally:
        lockd.stop()


def sha256(path):
    """The SHA-256 of a file, read a MiB at a time."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()
