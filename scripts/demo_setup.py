#!/usr/bin/python3
"""The Python half of scripts/demo.sh: writes the demo's files and waits for
a started qlnd to answer.

  demo_setup.py prepare DIR USER
      DIR/share with a README.txt in it, owned by the Unix account USER;
      DIR/printer for the printer share "lp": spool (1777), jobs (1777,
      where scripts/demo-printer keeps printed documents) and queue (owned
      by the queue-listing account "lp") and bin, a copy of the shipped
      scripts/demo-printer scripts;
      DIR/qlnprofile (root, 0700) with current.prf (root, 0600) and the SMB
      password file authfile (root, 0600) holding USER with the password in
      the environment variable QLN_DEMO_PASSWORD (default "demo");
      DIR/diag (root, 0700) for qlnd's diagnostics;
      DIR/qlnmount (root, 0700) with the NFS gateway's profile gateway.prf
      (root, 0600: USER reaches this host's qlnd as the machine "qlnd" with
      the same password, enciphered), an empty user profile user.prf and the
      log directory logs; DIR/qlnmount-user (USER, 0700) for USER's own
      error log.
      With QLN_DEMO_NAMESERVER=1 the profile runs the name server, its
      dump files in DIR/naming.
  demo_setup.py wait DIR [SECONDS]
      waits until qlnd has written its pid file and session address file
      and answers a NetBIOS session request on 127.0.0.1 port 139; prints
      the connection manager's and the session manager's process ids.
  demo_setup.py nfsls CLIENT UID PATH
      lists PATH (names under the gateway's root, such as demo/qlnd/demo)
      through a running qlnmount with the test suite's NFS version 2 client
      CLIENT, calling as the Unix uid UID: LOOKUP down the path, then
      READDIR, and prints each entry with its type and size.

Reuses the end-to-end helpers of tests/e2e/lib (NetBIOS session request,
/proc walking) and the password-file record layout the tests use."""
import os
import pathlib
import pwd
import struct
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e" / "lib"))

import qlnd_helpers as h  # noqa: E402

SHARE = "demo"
MACHINE = "qlnd"  # the gateway's name for this host's qlnd
NFS_PORT = 4242
ROOT_HANDLE = bytes(range(1, 33)).hex()  # the gateway's fixed root handle
PRINTER = "lp"
QUEUE_ACCOUNT = "lp"
PRINT_SCRIPTS = pathlib.Path(__file__).resolve().parent / "demo-printer"
README = """\
Welcome to the Quorle demo share.

This directory lives on the Unix host at {path}.
You are connected as the SMB user "{user}"; the server acts on these files
as the Unix account "{user}".

Try, from smbclient:  ls,  get README.txt,  put somefile,  mkdir newdir.
"""


def quote(value):
    """A profile value: a backslash quotes the characters that would end it."""
    return "".join("\\" + c if c in "\\)" else c for c in value)


def entry(key, *values):
    return f"[{key}={{" + "".join(f"({quote(v)})" for v in values) + "}]\n"


def profile_text(state, user):
    """The keys the demo needs; every other key keeps its built-in default."""
    profile = state / "qlnprofile"
    share = f"smbserver/server/shares/unix/disk/{SHARE}"
    return (
        "# Written by scripts/demo.sh. Keys not set here keep their built-in defaults.\n"
        "\n# Users: checked against the SMB password file; an SMB name is its own Unix name.\n"
        + entry("smbserver/server/authentication/method", "2")
        + entry("smbserver/server/authentication/authfile", str(profile / "authfile"))
        + entry("smbserver/server/authentication/names", "*:0::0:")
        + "\n# File names on the host, and the logs' text, in UTF-8, as Debian shows them (the built-in\n"
        "# default is ISO 8859-1).\n"
        + entry("smbserver/server/encoding/filesystem", "UTF-8")
        + entry("smbserver/server/encoding/shell", "UTF-8")
        + "\n# MS-RPC on IPC$, so clients can list the shares (smbclient -L).\n"
        + entry("smbserver/server/msrpc/enable", "1")
        + "\n# Where the session manager tells the connection manager its address.\n"
        + entry("smbserver/netbios/ip/sharedinfo/sessaddressfile", str(profile / "session"))
        + naming_text(state)
        + "\n# The listeners bind every address: serve connections on loopback only.\n"
        + entry("smbserver/netbios/ip/connectionmanager/accesses", "127.*:127.*:1")
        + f"\n# The disk share \"{SHARE}\": only the demo user, as that Unix account, may read and write.\n"
        + entry(f"{share}/type", "0")
        + entry(f"{share}/path", str(state / "share"))
        + entry(f"{share}/comment", "Quorle demo share")
        + entry(f"{share}/privileges", f"{user}:*:1:*:*:rw")
        + printer_text(state, user))


def name_server_wanted():
    return os.environ.get("QLN_DEMO_NAMESERVER", "0") == "1"


def naming_text(state):
    if not name_server_wanted():
        return ("\n# No name server (no NetBIOS names, WINS or browsing) in the demo;\n"
                "# QLN_DEMO_NAMESERVER=1 bash scripts/demo.sh runs it.\n"
                + entry("smbserver/netbios/ip/naming/run", "0"))
    return ("\n# The name server, asked for with QLN_DEMO_NAMESERVER=1: it answers on UDP 137 and 138\n"
            "# of every interface and registers this host's name on each broadcast network.\n"
            + entry("smbserver/netbios/ip/naming/run", "1")
            + entry("smbserver/netbios/ip/naming/dir", str(state / "naming")))


def gateway_text(state, user, password):
    """qlnmount's profile: the demo user reaches this host's qlnd by its
    loopback address, as the machine MACHINE, with the demo password."""
    base = f"nfsserver/shares/smb/{user}"
    machine = f"{base}/{MACHINE}"
    return (
        "# Written by scripts/demo.sh: qlnmount on loopback for the demo user.\n"
        + "# Names in UTF-8 towards NFS clients, as qlnd keeps them on disk (the built-in\n"
        + "# default is ISO 8859-1, which leaves out the names it cannot write).\n"
        + entry("nfsserver/server/encoding/default", "UTF-8")
        + entry(f"{base}/machinenames", MACHINE)
        + entry(f"{base}/logfile", str(state / "qlnmount-user" / "errors.log"))
        + entry(f"{machine}/ipaddress", "127.0.0.1")
        + entry(f"{machine}/dnslookup", "0")
        + entry(f"{machine}/nbtname", "SERVER")
        + entry(f"{machine}/password", gateway_password(user, password))
        + "# Listings read fresh at every look, so new files show at once.\n"
        + entry(f"{machine}/sharesttl", "0")
        + entry(f"{machine}/{SHARE}/contentsttl", "0"))


def gateway_password(user, password):
    """The password enciphered as scripts/nfsgw-password.py does it."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("nfsgw_password",
                                                  pathlib.Path(__file__).resolve().parent / "nfsgw-password.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.encipher(user, password)


def printer_text(state, user):
    """The printer share: the shipped scripts keep jobs in DIR/printer/jobs."""
    printer = f"smbserver/server/shares/unix/printer/{PRINTER}"
    jobs = state / "printer" / "jobs"
    script = lambda name: str(state / "printer" / "bin" / name)  # noqa: E731
    return (
        f"\n# The printer share \"{PRINTER}\". The host's account \"{PRINTER}\" would claim the name\n"
        "# for a home share: printer names may match accounts, and that home share is off.\n"
        + entry("smbserver/server/shares/unix/defaults/printer/namecheck", "1")
        + entry(f"smbserver/server/shares/unix/disk/{PRINTER}/active", "0")
        + entry(f"{printer}/spool/dir", str(state / "printer" / "spool"))
        + entry(f"{printer}/comment", "Quorle demo printer")
        + entry(f"{printer}/privileges", f"{user}:*:1:*:*:rw")
        + "# Commands are word lists; %ff% is the spool file, %un% the printing account, %ji% a job number.\n"
        + entry(f"{printer}/command/addjob", f"{script('addjob.sh')} {jobs} %ff% %un%")
        + entry(f"{printer}/command/listjobs", f"{script('listjobs.sh')} {jobs}")
        + entry(f"{printer}/command/removejob", f"{script('removejob.sh')} {jobs} %ji%")
        + "# The queue is listed by this account into a directory only it writes.\n"
        + entry(f"{printer}/queue/dir", str(state / "printer" / "queue"))
        + entry(f"{printer}/queue/account", QUEUE_ACCOUNT))


def password_record(user, password):
    """One 128-byte record: kind 0, not removed, the name padded with
    spaces, the LAN Manager and NT hashes, two zero numbers, zeros."""
    from impacket import ntlm
    return struct.pack("<BB24s16s16sII62x", 0, 0, user.encode().ljust(24), ntlm.compute_lmhash(password),
                       ntlm.compute_nthash(password), 0, 0)


def write_private(path, data):
    """Writes a root-only file through a temporary file and a rename."""
    temporary = path.with_name(path.name + ".new")
    if temporary.exists() or temporary.is_symlink():
        temporary.unlink()
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "wb") as out:
        out.write(data)
        out.flush()
        os.fsync(out.fileno())
    os.chown(temporary, 0, 0)
    os.chmod(temporary, 0o600)
    os.replace(temporary, path)


def directory(path, mode, uid=0, gid=0):
    if path.is_symlink():
        raise SystemExit(f"{path} is a symbolic link; refusing to use it")
    path.mkdir(mode=mode, exist_ok=True)
    os.chown(path, uid, gid)
    os.chmod(path, mode)


def prepare(state, user, password):
    if len(user.encode()) > 24:
        raise SystemExit("the SMB user name must fit 24 bytes")
    account = pwd.getpwnam(user)
    state = pathlib.Path(state).resolve()
    # The share and the printer's scripts are reached as the demo account.
    for parent in state.parents:
        if parent.exists() and not os.stat(parent).st_mode & 0o001:
            raise SystemExit(f"{parent} is not searchable by other users, so the account {user} could not reach "
                             f"{state / 'share'}; choose another QLN_DEMO_DIR")
    directory(state, 0o755)
    directory(state / "qlnprofile", 0o700)
    directory(state / "diag", 0o700)
    directory(state / "share", 0o755, account.pw_uid, account.pw_gid)
    queue_account = pwd.getpwnam(QUEUE_ACCOUNT)
    directory(state / "printer", 0o755)
    directory(state / "printer" / "spool", 0o1777)
    directory(state / "printer" / "jobs", 0o1777)
    directory(state / "printer" / "queue", 0o755, queue_account.pw_uid, queue_account.pw_gid)
    # The scripts run as the demo user and the queue account: a root-owned
    # copy they can reach, whatever the checkout's permissions.
    directory(state / "printer" / "bin", 0o755)
    for shipped in sorted(PRINT_SCRIPTS.glob("*.sh")):
        write_private(state / "printer" / "bin" / shipped.name, shipped.read_bytes())
        os.chmod(state / "printer" / "bin" / shipped.name, 0o755)

    if name_server_wanted():
        directory(state / "naming", 0o755)
    directory(state / "qlnmount", 0o700)
    directory(state / "qlnmount" / "logs", 0o700)
    directory(state / "qlnmount-user", 0o700, account.pw_uid, account.pw_gid)
    write_private(state / "qlnmount" / "gateway.prf", gateway_text(state, user, password).encode())
    write_private(state / "qlnmount" / "user.prf", b"")

    write_private(state / "qlnprofile" / "current.prf", profile_text(state, user).encode())
    write_private(state / "qlnprofile" / "authfile", password_record(user, password))

    readme = state / "share" / "README.txt"
    if readme.is_symlink():
        readme.unlink()
    readme.write_text(README.format(path=state / "share", user=user))
    os.chown(readme, account.pw_uid, account.pw_gid)
    os.chmod(readme, 0o644)


def wait(state, timeout):
    state = pathlib.Path(state)
    pidfile = state / "qlnprofile" / "qlnd.pid"
    session = state / "qlnprofile" / "session"
    h.wait_for(lambda: pidfile.exists() and pidfile.read_text().endswith("\n"), timeout, "qlnd's pid file")
    h.wait_for(lambda: session.exists() and session.read_bytes().endswith(b"\0"), timeout,
               "the session address file")

    def answers():
        try:
            sock, answer = h.call(139)
        except OSError:
            return None
        sock.close()
        return answer

    answer = h.wait_for(answers, timeout, "a NetBIOS session response on 127.0.0.1:139")
    if answer != b"\x82\0\0\0":
        raise SystemExit(f"qlnd answered the NetBIOS session request with {answer.hex()}, not a positive response")
    sm = int(pidfile.read_text())
    print(h.parent(sm), sm)


def nfs_call(client, uid, *args):
    """The client's output; names keep bytes that do not decode as escapes,
    which os.fsencode turns back into the bytes when passed on. The client
    re-sends a call for up to a minute, as the gateway's first look at a
    machine logs on to it, which takes a while on a busy host."""
    import subprocess
    out = subprocess.run([client, "127.0.0.1", str(NFS_PORT), "-u", str(uid), *map(str, args)],
                         capture_output=True, timeout=120)
    out.stdout = out.stdout.decode("utf-8", "surrogateescape")
    out.stderr = out.stderr.decode("utf-8", "replace")
    if out.returncode != 0 or not out.stdout.startswith("rpc=0 "):
        raise SystemExit(f"qlnmount did not answer {args[0]} (is it running?): {out.stdout}{out.stderr}".strip())
    return out.stdout


def nfs_fields(line):
    return dict(part.split("=", 1) for part in line.split() if "=" in part)


def nfsls(client, uid, path):
    """GETATTR of the root (a mount's first call, which sets the gateway's
    tree up), LOOKUP down the path, then READDIR page by page."""
    root = nfs_fields(nfs_call(client, uid, "getattr", ROOT_HANDLE).splitlines()[0])
    if root.get("status") != "0":
        raise SystemExit(f"the gateway's root: NFS status {root.get('status')}")
    handle = ROOT_HANDLE
    for name in [n for n in path.split("/") if n]:
        found = nfs_fields(nfs_call(client, uid, "lookup", handle, name).splitlines()[0])
        if found.get("status") != "0":
            raise SystemExit(f"{name}: NFS status {found.get('status')}")
        handle = found["handle"]
    cookie = 0
    while True:
        lines = nfs_call(client, uid, "readdir", handle, 4096, cookie).splitlines()
        head = nfs_fields(lines[0])
        if head.get("status") != "0":
            raise SystemExit(f"{path}: NFS status {head.get('status')}")
        # "entry NAME FILEID COOKIE": the name may hold blanks, the numbers do not.
        entries = [line[len("entry "):].rsplit(" ", 2) for line in lines[1:] if line.startswith("entry ")]
        for name, _, _ in entries:
            if name in (".", ".."):
                continue
            attr = nfs_fields(nfs_call(client, uid, "lookup", handle, name).splitlines()[0])
            kind = {"1": "file", "2": "directory"}.get(attr.get("type"), "other")
            shown = name.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
            print(f"{shown}  {kind}  {attr.get('size', '?')} bytes")
        if head.get("eof") == "1" or not entries:
            return
        cookie = entries[-1][2]


def main(argv):
    if len(argv) == 4 and argv[1] == "prepare":
        prepare(argv[2], argv[3], os.environ.get("QLN_DEMO_PASSWORD", "demo"))
    elif len(argv) in (3, 4) and argv[1] == "wait":
        try:
            wait(argv[2], float(argv[3]) if len(argv) == 4 else 30.0)
        except AssertionError as failure:
            raise SystemExit(str(failure))
    elif len(argv) == 5 and argv[1] == "nfsls":
        nfsls(argv[2], int(argv[3]), argv[4])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
