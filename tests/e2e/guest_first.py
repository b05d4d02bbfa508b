"""Clients that log on as a guest first (libsmbclient, and GNOME's gio over
it): a share whose access list admits no guest refuses the guest at the tree
connect, so the client asks for a name and password and then mounts; a
share that admits guests and IPC$ still take the guest."""
import os
import pathlib
import shutil
import struct

import smbc
from impacket import ntlm

import qlntest
import qlnd_helpers as h

NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]
ACCESS_DENIED = "tree connect failed: NT_STATUS_NETWORK_ACCESS_DENIED"


def share(name, path, privileges):
    key = f"smbserver/server/shares/unix/disk/{name}"
    return (f"[{key}/path={{({path})}}]\n[{key}/type={{(0)}}]\n[{key}/browsable={{(1)}}]\n"
            f"[{key}/privileges={{({privileges})}}]\n")


def start():
    qlntest.add_user("qlnalice", 47722)
    root = qlntest.workdir("qln-guest-")
    os.chmod(root, 0o755)
    (root / "hello.txt").write_text("hello\n")
    server = h.Server(profile_extra="[smbserver/server/authentication/names={(*:0::0:)}]\n"
                      + share("private", root, "*:*:1:*:*:rw") + share("public", root, "*:*:*:*:*:r"))
    server.authfile.write_bytes(struct.pack("<BB24s16s16sII62x", 0, 0, b"qlnalice".ljust(24),
                                            ntlm.compute_lmhash("secret"), ntlm.compute_nthash("secret"), 0, 0))
    os.chmod(server.authfile, 0o600)
    assert server.start() == 0, server.output()
    server.wait_ready()
    # libsmbclient (and gvfs over it) reads the test's private smb.conf.
    conf = pathlib.Path("/etc/samba/smb.conf")
    conf.parent.mkdir(exist_ok=True)
    conf.write_text("[global]\n  client min protocol = NT1\n  client max protocol = NT1\n"
                    "  client ntlmv2 auth = no\n  client use spnego = no\n")
    return server


def smbclient(share_name, *auth, command="ls"):
    r = qlntest.run(["smbclient", f"//127.0.0.1/{share_name}", *auth, *NT1, "-c", command])
    return r.stdout + r.stderr


def test_guests_are_refused_at_the_tree_connect():
    server = start()
    out = smbclient("private", "-N")
    assert ACCESS_DENIED in out and "hello.txt" not in out, out
    out = smbclient("private", "-U", "visitor%anything")
    assert ACCESS_DENIED in out, "a name the server does not know is a guest too: " + out
    assert "hello.txt" in smbclient("public", "-N"), "a share that admits guests"
    out = smbclient("IPC$", "-N", command="exit")
    assert "NT_STATUS" not in out, out
    out = smbclient("private", "-U", "qlnalice%secret")
    assert "hello.txt" in out and "NT_STATUS" not in out, out

    # libsmbclient's own sequence: a guest first, and on the refusal the
    # user's name and password.
    asked = []

    def credentials(server_name, share_name, workgroup, user, password):
        asked.append(share_name)
        return ("WORKGROUP", "", "") if len(asked) == 1 else ("WORKGROUP", "qlnalice", "secret")

    ctx = smbc.Context(auth_fn=credentials)
    ctx.port = 139
    try:
        ctx.opendir("smb://127.0.0.1/private").getdents()
        raise AssertionError("the guest listed the share")
    except smbc.PermissionError:
        pass
    names = {e.name for e in ctx.opendir("smb://127.0.0.1/private").getdents()}
    assert "hello.txt" in names, names
    del ctx

    assert server.stop() == []
    refusals = [line for line in server.engine_events().splitlines() if "\tshare/connect/failure\t" in line]
    assert len(refusals) == 3, refusals
    assert all(line.endswith("\\PRIVATE\t(1026) ERRSRV__ERRaccess") for line in refusals), refusals


def test_gio_asks_for_a_password_and_mounts():
    """GNOME's file access (gvfs, what Nautilus uses) in a private session
    bus: an anonymous mount ends at once, a plain one asks for a name and
    password and mounts."""
    tools = shutil.which("gio") and shutil.which("dbus-run-session")
    if not (tools and pathlib.Path("/usr/libexec/gvfsd-smb").exists()):
        print("SKIP: gio, dbus-run-session or gvfs-backends is not installed")
        return
    server = start()
    url = "smb://127.0.0.1/private"
    # A session bus of its own starts gvfs at the first gio call, which
    # takes minutes on a loaded machine; every later step is bounded too: a
    # guest given a tree that refuses every request keeps gvfs retrying
    # without end, which the bound turns into status 124.
    step = int(qlntest.TOOL_BOUND)
    script = (f"timeout {step} gio mount -l >/dev/null; echo started=$?;"
              f"timeout {step} gio mount -a {url}; echo anonymous=$?;"
              f"printf 'qlnalice\\nWORKGROUP\\nsecret\\n' | timeout {step} gio mount {url}; echo mount=$?;"
              f"timeout {step} gio list {url}/; echo list=$?; timeout {step} gio mount -u {url}; echo unmount=$?")
    r = qlntest.run(["dbus-run-session", "--", "sh", "-c", script], timeout=6 * step)
    out = r.stdout + r.stderr
    status = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line and " " not in line)
    assert status.get("started") == "0", out
    assert status.get("anonymous") not in (None, "0", "124"), out
    assert "Password:" in out and status.get("mount") == "0", out
    assert "hello.txt" in r.stdout.split() and status.get("list") == "0", out
    assert status.get("unmount") == "0", out
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_guests_are_refused_at_the_tree_connect, test_gio_asks_for_a_password_and_mounts])
