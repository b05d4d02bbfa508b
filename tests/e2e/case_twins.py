"""Files and directories whose names differ only in case, made on the host:
smbclient's delete, write, rename, read, listing and new names each reach
the one named as written, on a share with the built-in directory option and
on one that probes names as given; a rename onto the twin is refused.
Files named like DOS devices beside their twins in case and beside a file
that bears the listed form "CON_" are each listed under a name of their
own, which reads and deletes that file. So are names with trailing dots
("y.", "y..") beside the name without them, on qlnd and on Samba's smbd
beside it."""
import os

import qlntest
import smbd_peer
from disk_shares import LINE, SMBCLIENT_NT1, listing, share, share_dir, smbclient, start

ROOT = "root%rootpw"
TWINS = ["k.txt", "K.txt", "w.txt", "W.txt", "e.txt", "E.txt"]


def fixture():
    root = share_dir()
    for name in TWINS:
        (root / name).write_text(name)
    for directory, names in (("k", ["k.txt", "K.txt"]), ("d", ["lower.txt"]), ("D", ["only.txt"])):
        (root / directory).mkdir()
        for name in names:
            (root / directory / name).write_text(f"{directory}/{name}")
    return root


def tree(root):
    """Every file below root with its text, by its path there."""
    found = {}
    for top, _, files in os.walk(root):
        for name in files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, root)] = open(path).read()
    return found


def test_each_command_works_on_the_name_as_written():
    roots = {"plain": fixture(), "exact": fixture()}
    server = start(share("plain", roots["plain"]) + share("exact", roots["exact"], files__diropt="(3)"))
    local = qlntest.workdir("qln-twins-local-")
    (local / "up.txt").write_text("uploaded")

    for name, root in roots.items():
        before = tree(root)

        def run(command, expect_refusal=None):
            out = smbclient(name, ROOT, command)
            if expect_refusal is None:
                assert "NT_STATUS_" not in out, (name, command, out)
            else:
                assert expect_refusal in out, (name, command, out)
            return out

        def changed(gone=(), made=None):
            """The tree is what it was, less gone, plus made."""
            wanted = {k: v for k, v in before.items() if k not in gone}
            wanted.update(made or {})
            assert tree(root) == wanted, (name, tree(root), wanted)
            before.clear()
            before.update(wanted)

        run("rename E.txt e.txt", "NT_STATUS_OBJECT_NAME_COLLISION")
        changed()
        run("del K.txt")
        changed(gone=["K.txt"])
        run(f"put {local / 'up.txt'} W.txt")
        changed(made={"W.txt": "uploaded"})
        run("rename E.txt E2.txt")
        changed(gone=["E.txt"], made={"E2.txt": "E.txt"})
        run("del k\\K.txt")
        changed(gone=["k/K.txt"])

        run(f"get D\\only.txt {local / 'got.txt'}")
        assert (local / "got.txt").read_text() == "D/only.txt", name
        names = listing(run("ls D\\*"))
        assert "only.txt" in names and "lower.txt" not in names, (name, names)
        run(f"put {local / 'up.txt'} D\\new.txt")
        changed(made={"D/new.txt": "uploaded"})
        run("rename D\\only.txt D\\only2.txt")
        changed(gone=["D/only.txt"], made={"D/only2.txt": "D/only.txt"})
    assert server.stop() == []


DEVICES = ["CON", "con", "NUL", "nul", "Nul", "CON_"]


def test_device_names_and_their_twins_each_reach_their_own_file():
    roots = {}
    for name in ("plain", "upper"):
        roots[name] = share_dir()
        for host in DEVICES:
            (roots[name] / host).write_text(f"bytes of {host}")
    # The upper-case probe would find "CON_" for "con_".
    server = start(share("plain", roots["plain"]) + share("upper", roots["upper"], files__diropt="(2)"))
    local = qlntest.workdir("qln-devices-local-")

    for name, root in roots.items():
        out = smbclient(name, ROOT, "ls")
        shown = [m.group(1) for m in map(LINE.match, out.splitlines()) if m and m.group(1) not in (".", "..")]
        assert len(shown) == len(set(shown)) == len(DEVICES), (name, shown)

        gets = "; ".join(f"get {listed} {local / str(i)}" for i, listed in enumerate(shown))
        out = smbclient(name, ROOT, gets)
        assert "NT_STATUS_" not in out, (name, out)
        reached = {listed: (local / str(i)).read_text().removeprefix("bytes of ") for i, listed in enumerate(shown)}
        mangled = [listed for listed in shown if listed.startswith("CON~")]
        assert len(mangled) == 1, (name, shown)
        assert reached == {"CON_": "CON_", mangled[0]: "CON", "con_": "con", "NUL_": "NUL", "nul_": "nul",
                           "Nul_": "Nul"}, (name, reached)

        # "CON_" first: the mangled name still reaches CON once it is gone.
        left = set(DEVICES)
        for listed in sorted(shown, key=lambda n: n != "CON_"):
            out = smbclient(name, ROOT, f"del {listed}")
            assert "NT_STATUS_" not in out, (name, listed, out)
            left.discard(reached[listed])
            assert set(os.listdir(root)) == left, (name, listed, os.listdir(root))
    assert server.stop() == []


# Host name -> its text; "lone." has no twin.
TRAILING = {"y": "plain", "y.": "one dot", "y..": "two dots", "lone.": "alone"}


def smbclient_at(address, commands):
    r = qlntest.run(["smbclient", "//SERVER/share", "-I", address, "-U", ROOT, *SMBCLIENT_NT1, "-c", commands],
                    timeout=120)
    out = r.stdout + r.stderr
    assert "NT_STATUS_" not in out, (address, commands, out)
    return out


def trailing_dots_reach_their_own_files(address, root):
    for host, text in TRAILING.items():
        (root / host).write_text(text)
    local = qlntest.workdir("qln-dots-local-")
    out = smbclient_at(address, "ls")
    shown = [m.group(1) for m in map(LINE.match, out.splitlines()) if m and m.group(1) not in (".", "..")]
    assert len(shown) == len(set(shown)) == len(TRAILING), (address, shown)
    smbclient_at(address, "; ".join(f"get {listed} {local / str(i)}" for i, listed in enumerate(shown)))
    # Listed name -> host name, by the text it read.
    hosts = {text: host for host, text in TRAILING.items()}
    reached = {listed: hosts[(local / str(i)).read_text()] for i, listed in enumerate(shown)}
    assert sorted(reached.values()) == sorted(TRAILING), (address, reached)
    assert reached.get("y") == "y", (address, reached)
    listed = {host: name for name, host in reached.items()}

    left = {host: text for host, text in TRAILING.items()}
    steps = (("rename", "y.", "renamed"), ("del", "y..", None), ("rename", "lone.", "moved"), ("del", "y", None))
    for command, host, new in steps:
        smbclient_at(address, f"{command} {listed[host]}" + (f" {new}" if new else ""))
        text = left.pop(host)
        if new:
            left[new] = text
        found = {name: (root / name).read_text() for name in os.listdir(root)}
        assert found == left, (address, command, host, found, left)


def test_trailing_dots_each_reach_their_own_file():
    peer_root, root = share_dir(), share_dir()
    peer = smbd_peer.Smbd("root", "rootpw", {"share": peer_root}).start()
    trailing_dots_reach_their_own_files(peer.address, peer_root)
    peer.stop()
    server = start(share("share", root))
    trailing_dots_reach_their_own_files("127.0.0.1", root)
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_each_command_works_on_the_name_as_written,
                  test_device_names_and_their_twins_each_reach_their_own_file,
                  test_trailing_dots_each_reach_their_own_file])
