"""Debian's smbd as a peer server for end-to-end tests: a minimal NT1
configuration with NTLM allowed, private state directories and one account,
listening on port 139 of one loopback address inside the test's namespace."""
import os
import pathlib
import subprocess

import qlntest

SMBD = "/usr/sbin/smbd"
NMBD = "/usr/sbin/nmbd"
SMBPASSWD = "/usr/bin/smbpasswd"
SAMBA_HOST_DIRS = ("/var/lib/samba", "/var/cache/samba", "/run/samba", "/var/log/samba")


def private_etc(accounts):
    """A private /etc (and empty Samba host directories) in this mount
    namespace only, with the given Unix accounts as (name, uid); returns
    the uids they got (see qlntest.add_user)."""
    qlntest.private_etc()
    uids = [qlntest.add_user(name, uid) for name, uid in accounts]
    for path in SAMBA_HOST_DIRS:
        if os.path.isdir(path):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=64m", "tmpfs", path], check=True)
    return uids


def add_address(address):
    """A second loopback address, so smbd and qlnd can both use port 139."""
    if address != "127.0.0.1":
        subprocess.run(["ip", "addr", "add", f"{address}/8", "dev", "lo"], check=False,
                       capture_output=True)


class Smbd:
    """smbd serving `shares` ({name: path}) to `user`; printers ({name:
    spool path}) hand each job to `print_command` (by default they print
    nowhere) and list no jobs; `comments` ({name: text}) describe shares or
    printers."""

    def __init__(self, user, password, shares, address="127.0.0.2", printers=None, extra="", comments=None,
                 print_command="/bin/true", netbios_name="SERVER", workgroup="WORKGROUP", namespace=None,
                 prefix=8, netbios=False):
        """With `namespace` smbd (and nmbd, when `netbios` is set, answering
        `netbios_name`) run inside that network namespace at `address`."""
        self.address = address
        self.user, self.password = user, password
        self.namespace = namespace
        self.nmbd = None
        self.work = qlntest.workdir("qln-smbd-")
        # As a stock install has them: the private directories closed, the
        # rest open. smbd reaches its state, lock and cache files also as
        # the user it serves; closed to that user, a waiter's presence made
        # the holder's unlock fail, print opens were refused and one
        # process's share modes looked stale to the others.
        os.chmod(self.work, 0o755)
        dirs = {}
        for name in ("private", "state", "cache", "lock", "pid", "ncalrpc", "binddns", "log"):
            dirs[name] = self.work / name
            dirs[name].mkdir()
            os.chmod(dirs[name], 0o700 if name in ("private", "binddns") else 0o755)
        printcap = self.work / "printcap"
        printcap.write_text("".join(f"{p}:\n" for p in (printers or {})))
        text = (
            "[global]\n"
            "  server role = standalone server\n"
            f"  netbios name = {netbios_name}\n"
            f"  workgroup = {workgroup}\n"
            "  server min protocol = NT1\n"
            "  ntlm auth = yes\n"
            "  smb ports = 139\n"
            f"  interfaces = {address}/{prefix}\n"
            "  bind interfaces only = yes\n"
            f"  disable netbios = {'no' if netbios else 'yes'}\n"
            "  unix extensions = no\n"
            f"  passdb backend = tdbsam:{dirs['private']}/passdb.tdb\n"
            f"  private dir = {dirs['private']}\n"
            f"  state directory = {dirs['state']}\n"
            f"  cache directory = {dirs['cache']}\n"
            f"  lock directory = {dirs['lock']}\n"
            f"  pid directory = {dirs['pid']}\n"
            f"  ncalrpc dir = {dirs['ncalrpc']}\n"
            f"  binddns dir = {dirs['binddns']}\n"
            f"  log file = {dirs['log']}/log.%m\n"
            "  log level = 0\n"
            "  usershare path =\n"
            f"  load printers = {'yes' if printers else 'no'}\n"
            "  printing = bsd\n"
            f"  printcap name = {printcap}\n"
            f"  print command = {print_command}\n"
            "  lpq command = /bin/true\n"
            "  lprm command = /bin/true\n"
            "  disable spoolss = yes\n"
            "  map to guest = never\n" + extra)
        comments = comments or {}
        for name, path in shares.items():
            text += f"[{name}]\n  path = {path}\n  read only = no\n  valid users = {user}\n"
            text += f"  comment = {comments[name]}\n" if name in comments else ""
        for name, path in (printers or {}).items():
            text += f"[{name}]\n  path = {path}\n  printable = yes\n  valid users = {user}\n"
            text += f"  comment = {comments[name]}\n" if name in comments else ""
        self.conf = self.work / "smb.conf"
        self.conf.write_text(text)
        os.chmod(self.conf, 0o644)
        r = subprocess.run([SMBPASSWD, "-c", str(self.conf), "-s", "-a", user],
                           input=f"{password}\n{password}\n", capture_output=True, text=True, timeout=qlntest.TOOL_BOUND)
        if r.returncode != 0:
            raise AssertionError(f"smbpasswd failed:\n{r.stdout}{r.stderr}")
        self.log_dir = dirs["log"]
        self.program = None

    def _argv(self, argv):
        return qlntest.in_namespace(self.namespace, argv) if self.namespace else argv

    def start(self):
        if not self.namespace:
            add_address(self.address)
        self.program = qlntest.start(self._argv([SMBD, "--foreground", "--no-process-group",
                                                 f"--configfile={self.conf}", f"--log-basename={self.log_dir}",
                                                 "--debug-stdout"]),
                                     pathlib.Path(self.work) / "smbd.out")
        qlntest.wait_port(139, host=self.address, timeout=120, program=self.program)
        return self

    def wait_rpc_helpers(self, printer):
        """Waits, as long as a loaded machine needs, until smbd has started
        the helpers it serves share lists and print queues through. It
        starts them at the first such call and keeps them until a minute of
        idleness, but a client under test may give that first call only
        seconds. The listing of `printer` enters its jobs in smbd's print
        database, so a test that later changes a queue names another one."""
        login = ["-U", f"{self.user}%{self.password}", "-t", str(int(qlntest.TOOL_BOUND)), "-m", "NT1",
                 "--option=client min protocol=NT1"]
        calls = [["-L", f"//{self.address}"], [f"//{self.address}/{printer}", "-c", "queue"]]
        for call in calls:
            r = qlntest.run(["smbclient", *call, *login])
            assert r.returncode == 0, f"smbd did not answer {call}:\n{r.stdout}{r.stderr}"
        return self

    def state(self):
        """smbd's open files and the end of its output, for a failure message."""
        r = qlntest.run(self._argv(["smbstatus", "-L", f"--configfile={self.conf}"]))
        out = pathlib.Path(self.work) / "smbd.out"
        tail = "".join(out.read_text(errors="replace").splitlines(True)[-40:]) if out.exists() else ""
        return f"{r.stdout}{r.stderr}--- smbd.out\n{tail}"

    def start_nmbd(self):
        """nmbd on port 137 of the peer's address; the caller waits for its
        names (a name answers only once its registration time has passed)."""
        self.nmbd = qlntest.start(self._argv([NMBD, "--foreground", "--no-process-group",
                                              f"--configfile={self.conf}", f"--log-basename={self.log_dir}",
                                              "--debug-stdout"]),
                                  pathlib.Path(self.work) / "nmbd.out")
        return self

    def stop(self):
        for program in (self.program, self.nmbd):
            if program is not None:
                program.stop(timeout=10)
        self.program = None
        self.nmbd = None
