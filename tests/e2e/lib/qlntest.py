"""Helpers for end-to-end tests.

A test script runs as root inside its own network and process namespaces
(CTest starts it under `unshare -n -p -f --mount-proc`), so every program it
starts dies with it and nothing it sends leaves the namespace. The helpers
bring up loopback, start programs with their output captured, wait for a port
with a bound, and stop everything, printing the logs of a failed run.
"""
import atexit
import grp
import os
import pathlib
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

BUILD_DIR = pathlib.Path(os.environ.get("QLN_BUILD_DIR", "build"))
# How long a client tool (tshark, smbclient, nmblookup, a python3 with its
# imports) may take to start and do its work on a slow, loaded 2-core
# machine, where tshark alone has needed most of a minute to start. A guard
# against a hang, never what a test measures.
TOOL_BOUND = 300.0
_started = []
_cleanups = []
_shown = []


def bring_up_lo():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def private_samba_runtime():
    """An empty file system over Samba's runtime directory in this test's
    mount namespace. The Samba clients and daemons a test starts keep files
    there named by process id, which every test's own pid namespace hands
    out again, and nmbd's socket, which each nmbd that starts takes over:
    tests run side by side would take one another's."""
    os.makedirs("/run/samba", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=16m", "tmpfs", "/run/samba"], check=True)


def raise_descriptors(want):
    """A descriptor limit of at least `want`, which every program started
    from here inherits: a holding engine may keep a flood's connections."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), max(hard, want)))


class BusyLoops:
    """`per_processor` busy loops for each processor this process may run
    on, for the block: a loaded machine for runs by hand and benchmarks."""

    def __init__(self, per_processor):
        self.count = per_processor * len(os.sched_getaffinity(0))
        self.loops = []

    def __enter__(self):
        # timeout ends a loop whose block never ended.
        self.loops = [subprocess.Popen(["timeout", "3600", "sh", "-c", "while :; do :; done"])
                      for _ in range(self.count)]
        return self

    def __exit__(self, *exc):
        # timeout passes SIGTERM on to its loop; SIGKILL would leave the loop.
        for p in self.loops:
            p.terminate()
        for p in self.loops:
            p.wait()
        self.loops = []
        return False


def workdir(prefix="qln-e2e-"):
    """A private scratch directory removed at exit unless QLN_KEEP is set."""
    path = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    if not os.environ.get("QLN_KEEP"):
        atexit.register(shutil.rmtree, path, True)
    return path


_private_etc = []
_accounts = {}


def private_etc():
    """Covers /etc with a private copy and /home with an empty file system
    in this test's mount namespace, once per run: the accounts a test adds,
    and what it writes in their homes, never reach the host."""
    if _private_etc:
        return
    work = workdir("qln-etc-")
    shutil.copytree("/etc", work / "etc", symlinks=True)
    subprocess.run(["mount", "--bind", str(work / "etc"), "/etc"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=64m", "tmpfs", "/home"], check=True)
    _private_etc.append(work)


def _exists(lookup, key):
    try:
        lookup(key)
        return True
    except KeyError:
        return False


def _taken(number):
    return _exists(pwd.getpwuid, number) or _exists(grp.getgrgid, number)


def free_ids(*wanted):
    """For each wanted number, that number or the first one above it that
    is neither a user's nor a group's id nor given to an earlier one: the
    host's own accounts may hold the ids a test likes. Add the accounts in
    the same order and they get these ids."""
    given = []
    for number in wanted:
        while number in given or _taken(number):
            number += 1
        given.append(number)
    return given


def free_id(wanted):
    return free_ids(wanted)[0]


def _own(name, exists):
    # Tests name their accounts "qln..." so that they never meet a person's.
    if exists(name):
        raise AssertionError(f"this host already has an account or group named {name!r}")


def add_group(name, gid):
    """A group of the private /etc (see private_etc) at gid or the next free
    id; returns the id it got. Again in the same run: the id it got then."""
    if ("group", name) in _accounts:
        return _accounts[("group", name)]
    private_etc()
    _own(name, lambda n: _exists(grp.getgrnam, n))
    number = free_id(gid)
    subprocess.run(["groupadd", "-g", str(number), name], check=True)
    _accounts[("group", name)] = number
    return number


def add_user(name, uid, group=None, groups=(), comment=None, password=None):
    """A user of the private /etc at uid or the next id free as both user
    and group id. Without `group` its own group, of the same id, is its
    primary group; `groups` are more groups it is in, `password` sets its
    Unix password. Returns the uid; again in the same run, the uid it got
    then."""
    if ("user", name) in _accounts:
        return _accounts[("user", name)]
    private_etc()
    _own(name, lambda n: _exists(pwd.getpwnam, n) or (group is None and _exists(grp.getgrnam, n)))
    number = free_id(uid)
    argv = ["useradd", "-M", "-u", str(number), "-s", "/bin/sh"]
    argv += ["-N", "-g", str(group)] if group is not None else ["-U"]
    if groups:
        argv += ["-G", ",".join(groups)]
    if comment is not None:
        argv += ["-c", comment]
    subprocess.run(argv + [name], check=True)
    if password is not None:
        subprocess.run(["chpasswd"], input=f"{name}:{password}\n".encode(), check=True)
    _accounts[("user", name)] = number
    return number


class Program:
    """A started program whose output goes to a log file."""

    stop_timeout = 10.0

    def __init__(self, argv, log, env=None, cwd=None):
        self.argv = [str(a) for a in argv]
        self.log = pathlib.Path(log)
        self._out = open(self.log, "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(self.argv, stdout=self._out, stderr=subprocess.STDOUT,
                                     env=full_env, cwd=cwd, start_new_session=True)
        _started.append(self)

    def alive(self):
        return self.proc.poll() is None

    def stop(self, timeout=None):
        """SIGTERM, then SIGKILL after the bound; returns the exit status."""
        timeout = self.stop_timeout if timeout is None else timeout
        if self.alive():
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout)
        self._out.close()
        return self.proc.returncode

    def output(self):
        if not self._out.closed:
            self._out.flush()
        return self.log.read_text(errors="replace")


def start(argv, log, env=None, cwd=None):
    return Program(argv, log, env, cwd)


# Frames of the IEEE's local experimental EtherType mark the end of a
# capture; no peer of the tests sends or answers them.
_MARK_TYPE = 0x88B5
_MARK = b"qln capture mark "


def _send_marks(marks):
    """A marker frame with each mark on its interface: {interface: mark}."""
    for interface, mark in marks.items():
        with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as s:
            s.bind((interface, 0))
            s.send(b"\xff" * 6 + b"\0" * 6 + _MARK_TYPE.to_bytes(2, "big") + mark.ljust(46, b"\0"))


class Capture(Program):
    """tshark writing the packets that match a capture filter on one or
    more interfaces (of the network namespace `namespace`, or this one) to a
    pcapng file.

    stop() ends it only once everything sent on those interfaces before the
    call is in the file: it sends a marker frame on each interface and waits
    until tshark has written it, then leaves the markers out of the file. A
    loaded machine may keep tshark from reading for seconds, and what it has
    not read when it ends is lost."""

    stop_timeout = 60.0

    def __init__(self, interfaces, path, bpf, namespace=None):
        self.interfaces = [interfaces] if isinstance(interfaces, str) else list(interfaces)
        self.path = pathlib.Path(path)
        self.namespace = namespace
        # Before any -i, -f is the filter of every interface.
        argv = ["tshark", "-n", "-f", f"({bpf}) or ether proto {_MARK_TYPE:#06x}"]
        for interface in self.interfaces:
            argv += ["-i", interface]
        argv += ["-w", self.path]
        super().__init__(in_namespace(namespace, argv) if namespace else argv, self.path.with_suffix(".out"))
        deadline = time.monotonic() + TOOL_BOUND
        while "Capture started" not in self.output():
            assert time.monotonic() < deadline and self.alive(), "tshark did not start:\n" + self.output()
            time.sleep(0.1)

    def stop(self, timeout=None):
        if self.alive() and self.path.exists():
            self._flush()
        status = super().stop(timeout)
        if self.path.exists():
            self.path.write_bytes(_without_marks(self.path.read_bytes()))
        return status

    def _flush(self):
        marks = {interface: _MARK + os.urandom(8).hex().encode() for interface in self.interfaces}
        if self.namespace is None:
            _send_marks(marks)
        else:
            code = (f"import sys; sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r}); import qlntest; "
                    f"qlntest._send_marks({marks!r})")
            run(in_namespace(self.namespace, ["/usr/bin/python3", "-c", code]), check=True)
        deadline = time.monotonic() + TOOL_BOUND
        while True:
            data = self.path.read_bytes()
            missing = [i for i, mark in marks.items() if mark not in data]
            if not missing:
                return
            assert time.monotonic() < deadline and self.alive(), \
                f"tshark never wrote the marks sent on {missing}:\n{self.output()}"
            time.sleep(0.1)


def _without_marks(data):
    """A pcapng file without its marker frames (enhanced packet blocks)."""
    if len(data) < 12 or data[:4] != b"\x0a\x0d\x0d\x0a":
        return data
    order = "<" if data[8:12] == b"\x4d\x3c\x2b\x1a" else ">"
    kept, at = bytearray(), 0
    while at + 12 <= len(data):
        kind, length = struct.unpack_from(order + "II", data, at)
        if length < 12 or at + length > len(data):
            break  # cut short: keep the rest as it is
        block = data[at:at + length]
        marked = kind == 6 and length >= 28 + 14 + len(_MARK) and \
            block[28 + 12:28 + 14] == _MARK_TYPE.to_bytes(2, "big") and block[28 + 14:].startswith(_MARK)
        if not marked:
            kept += block
        at += length
    return bytes(kept + data[at:])


def capture(interfaces, path, bpf, namespace=None):
    """A Capture that has started capturing."""
    return Capture(interfaces, path, bpf, namespace)


# tshark's expert severity "Error"; a malformed packet has one too.
EXPERT_ERROR = 0x00800000


def decode(pcap, fields, display_filter=None, options=()):
    """The packets of a capture (those display_filter keeps) as one dict of
    the named fields each, read by a single tshark: its start-up is what
    takes long on a loaded machine. A field with several values has them
    joined by commas; one the packet lacks is ""."""
    argv = ["tshark", "-n", "-r", pcap, *options]
    if display_filter:
        argv += ["-Y", display_filter]
    argv += ["-T", "fields", "-E", "separator=/t"]
    for name in fields:
        argv += ["-e", name]
    r = run(argv)
    assert r.returncode == 0, r.stdout + r.stderr
    return [dict(zip(fields, line.split("\t"))) for line in r.stdout.splitlines() if line.strip()]


def broken(packet):
    """Whether a packet decoded with "_ws.malformed" and
    "_ws.expert.severity" among its fields is malformed or has an expert
    item of severity Error."""
    severities = [int(v, 0) for v in packet["_ws.expert.severity"].split(",") if v]
    return bool(packet["_ws.malformed"]) or any(v >= EXPERT_ERROR for v in severities)


def wait_port(port, host="127.0.0.1", udp=False, timeout=120.0, program=None):
    """Waits until a TCP port accepts (or, for UDP, until something is bound
    to it). Fails after the bound, or at once when `program` has died."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if program is not None and not program.alive():
            raise AssertionError(f"{program.argv[0]} exited with {program.proc.returncode} "
                                 f"before port {port} was ready:\n{program.output()}")
        if udp:
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                probe.bind((host, port))
            except OSError:
                return
            finally:
                probe.close()
        else:
            try:
                with socket.create_connection((host, port), timeout=0.5):
                    return
            except OSError:
                pass
        time.sleep(0.05)
    raise AssertionError(f"port {port} not ready after {timeout} s")


def until(probe, seconds, interval=0.5):
    """Calls probe until it gives something true or `seconds` have passed;
    returns what it gave last."""
    deadline = time.monotonic() + seconds
    while True:
        result = probe()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(interval)


def run(argv, timeout=TOOL_BOUND, check=False, **kw):
    """Runs a client with a bound against a hang; returns the
    CompletedProcess."""
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          timeout=timeout, check=check, **kw)


_netns_ready = False


def peer_namespace(name, local_if, local_addr, peer_if, peer_addr, prefix=24, local_broadcast=True):
    """A network namespace `name` joined to this one by a veth pair, with
    local_addr here and peer_addr there (test addresses, both with their
    subnet's broadcast address unless local_broadcast is false, see
    peer_link) and lo up in it. /run/netns is a private
    tmpfs of this test's mount namespace, so no namespace file outlives the
    test; the namespace is deleted when the current test ends."""
    global _netns_ready
    if not _netns_ready:
        os.makedirs("/run/netns", exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=1m", "tmpfs", "/run/netns"], check=True)
        _netns_ready = True
    subprocess.run(["ip", "netns", "add", name], check=True)
    on_cleanup(lambda: subprocess.run(["ip", "netns", "del", name], check=False, capture_output=True))
    peer_link(name, local_if, local_addr, peer_if, peer_addr, prefix, local_broadcast)
    subprocess.run(["ip", "-n", name, "link", "set", "lo", "up"], check=True)
    return name


def peer_link(name, local_if, local_addr, peer_if, peer_addr, prefix=24, local_broadcast=True):
    """One more veth pair into the peer namespace `name`; without
    local_broadcast the local side gets no broadcast address, as a plain
    `ip addr add` leaves it."""
    ip = ["ip"]
    peer = ["ip", "-n", name]
    subprocess.run(ip + ["link", "add", local_if, "type", "veth", "peer", "name", peer_if, "netns", name],
                   check=True)
    # The kernel takes a namespace down later, veth and all: delete the pair
    # now, so the next test can make one of the same name at once.
    on_cleanup(lambda: subprocess.run(ip + ["link", "del", local_if], check=False, capture_output=True))
    brd = ["brd", "+"] if local_broadcast else []
    subprocess.run(ip + ["addr", "add", f"{local_addr}/{prefix}", *brd, "dev", local_if], check=True)
    subprocess.run(ip + ["link", "set", local_if, "up"], check=True)
    subprocess.run(peer + ["addr", "add", f"{peer_addr}/{prefix}", "brd", "+", "dev", peer_if], check=True)
    subprocess.run(peer + ["link", "set", peer_if, "up"], check=True)


def in_namespace(name, argv):
    """argv run inside the network namespace `name`."""
    return ["ip", "netns", "exec", name] + [str(a) for a in argv]


def on_cleanup(function):
    """Runs function when the current test ends, after a failure too."""
    _cleanups.append(function)


def show_on_failure(*paths):
    """Files, or directories of files, whose text a failure of the current
    test prints beside the started programs' logs: what programs the test
    does not start itself (a script's daemons) write."""
    _shown.extend(pathlib.Path(p) for p in paths)


def _show(path):
    files = sorted(p for p in path.rglob("*") if p.is_file()) if path.is_dir() else [path]
    for file in files:
        try:
            text = file.read_text(errors="replace")
        except OSError as err:
            text = repr(err)
        print(f"--- {file} ---\n{text[-20000:]}")


def stop_all():
    for program in reversed(_started):
        program.stop()
    _started.clear()
    while _cleanups:
        _cleanups.pop()()
    _shown.clear()


def main(tests):
    """Runs the given test functions in order; on a failure prints it and
    the logs of every started program, and exits 1."""
    bring_up_lo()
    private_samba_runtime()
    failed = 0
    for test in tests:
        try:
            test()
            print(f"PASS {test.__name__}")
        except Exception as err:  # noqa: BLE001 - report every failure
            failed += 1
            print(f"FAIL {test.__name__}: {err!r}")
            traceback.print_exc(file=sys.stdout)
            for program in _started:
                print(f"--- {program.log} ---\n{program.output()}")
            for path in _shown:
                _show(path)
        finally:
            stop_all()
    print(f"{len(tests) - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
