"""Samba's client library (libsmbclient, what file managers and FUSE mounts
use) works a tree of files on a qlnd share over one connection: it checks its
cached connection with an ECHO before each operation and keeps it only when
the reply reads back as sent."""
import os
import pathlib

import smbc

import qlntest
from clients_basic import PASSWORD, SHARE, USER, Setup

FILES = 120


def library_config():
    """SMB1 with NTLMv1 for the library, in the test's private /etc."""
    conf = pathlib.Path("/etc/samba/smb.conf")
    conf.parent.mkdir(exist_ok=True)
    conf.write_text("[global]\n  client min protocol = NT1\n  client max protocol = NT1\n"
                    "  client ntlmv2 auth = no\n  client use spnego = no\n")


def logons(setup):
    """Successful session setups the session engines logged."""
    return sum(p.read_text(errors="replace").count("\tsession/authentication/success\t")
               for p in setup.server.diag.glob("se*.log"))


def test_one_connection_serves_a_whole_workload():
    setup = Setup(extra="[smbserver/server/diagnostics/filter={(*/*/failure)(session/authentication/success)}]\n")
    library_config()
    ctx = smbc.Context()
    ctx.functionAuthData = lambda server, share, workgroup, user, password: ("WORKGROUP", USER, PASSWORD)
    ctx.port = 139
    base = f"smb://127.0.0.1/{SHARE}/tree"
    ctx.mkdir(base, 0o755)
    contents = {f"file{i:03d}.txt": os.urandom(1000 + i) for i in range(FILES)}
    for name, data in contents.items():
        f = ctx.open(f"{base}/{name}", os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
        f.write(data)
        f.close()
    for name, data in contents.items():
        assert ctx.stat(f"{base}/{name}")[6] == len(data)
        assert ctx.open(f"{base}/{name}").read() == data
    listed = {e.name for e in ctx.opendir(base).getdents()} - {".", ".."}
    assert listed == set(contents)
    for name in contents:
        ctx.rename(f"{base}/{name}", f"{base}/{name}.old")
    for name in contents:
        ctx.unlink(f"{base}/{name}.old")
    ctx.rmdir(base)
    assert not (setup.root / "tree").exists()
    del ctx
    out = setup.smbclient("echo 3 are-you-there")
    assert "NT_STATUS" not in out and "echo failed" not in out, out
    setup.stop()
    # Event lines are buffered until the processes end.
    assert logons(setup) == 2, "one session setup for the library's workload, one for smbclient's echo"


if __name__ == "__main__":
    qlntest.main([test_one_connection_serves_a_whole_workload])
