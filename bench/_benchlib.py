"""What the SMB benchmarks share: a private namespace to run in, the build
and e2e library paths, and qlnd's password file for the benchmark's user."""
import hashlib
import os
import pathlib
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
INNER = "QLN_BENCH_INNER"
USER, PASSWORD = "qlnbench", "benchpw"
SMBD = "/usr/sbin/smbd"
SMBPASSWD = "/usr/bin/smbpasswd"
SMBCLIENT_NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]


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


def server_cpu_ns():
    """The processor time every process of the namespace but this one has
    used (the servers under test: the namespace holds nothing else), in ns."""
    total = 0
    for task in pathlib.Path("/proc").glob("[0-9]*/task/[0-9]*"):
        if task.parent.parent.name == str(os.getpid()):
            continue
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError, ValueError, IndexError):
            continue
    return total


def raise_descriptors(want=16384):
    """A descriptor limit of at least `want` for every server started from
    here (the e2e library must be on the path: after use_build)."""
    import qlntest
    qlntest.raise_descriptors(want)


def busy_loops(per_processor):
    """qlntest.BusyLoops: `per_processor` busy loops a processor for the
    block (the e2e library must be on the path: after use_build)."""
    import qlntest
    return qlntest.BusyLoops(per_processor)


def smbclient(share, commands, cwd, timeout, tolerated=None):
    """One smbclient session on `share` of 127.0.0.1:139 as the benchmark's
    user running a command script; returns its wall-clock time and output,
    failing on any error it reports but lines holding `tolerated`."""
    argv = ["smbclient", f"//SERVER/{share}", "-I", "127.0.0.1", "-p", "139", "-U", f"{USER}%{PASSWORD}",
            *SMBCLIENT_NT1, "-c", commands]
    start = time.perf_counter()
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, cwd=cwd)
    elapsed = time.perf_counter() - start
    out = r.stdout + r.stderr
    errors = [line for line in out.splitlines() if "NT_STATUS_" in line and not (tolerated and tolerated in line)]
    if r.returncode != 0 or errors:
        raise AssertionError(f"smbclient failed ({r.returncode}) on {commands[:120]!r}:\n{out[-2000:]}")
    return elapsed, out


def medians(runs):
    """Each key's median over runs, dicts with the same keys."""
    return {key: statistics.median(r[key] for r in runs) for key in runs[0]}


def print_table(title, qlnd, smbd, digits, unit=""):
    """One row an operation: qlnd's figure, smbd's and their ratio, under
    the title line; `unit` follows the servers' names in the heading."""
    print_sides(title, {f"qlnd{unit}": qlnd, f"smbd{unit}": smbd}, digits)


def print_sides(title, sides, digits, ratios=None):
    """One row an operation under the title line: each side's figure, then
    each ratio (a pair of side names) of `ratios`, by default the first
    side over the second."""
    names = list(sides)
    ratios = ratios or [(names[0], names[1])]
    rows = [("operation", *names, *(f"{a.split()[0]}/{b.split()[0]}" for a, b in ratios))]
    for op in sides[names[0]]:
        rows.append((op, *(f"{sides[n][op]:.{digits}f}" for n in names),
                     *(f"{sides[a][op] / sides[b][op]:.2f}" for a, b in ratios)))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    print(title)
    for i, row in enumerate(rows):
        print("  ".join([row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]))
        if i == 0:
            print("  ".join("-" * w for w in widths))


def take_turns(runs, lines, sides, busy=0, digits=3, after_run=None):
    """Measures every line (name, line) `runs` times on every side (name,
    run(line) -> figure); the sides take turns, each started afresh for
    every line, so that a change in the machine's load falls on all of
    them. after_run() follows each run. Returns {side: {line: median}}."""
    results = {side: [] for side in sides}
    with busy_loops(busy):
        for i in range(runs):
            log(f"run {i + 1} of {runs}")
            for figures in results.values():
                figures.append({})
            for name, line in lines:
                for side, run in sides.items():
                    results[side][-1][name] = run(line)
                log(f"  {name}: " + ", ".join(f"{side} {results[side][-1][name]:.{digits}f}" for side in sides))
            if after_run:
                after_run()
    return {side: medians(figures) for side, figures in results.items()}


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
    if smbd_peer.private_etc([(USER, uid)]) != [uid]:
        sys.exit(f"{name}: the id {uid} is taken on this host; give {USER} a free one in {name}.py")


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


def share_on_qlnd(share, root, measure):
    """measure()'s result with qlnd and qlnlockd serving `root` as `share`
    to every user name."""
    import qlntest
    work = qlntest.workdir("qln-bench-qlnd-")
    profile = ["[smbserver/server/authentication/names={(*:0::0:)}]"] + share_lines([share], root)
    return with_qlnd_and_lockd(work, "\n".join(profile) + "\n", measure)


def share_on_smbd(share, root, measure):
    """measure()'s result with Samba's smbd serving `root` as `share` to USER."""
    import smbd_peer
    smbd = smbd_peer.Smbd(USER, PASSWORD, {share: root}, address="127.0.0.1").start()
    try:
        return measure()
    finally:
        smbd.stop()


class IdleConnections:
    """`count` connections to port 139 of 127.0.0.1, each logged on as the
    benchmark's user with a tree on `share`, held for the block; `owners`
    lists the process serving each (one process a connection)."""

    def __init__(self, count, share):
        self.count = count
        self.share = share
        self.conns = []
        self.owners = []

    def __enter__(self):
        import qlnd_helpers
        from impacket.smbconnection import SMB_DIALECT, SMBConnection
        try:
            for _ in range(self.count):
                conn = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139,
                                     preferredDialect=SMB_DIALECT)
                conn.login(USER, PASSWORD)
                conn.connectTree(self.share)
                self.conns.append(conn)
            time.sleep(0.5)
            for conn in self.conns:
                local = conn.getSMBServer().get_socket().getsockname()[1]
                owner = qlnd_helpers.owner_of_connection(139, local)
                if owner is None:
                    raise AssertionError("no process holds a connection")
                self.owners.append(owner)
            if len(set(self.owners)) != len(self.owners):
                raise AssertionError("one process serves several connections")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for conn in self.conns:
            conn.close()
        self.conns = []
        return False


def response_times(fields):
    """The summed time from each SMB request to its first reply (same TCP
    stream and MID) in tshark's field lines: time, stream, MIDs, response
    flags (a frame holding several SMB messages lists them comma-separated)."""
    waiting = {}
    total = 0.0
    for line in fields.splitlines():
        parts = line.split("\t")
        if len(parts) < 4 or not parts[2]:
            continue
        when = float(parts[0])
        for mid, response in zip(parts[2].split(","), parts[3].split(",")):
            key = (parts[1], mid)
            if response in ("0", "False"):
                waiting.setdefault(key, when)
            elif key in waiting:
                total += when - waiting.pop(key)
    return total


class ServerTime:
    """With `active`, captures loopback traffic (dumpcap) while the block
    runs and then sets `seconds` to the SMB requests' response times summed
    (request seen to reply seen): the server's share of the time, whatever
    the client's own cost. Inactive, it does nothing."""

    def __init__(self, active):
        self.active = active
        self.seconds = 0.0
        self.file = None
        self.proc = None

    def __enter__(self):
        if not self.active:
            return self
        for tool in ("dumpcap", "tshark"):
            if shutil.which(tool) is None:
                sys.exit(f"{tool} is missing (Debian package tshark)")
        import tempfile
        fd, self.file = tempfile.mkstemp(suffix=".pcapng")
        os.close(fd)
        self.proc = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f", "tcp port 139", "-w", self.file],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # dumpcap names its file on stderr once it captures.
        for line in self.proc.stderr:
            if line.startswith("File:"):
                break
        else:
            raise AssertionError(f"dumpcap did not start (status {self.proc.wait()})")
        return self

    def __exit__(self, *exc):
        if not self.active:
            return False
        time.sleep(0.2)  # the last reply reaches the capture
        self.proc.send_signal(signal.SIGINT)
        self.proc.communicate(timeout=30)
        out = subprocess.run(["tshark", "-r", self.file, "-Y", "smb", "-T", "fields", "-E", "occurrence=a",
                              "-e", "frame.time_epoch", "-e", "tcp.stream", "-e", "smb.mid", "-e", "smb.flags.response"],
                             capture_output=True, text=True, timeout=300).stdout
        os.unlink(self.file)
        self.seconds = response_times(out)
        return False


def sha256(path):
    """The SHA-256 of a file, read a MiB at a time."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()
