"""Helpers for the end-to-end tests of qlnd itself: a private profile and
diagnostic directory, starting the daemon, finding its processes through
/proc, raw NetBIOS session requests, and making a process exit with a chosen
status (the restart path)."""
import ctypes
import os
import pathlib
import signal
import socket
import struct
import subprocess
import time

from impacket import ntlm, smb

import qlntest

QLND = qlntest.BUILD_DIR / "bin" / "qlnd"


def encode_name(name, kind):
    """RFC 1001 first-level encoding of a NetBIOS name and its type."""
    raw = name.upper().ljust(15)[:15].encode("ascii") + bytes([kind])
    out = bytearray([32])
    for b in raw:
        out += bytes([ord("A") + (b >> 4), ord("A") + (b & 15)])
    return bytes(out) + b"\0"


def packet(kind, body=b"", flags=0):
    if len(body) > 65535:
        flags |= 1
    return struct.pack(">BBH", kind, flags, len(body) & 0xFFFF) + body


def session_request(called="SERVER", calling="CLIENT"):
    return packet(0x81, encode_name(called, 0x20) + encode_name(calling, 0))


def read_frames(sock, buffer):
    """Reads what a non-blocking socket has into buffer (a bytearray) and
    takes out the whole NetBIOS frames it then holds; None once the peer
    has closed or reset the connection."""
    try:
        data = sock.recv(65536)
    except BlockingIOError:
        return []
    except OSError:
        data = b""
    if not data:
        return None
    buffer += data
    frames = []
    while len(buffer) >= 4:
        length = ((buffer[1] & 1) << 16) | (buffer[2] << 8) | buffer[3]
        if len(buffer) < 4 + length:
            break
        frames.append(bytes(buffer[:4 + length]))
        del buffer[:4 + length]
    return frames


def recv_exactly(sock, n, timeout=5.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def call(port, called="SERVER", calling="CLIENT", host="127.0.0.1"):
    """Sends a session request; returns the socket and the response packet."""
    sock = socket.create_connection((host, port), timeout=5)
    sock.sendall(session_request(called, calling))
    head = recv_exactly(sock, 4)
    if len(head) < 4:
        return sock, head
    length = ((head[1] & 1) << 16) | (head[2] << 8) | head[3]
    return sock, head + recv_exactly(sock, length)


def bound_setup(source):
    """impacket's connection set-up, from the given source address."""
    def setup(self, peer, timeout=None):
        sock = socket.socket()
        sock.bind((source, 0))
        sock.settimeout(timeout)
        sock.connect(peer)
        sock.settimeout(None)
        return sock
    return setup


def connect_from(source, timeout, port=139, host="127.0.0.1"):
    """An impacket connection to the server at host, negotiated, from the
    given source address."""
    from impacket import nmb
    from impacket.smbconnection import SMB_DIALECT, SMBConnection
    saved = nmb.NetBIOSTCPSession._setup_connection
    nmb.NetBIOSTCPSession._setup_connection = bound_setup(source)
    try:
        return SMBConnection(remoteName="SERVER", remoteHost=host, sess_port=port,
                             preferredDialect=SMB_DIALECT, timeout=timeout)
    finally:
        nmb.NetBIOSTCPSession._setup_connection = saved


def close_quietly(c):
    """Closes an impacket connection, which may be gone already (or None)."""
    if c is None:
        return
    try:
        c.close()
    except Exception:  # noqa: BLE001 - closing a connection already gone
        pass


def alive(pid):
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state != "Z"


def parent(pid):
    return int(pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])


def children(pid):
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if parent(int(entry.name)) == pid and alive(int(entry.name)):
                found.append(int(entry.name))
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
    return sorted(found)


def holders_of_connection(local_port, remote_port):
    """The pids holding the server side of a TCP connection: more than one
    while an engine is forked for a connection that has logged on."""
    inode = None
    for line in pathlib.Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local = int(fields[1].split(":")[1], 16)
        remote = int(fields[2].split(":")[1], 16)
        if local == local_port and remote == remote_port:
            inode = fields[9]
    if inode is None:
        return []
    target = f"socket:[{inode}]"
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if any(os.readlink(fd) == target for fd in (entry / "fd").iterdir()):
                found.append(int(entry.name))
        except (FileNotFoundError, PermissionError, ProcessLookupError):
            continue
    return found


def owner_of_connection(local_port, remote_port):
    """The pid holding the server side of a TCP connection; while an engine
    is being forked for it, the one left holding it once the others let go
    (they do within moments)."""
    deadline = time.monotonic() + 5
    holders = holders_of_connection(local_port, remote_port)
    while len(holders) > 1 and time.monotonic() < deadline:
        time.sleep(0.01)
        holders = holders_of_connection(local_port, remote_port)
    return holders[0] if holders else None


def wait_for(condition, timeout=60.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"{what} not met after {timeout} s")


# x86-64 user_regs_struct.
class _Regs(ctypes.Structure):
    _fields_ = [(name, ctypes.c_ulonglong) for name in (
        "r15", "r14", "r13", "r12", "rbp", "rbx", "r11", "r10", "r9", "r8", "rax", "rcx", "rdx", "rsi",
        "rdi", "orig_rax", "rip", "cs", "eflags", "rsp", "ss", "fs_base", "gs_base", "ds", "es", "fs", "gs")]


def _libc_base(pid):
    for line in pathlib.Path(f"/proc/{pid}/maps").read_text().splitlines():
        fields = line.split()
        if len(fields) >= 6 and fields[5].endswith("/libc.so.6") and int(fields[2], 16) == 0:
            return int(fields[0].split("-")[0], 16), fields[5]
    raise AssertionError(f"no libc mapping in {pid}")


def force_exit(pid, status):
    """Makes a running process call _exit(status), as if it had decided to:
    the only way to make a forked engine end with a chosen status from the
    outside. x86-64 only."""
    if os.uname().machine != "x86_64":
        raise AssertionError("force_exit needs x86-64")
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    libc.ptrace.restype = ctypes.c_long
    ours, our_path = _libc_base(os.getpid())
    theirs, their_path = _libc_base(pid)
    if os.path.realpath(our_path) != os.path.realpath(their_path):
        raise AssertionError(f"different C libraries: {our_path} and {their_path}")
    target = ctypes.cast(libc._exit, ctypes.c_void_p).value - ours + theirs
    if libc.ptrace(16, pid, None, None) != 0:  # PTRACE_ATTACH
        raise AssertionError(f"ptrace attach {pid}: errno {ctypes.get_errno()}")
    os.waitpid(pid, 0x40000000)  # __WALL
    regs = _Regs()
    libc.ptrace(12, pid, None, ctypes.byref(regs))  # PTRACE_GETREGS
    regs.rip = target
    regs.rdi = status
    regs.rsp = ((regs.rsp - 1024) & ~0xF) - 8
    regs.orig_rax = (1 << 64) - 1  # no system call restart
    libc.ptrace(13, pid, None, ctypes.byref(regs))  # PTRACE_SETREGS
    libc.ptrace(17, pid, None, None)  # PTRACE_DETACH


def write_accounts(server, accounts):
    """The server's password file, readable by root only, holding these
    (name, password) accounts."""
    server.authfile.write_bytes(b"".join(
        struct.pack("<BB24s16s16sII62x", 0, 0, name.encode().ljust(24), ntlm.compute_lmhash(password),
                    ntlm.compute_nthash(password), 0, 0) for name, password in accounts))
    os.chmod(server.authfile, 0o600)


def trans2(s, tid, subcommand, parameters, data=b"", max_data=None):
    """One TRANSACTION2 request on an impacket SMB1 session (its SMB
    object), with the client's data limit when given; the reply's error
    (class, code), parameter block and data block, joined when the reply
    comes in several SMBs."""
    limits = s._dialects_parameters
    saved = limits["MaxBufferSize"]
    if max_data is not None:
        limits["MaxBufferSize"] = max_data  # impacket sends it as the max data count
    try:
        s.send_trans2(tid, subcommand, "\x00", parameters, data)
    finally:
        limits["MaxBufferSize"] = saved
    params, block = bytearray(), bytearray()
    while True:
        answer = s.recvSMB()
        if answer["ErrorCode"] != 0 or answer["ErrorClass"] != 0:
            return (answer["ErrorClass"], answer["ErrorCode"]), b"", b""
        command = smb.SMBCommand(answer["Data"][0])
        words = smb.SMBTransaction2Response_Parameters(command["Parameters"])
        body = command["Data"]
        # Offsets count from the SMB header; the body starts 55 bytes in.
        for part, at, count, displacement in (
                (params, words["ParameterOffset"], words["ParameterCount"], words["ParameterDisplacement"]),
                (block, words["DataOffset"], words["DataCount"], words["DataDisplacement"])):
            part[len(part):] = b"\0" * max(0, displacement + count - len(part))
            part[displacement:displacement + count] = body[at - 55:][:count]
        if len(params) >= words["TotalParameterCount"] and len(block) >= words["TotalDataCount"]:
            return (0, 0), bytes(params), bytes(block)


# Engines the session manager keeps forked ahead for connections that log
# on, beside the accepting engine, when each engine serves one connection.
SPARE_ENGINES = 2
# An idle server's engines: the accepting one and those forked ahead.
AT_REST = 1 + SPARE_ENGINES


class Server:
    """A qlnd with its own profile, diagnostics and password file."""

    CM_PORT = 2001

    def __init__(self, work=None, profile_extra="", maxconnects=1):
        self.work = pathlib.Path(work or qlntest.workdir("qlnd-"))
        os.chmod(self.work, 0o700)
        self.profile = self.work / "profile"
        self.diag = self.work / "diag"
        self.quorle = self.work / "quorle"
        for d in (self.profile, self.diag, self.quorle):
            d.mkdir(mode=0o700, exist_ok=True)
            os.chmod(d, 0o700)
        self.authfile = self.profile / "authfile"
        self.sessionfile = self.profile / "session"
        record = bytearray(128)
        record[2:26] = b"test".ljust(24)
        self.authfile.write_bytes(bytes(record))
        os.chmod(self.authfile, 0o600)
        self.write_profile(profile_extra, maxconnects)
        self.log = self.work / "qlnd.out"
        self.argv = None
        self.cm = self.sm = None
        qlntest.on_cleanup(self.cleanup)

    def write_profile(self, extra="", maxconnects=1):
        text = (
            f"[smbserver/server/authentication/authfile={{({self.authfile})}}]\n"
            f"[smbserver/netbios/ip/sharedinfo/sessaddressfile={{({self.sessionfile})}}]\n"
            f"[smbserver/netbios/ip/connectionmanager/port={{({self.CM_PORT})}}]\n"
            "[smbserver/netbios/ip/naming/run={(0)}]\n"
            f"[smbserver/netbios/ip/sessionmanager/maxconnects={{({maxconnects})}}]\n"
            + extra)
        path = self.profile / "current.prf"
        path.write_text(text)
        os.chmod(path, 0o600)

    def start(self, *extra, env=None, timeout=qlntest.TOOL_BOUND):
        """Runs qlnd as a user would; returns its exit status (the parent's,
        which returns once the daemon has forked)."""
        self.argv = [str(QLND), "--profile", str(self.profile), "--diag", str(self.diag), *extra]
        full_env = dict(os.environ)
        full_env["QUORLE_DIR"] = str(self.quorle)
        full_env.update(env or {})
        with open(self.log, "ab") as out:
            return subprocess.run(self.argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                  env=full_env, timeout=timeout).returncode

    def output(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def error_log(self):
        path = self.diag / "error.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def engine_events(self):
        """Every session engine's filtered event lines."""
        return "".join(p.read_text(errors="replace") for p in self.diag.glob("se*.log"))

    def wait_ready(self, timeout=120):
        pidfile = self.profile / "qlnd.pid"
        wait_for(lambda: pidfile.exists() and pidfile.read_text().endswith("\n"), timeout, "qlnd.pid")
        wait_for(lambda: self.sessionfile.exists() and self.sessionfile.read_bytes().endswith(b"\0"),
                 timeout, "session address file")
        qlntest.wait_port(139, timeout=timeout)
        qlntest.wait_port(self.CM_PORT, timeout=timeout)
        self.sm = int(pidfile.read_text())
        self.cm = parent(self.sm)
        return self.cm, self.sm

    def cleanup(self):
        if self.cm is not None:
            self.stop(timeout=10)

    def engines(self):
        return children(self.sm)

    def at_rest(self, timeout=120, what="the engines at rest"):
        """Waits until the engines are those of an idle server."""
        wait_for(lambda: len(self.engines()) == AT_REST, timeout, what)

    def everyone(self):
        pids = [p for p in (self.cm, self.sm) if alive(p)]
        return pids + [e for e in children(self.sm)]

    def stop(self, timeout=20):
        """SIGTERM to the connection manager; waits until every process is
        gone, killing the stragglers by id at the bound."""
        pids = self.everyone()
        if alive(self.cm):
            os.kill(self.cm, signal.SIGTERM)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and any(alive(p) for p in pids):
            time.sleep(0.05)
        left = [p for p in pids if alive(p)]
        for p in left:
            os.kill(p, signal.SIGKILL)
        return left


def smbnetfs_mount(work, user, password, share):
    """smbnetfs (FUSE over libsmbclient) on `work`/mnt, the library set to NT1
    with NTLMv1 on port 139; returns the mount and the share's folder in it.
    The caller unmounts."""
    home = work / "home"
    (home / ".smb").mkdir(parents=True, exist_ok=True)
    (home / ".smb" / "smb.conf").write_text(
        "[global]\n  client min protocol = NT1\n  client max protocol = NT1\n  client ntlmv2 auth = no\n"
        "  client use spnego = no\n  smb ports = 139\n  name resolve order = host\n")
    conf = home / ".smb" / "smbnetfs.conf"
    conf.write_text(f'auth "{user}" "{password}"\nsmb_query_browsers false\nshow_$_shares true\n')
    os.chmod(conf, 0o600)
    mnt = work / "mnt"
    mnt.mkdir(exist_ok=True)
    r = subprocess.run(["smbnetfs", str(mnt), "-o", f"config={conf}"], env=dict(os.environ, HOME=str(home)),
                       capture_output=True, text=True, timeout=qlntest.TOOL_BOUND)
    if r.returncode != 0:
        raise AssertionError(f"smbnetfs failed:\n{r.stdout}{r.stderr}")
    target = mnt / "127.0.0.1" / share
    wait_for(target.is_dir, 120, "the share through smbnetfs")
    return mnt, target
