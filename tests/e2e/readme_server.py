"""README's "Running a server", followed as written: its minimal profile,
qlnlockd found through the profile's port, qlnd started with QUORLE_DIR, the
client commands it gives for Debian's smbclient, net and rpcclient, and its
stop command. Paths move into the test's own directory; nothing else of the
README's text is changed."""
import os
import pathlib
import re
import subprocess

import qlntest
import qlnd_helpers as h
import smbd_peer

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BIN = qlntest.BUILD_DIR.resolve() / "bin"


def block_after(heading):
    """The first indented block after a README heading, unindented."""
    text = README.read_text()
    rest = text[text.index(heading):]
    match = re.search(r"\n\n((?:    [^\n]*\n)+)", rest)
    return "".join(line[4:] + "\n" for line in match.group(1).splitlines())


def commands(block):
    """Shell commands of a block: continuation lines joined."""
    return block.replace("\\\n", " ").splitlines()


def test_the_minimal_profile_and_the_client_commands():
    smbd_peer.private_etc([("alice", 47901)])
    work = qlntest.workdir("qln-readme-")
    os.chmod(work, 0o755)
    moves = {"/var/lib/quorle": str(work / "quorle"), "/var/log/quorle": str(work / "log"),
             "/srv/public": str(work / "public")}

    def moved(text):
        for old, new in moves.items():
            text = text.replace(old, new)
        return text

    profile_dir = pathlib.Path(moves["/var/lib/quorle"]) / "qlnprofile"
    setup = [c for c in commands(moved(block_after("Then, as root:"))) if c and not c.startswith("#")]
    setup = [c.replace("pwdupdate ", f"{BIN}/pwdupdate ") for c in setup]
    profile = moved(block_after("### A minimal profile"))
    for command in setup:
        if "pwdupdate" in command:
            (profile_dir / "current.prf").write_text(profile)
            os.chmod(profile_dir / "current.prf", 0o600)
        r = subprocess.run(["bash", "-c", command], input="Alice-1\n", capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, (command, r)
    os.chmod(moves["/srv/public"], 0o777)

    start = commands(moved(block_after("### qlnd and qlnlockd")))
    lockd = qlntest.start([BIN / "qlnlockd", *start[0].split("#")[0].split()[1:-1]], work / "qlnlockd.out")
    qlntest.wait_port(4711, udp=True, program=lockd)
    env = dict(os.environ, QUORLE_DIR=moves["/var/lib/quorle"])
    argv = start[1].split()[1:]
    # qlnd leaves daemons behind that keep its output open: a file, not a pipe.
    with open(work / "qlnd.out", "w+") as out:
        r = subprocess.run([str(BIN / argv[0]), *argv[1:]], env=env, stdout=out, stderr=out, timeout=30)
        out.seek(0)
        assert r.returncode == 0, (r.returncode, out.read())
    h.wait_for(lambda: (profile_dir / "qlnd.pid").exists(), 15, "qlnd.pid")
    qlntest.wait_port(139)

    clients = commands(block_after("### Clients"))
    for command, expected in zip(clients, [r"public\s+Disk\s+Files for everyone", r"\.\s+D\s+0",
                                           r"(?m)^public\s*$", r"netname: public"]):
        command = command.replace("SERVER", "127.0.0.1").replace("ADDRESS", "127.0.0.1")
        command = command.replace("-U alice", "-U alice%Alice-1")
        if command.startswith("smbclient //"):
            command += " -c ls"
        r = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=60)
        assert re.search(expected, r.stdout), (command, r.stdout, r.stderr)
    assert "Failed to read browse list" not in (work / "log" / "error.log").read_text()
    # An engine of an earlier client may not have ended yet: one se file or more.
    kinds = sorted({p.name[:2] for p in (work / "log").glob("*[0-9].log")})
    assert kinds == ["cm", "se", "sm"], kinds

    stop = re.search(r"`(kill -TERM [^`]*)`", README.read_text()).group(1)
    cm = h.parent(int((profile_dir / "qlnd.pid").read_text()))
    r = subprocess.run(["bash", "-c", moved(stop)], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, r
    h.wait_for(lambda: not h.alive(cm), 20, "qlnd to end")


if __name__ == "__main__":
    qlntest.main([test_the_minimal_profile_and_the_client_commands])
