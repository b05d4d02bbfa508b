"""Set-up shared by the name-server tests: a qlnd whose name server runs, a
qlnd inside a peer namespace, and an smb.conf for Debian's clients there."""
import os
import pathlib
import subprocess

import qlnd_helpers as h
import qlntest


def naming_on(server):
    """Turns the name server on in the server's profile."""
    path = server.profile / "current.prf"
    path.write_text(path.read_text().replace("naming/run={(0)}", "naming/run={(1)}"))


def start_naming_server(work, profile):
    """qlnd in work/qlnd with the profile lines and its name server on,
    started and ready."""
    (pathlib.Path(work) / "qlnd").mkdir()
    server = h.Server(work=pathlib.Path(work) / "qlnd", profile_extra=profile)
    naming_on(server)
    assert server.start() == 0, server.output()
    server.wait_ready()
    return server


def peer_conf(prefix, interface, workgroup, extra=""):
    """An smb.conf for the clients in the peer namespace, resolving by
    broadcast on the interface only."""
    work = pathlib.Path(qlntest.workdir(prefix))
    for d in ("state", "cache", "lock", "pid", "private"):
        (work / d).mkdir()
    conf = work / "smb.conf"
    conf.write_text(
        "[global]\n"
        f"  interfaces = {interface}\n"
        "  bind interfaces only = yes\n"
        "  name resolve order = bcast\n"
        "  netbios name = CLIENTB\n"
        f"  workgroup = {workgroup}\n"
        + extra
        + f"  state directory = {work}/state\n"
        f"  cache directory = {work}/cache\n"
        f"  lock directory = {work}/lock\n"
        f"  pid directory = {work}/pid\n"
        f"  private dir = {work}/private\n")
    return conf


class NamespacedServer(h.Server):
    """A qlnd inside a peer namespace."""

    def __init__(self, namespace, **kw):
        self.namespace = namespace
        super().__init__(**kw)

    def start(self, *extra, env=None, timeout=qlntest.TOOL_BOUND):
        self.argv = qlntest.in_namespace(self.namespace, [str(h.QLND), "--profile", str(self.profile),
                                                          "--diag", str(self.diag), *extra])
        full_env = dict(os.environ, QUORLE_DIR=str(self.quorle))
        with open(self.log, "ab") as out:
            return subprocess.run(self.argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                  env=full_env, timeout=timeout).returncode

    def wait_ready(self, timeout=120):
        pidfile = self.profile / "qlnd.pid"
        h.wait_for(lambda: pidfile.exists() and pidfile.read_text().endswith("\n"), timeout, "qlnd.pid")
        self.sm = int(pidfile.read_text())
        self.cm = h.parent(self.sm)
        return self.cm, self.sm


def capture(interface, path):
    """tshark writing the name service's packets on interface to path,
    once it has started capturing."""
    return qlntest.capture(interface, path, "udp port 137")
