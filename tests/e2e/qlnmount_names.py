"""qlnmount's file names in the encoding its profile names, with smbd and
with qlnd as the SMB server: in UTF-8, names beyond ISO 8859-1 are listed,
looked up, read and written byte for byte; after a reload to ISO 8859-1 the
names that encoding cannot write are left out with a log line, never listed
or found under another name."""
import os
import subprocess
import sys
import time

import qlntest
import smbd_peer
from qlnmount_smb import BASE, PASSWORD, alice_docs, enciphered, machine_profile
from qlnmount_tree import ALICE_UID, BOB_UID, CLIENT, PORT, ROOT, Gateway, fields, write_profile

UTF8 = "[nfsserver/server/encoding/default={(UTF-8)}]\n"
# On the server's disk, each with the contents it must read back. In
# ISO 8859-1 the last three would be "x.txt" twice and " x.txt", the second
# " .txt"; the emoji is one four-byte sequence in UTF-8.
FILES = {"café ü.txt": b"accents", "日本 ✓.txt": b"beyond latin-1", "日本x.txt": b"first x",
         "✓x.txt": b"second x", "😀 x.txt": b"beyond 16 bits"}
NEW = "新しい ñ.txt"


def nfs(*args):
    """One call of the suite's NFS client as qlnalice; its output in bytes, as
    the names came."""
    argv = [a if isinstance(a, bytes) else str(a) for a in (CLIENT, "127.0.0.1", PORT, "-u", ALICE_UID, *args)]
    out = subprocess.run(argv, capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout


def result(*args):
    return fields(nfs(*args).splitlines()[0].decode("latin-1"))


def names(handle):
    """Every name of a directory, page by page, as the client received it."""
    got, cookie = [], 0
    for _ in range(100):
        lines = nfs("readdir", handle, 4096, cookie).splitlines()
        head = fields(lines[0].decode("latin-1"))
        assert head["status"] == "0", head
        # "entry NAME FILEID COOKIE": the name may hold blanks, the numbers do not.
        rows = [line[len(b"entry "):].rsplit(b" ", 2) for line in lines[1:] if line.startswith(b"entry ")]
        got += [row[0] for row in rows]
        if head["eof"] == "1":
            return sorted(n for n in got if n not in (b".", b".."))
        assert rows, f"no progress at cookie {cookie}"
        cookie = int(rows[-1][2])
    raise AssertionError("no end of directory")


def share(machine, gw):
    assert result("getattr", ROOT)["status"] == "0", gw.output()
    alice = result("lookup", ROOT, "qlnalice")
    found = result("lookup", alice["handle"], machine)
    assert found["status"] == "0", (found, gw.output())
    docs = result("lookup", found["handle"], "docs")
    assert docs["status"] == "0", (docs, gw.output())
    return docs["handle"]


def read_back(handle, name, work):
    node = result("lookup", handle, name)
    assert node["status"] == "0", (name, node)
    out = work / "back"
    out.unlink(missing_ok=True)
    assert result("readfile", node["handle"], out)["status"] == "0", name
    return out.read_bytes()


def exercise(gw, docs, machine, profile_text):
    """The same walk over either server: UTF-8 first, then ISO 8859-1."""
    work = qlntest.workdir("qln-names-")
    for name, data in FILES.items():
        (docs / name).write_bytes(data)
        os.chown(docs / name, ALICE_UID, ALICE_UID)
    top = share(machine, gw)
    assert names(top) == sorted(n.encode() for n in FILES), gw.output()
    for name, data in FILES.items():
        assert read_back(top, name.encode(), work) == data, name
    # The Latin-1 bytes of a listed name are no UTF-8 name: nothing found.
    assert result("lookup", top, "café ü.txt".encode("latin-1"))["status"] == "2"

    made = result("create", top, NEW.encode(), "644", "0")
    assert made["status"] == "0", (made, gw.output())
    patch = work / "patch"
    patch.write_bytes(os.urandom(20_000))
    assert result("write", made["handle"], 0, patch)["status"] == "0", gw.output()
    assert (docs / NEW).read_bytes() == patch.read_bytes()
    # Bytes that are no UTF-8 make nothing rather than something else.
    for how in (("create", top, b"bad\xff.txt", "644", "0"), ("mkdir", top, b"bad\xc0\xaf", "755")):
        assert result(*how)["status"] == "13", how
    assert sorted(os.listdir(docs)) == sorted([*FILES, NEW]), os.listdir(docs)
    assert NEW.encode() in names(top)

    # Reloaded with the built-in ISO 8859-1: only the name it can write
    # stays, in its bytes; the two "x.txt" stay out together.
    write_profile(gw.profile, ("qlnalice", "qlnbob"), profile_text, stamp=int(time.time()) + 5)
    top = share(machine, gw)
    latin = "café ü.txt".encode("latin-1")
    assert names(top) == [latin], gw.output()
    assert read_back(top, latin, work) == FILES["café ü.txt"]
    for gone in (b"x.txt", b" .txt", b".txt", b" x.txt", "日本x.txt".encode(), "✓x.txt".encode(), "😀 x.txt".encode()):
        assert result("lookup", top, gone)["status"] == "2", gone
    logged = f"Entries of the directory /qlnalice/{machine}/docs are left out"
    assert logged in gw.errors(), gw.output()


def test_smbd():
    work, docs = alice_docs("qln-names-smbd-")
    peer = smbd_peer.Smbd("qlnalice", PASSWORD, {"docs": docs}).start()
    qlntest.on_cleanup(peer.stop)
    gw = Gateway(extra=UTF8 + machine_profile())
    assert gw.status == 0, gw.output()
    gw.ready()
    exercise(gw, docs, "srv", machine_profile())


def test_server_without_unicode():
    """smbd without Unicode takes names in its 8-bit code page (CP850 on
    both sides): what that cannot write makes nothing, never a shorter name."""
    work, docs = alice_docs("qln-names-oem-")
    peer = smbd_peer.Smbd("qlnalice", PASSWORD, {"docs": docs}, extra="  unicode = no\n").start()
    qlntest.on_cleanup(peer.stop)
    gw = Gateway(extra=UTF8 + machine_profile())
    assert gw.status == 0, gw.output()
    gw.ready()
    top = share("srv", gw)
    made = result("create", top, "café.txt".encode(), "644", "0")
    assert made["status"] == "0", (made, gw.output())
    for how in (("create", top, "日x.txt".encode(), "644", "0"), ("mkdir", top, "✓".encode(), "755"),
                ("rename", top, "café.txt".encode(), top, "日.txt".encode())):
        assert result(*how)["status"] != "0", how
    assert os.listdir(docs) == ["café.txt"], os.listdir(docs)
    assert "The name cannot be written in the server's encoding" in gw.errors(), gw.output()


def test_qlnd():
    import lockd_helpers
    import qlnd_helpers as h
    work, docs = alice_docs("qln-names-qlnd-")
    key = "smbserver/server/shares/unix/disk/docs"
    extra = ("[smbserver/server/authentication/names={(*:0::0:)}]\n"
             "[smbserver/server/encoding/filesystem={(UTF-8)}]\n"
             f"[{key}/path={{({docs})}}]\n[{key}/type={{(0)}}]\n[{key}/writable={{(1)}}]\n"
             f"[{key}/privileges={{(*:*:1:*:*:rw)}}]\n")
    lockd, port = lockd_helpers.start(work, 0)
    qlnd = h.Server(profile_extra=extra)
    h.write_accounts(qlnd, [("qlnalice", PASSWORD)])
    assert qlnd.start(env=lockd_helpers.environment(lockd, port)) == 0, qlnd.output()
    qlnd.wait_ready()
    keys = {"ipaddress": "127.0.0.1", "nbtname": "SERVER", "password": enciphered("qlnalice", PASSWORD),
            "sharenames": "*", "smbtimeout": "5", "sharesttl": "0", "docs/contentsttl": "0"}
    text = "".join(f"[{BASE}qlnalice/quorle/{k}={{({v})}}]\n" for k, v in keys.items())
    gw = Gateway(extra=UTF8 + text)
    assert gw.status == 0, gw.output()
    gw.ready()
    exercise(gw, docs, "quorle", text)


if __name__ == "__main__":
    smbd_peer.private_etc((("qlnalice", ALICE_UID), ("qlnbob", BOB_UID)))
    tests = [test_smbd, test_server_without_unicode, test_qlnd]
    qlntest.main([t for t in tests if len(sys.argv) < 2 or t.__name__ in sys.argv[1:]])
