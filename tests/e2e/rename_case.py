"""Renames that change only the case of a name, for files and directories:
through smbclient (SMB RENAME) the name on disk becomes the new name as
written, a rename onto another file whose name differs only in case is
refused, and a rename onto itself changes nothing; through qlnmount, whose
rpcgen-built NFSv2 client renames on qlnd, the same change of case reaches
the disk and the gateway's listing, and the handles the client held stay
good."""
import os

import qlntest
import qlnd_helpers as h
from disk_shares import listing as smb_listing, share, smbclient
from qlnmount_smb import BASE, PASSWORD, enciphered, listing as nfs_listing
from qlnmount_tree import ALICE_UID, CLIENT, PORT, Gateway, ROOT, client, fields, private_etc

NAMES = "[smbserver/server/authentication/names={(*:0::0:)}]\n"
ALICE = f"qlnalice%{PASSWORD}"


def own(path, text=None):
    """A file (or, without text, a directory) of alice's."""
    if text is None:
        path.mkdir()
    else:
        path.write_text(text)
    os.chown(path, ALICE_UID, ALICE_UID)


def disk(root):
    return set(os.listdir(root))


def start_qlnd(extra):
    server = h.Server(profile_extra=NAMES + extra)
    h.write_accounts(server, [("qlnalice", PASSWORD)])
    assert server.start() == 0, server.output()
    server.wait_ready()
    return server


def share_root(prefix):
    root = qlntest.workdir(prefix)
    os.chmod(root, 0o777)
    return root


def test_smbclient_renames_change_the_case_on_disk():
    # "exact" keeps new names as written and looks names up as written
    # first; "folder" lowers a new name written all in capitals that is its
    # own 8.3 form (but not a change of case only), and keeps any other.
    exact, folder = share_root("qln-rcase-exact-"), share_root("qln-rcase-folder-")
    for root in (exact, folder):
        own(root / "r2.txt", "two")
        own(root / "dd")
        own(root / "dd" / "inner.txt", "in")
    own(exact / "a", "lower")
    own(exact / "A", "upper")
    own(exact / "keep.txt", "keep")
    own(exact / "other.txt", "other")
    server = start_qlnd(share("exact", exact, files__lower16="(0)", files__diropt="(3)", writable="(1)",
                              privileges="(*:*:1:*:*:rw)") +
                        share("folder", folder, writable="(1)", privileges="(*:*:1:*:*:rw)"))

    out = smbclient("exact", ALICE, "rename r2.txt R2.TXT; rename dd DD; ls")
    assert "NT_STATUS_" not in out, out
    names = smb_listing(out)
    assert "R2.TXT" in names and "DD" in names and "r2.txt" not in names and "dd" not in names, out
    assert disk(exact) == {"R2.TXT", "DD", "a", "A", "keep.txt", "other.txt"}, disk(exact)
    assert (exact / "R2.TXT").read_text() == "two" and (exact / "DD" / "inner.txt").read_text() == "in"

    # Onto another existing file, whatever its case, and onto itself.
    for command, refused in (("rename keep.txt other.txt", True), ("rename keep.txt OTHER.TXT", True),
                             ("rename a A", True), ("rename A a", True), ("rename R2.TXT R2.TXT", False),
                             ("rename DD DD", False)):
        out = smbclient("exact", ALICE, command)
        assert ("NT_STATUS_OBJECT_NAME_COLLISION" in out) == refused and ("NT_STATUS_" in out) == refused, \
            (command, out)
    assert disk(exact) == {"R2.TXT", "DD", "a", "A", "keep.txt", "other.txt"}, disk(exact)
    assert [(exact / n).read_text() for n in ("a", "A", "keep.txt", "other.txt", "R2.TXT")] == \
        ["lower", "upper", "keep", "other", "two"]

    # A change of case only is kept as written, also where the share lowers
    # new names written in capitals (as a share with little more than its
    # path does); the lowering still shapes every other new name.
    out = smbclient("folder", ALICE, "rename r2.txt R2.TXT; rename dd DD; ls")
    assert "NT_STATUS_" not in out, out
    names = smb_listing(out)
    assert "R2.TXT" in names and "DD" in names and "r2.txt" not in names and "dd" not in names, out
    assert disk(folder) == {"R2.TXT", "DD"}, disk(folder)
    out = smbclient("folder", ALICE, "rename R2.TXT R2.Txt; rename DD NEW")
    assert "NT_STATUS_" not in out, out
    assert disk(folder) == {"R2.Txt", "new"}, disk(folder)
    assert server.stop() == []


def test_gateway_renames_change_the_case():
    pub = share_root("qln-rcase-pub-")
    own(pub / "g2.txt", "gw")
    own(pub / "gd")
    own(pub / "gd" / "inner.txt", "in")
    server = start_qlnd(share("pub", pub, files__lower16="(0)", writable="(1)", privileges="(*:*:1:*:*:rw)"))
    keys = {"ipaddress": "127.0.0.1", "nbtname": "SERVER", "password": enciphered("qlnalice", PASSWORD),
            "sharenames": "*", "smbtimeout": "5", "sharesttl": "0", "pub/contentsttl": "0", "pub/attribttl": "0",
            # Lookups without regard to case: the new name finds the old.
            "pub/matchlong": "1", "pub/matchcase": "1"}
    gw = Gateway(extra="".join(f"[{BASE}qlnalice/quorle/{k}={{({v})}}]\n" for k, v in keys.items()))
    assert gw.status == 0, gw.output()
    gw.ready()

    def call(*args):
        out = qlntest.run([CLIENT, "127.0.0.1", PORT, "-u", ALICE_UID, *args], timeout=120)
        assert out.returncode == 0, out.stderr
        return fields(out.stdout.strip())

    assert fields(client("getattr", ROOT))["status"] == "0", gw.output()
    alice = fields(client("lookup", ROOT, "qlnalice", uid=ALICE_UID))
    assert alice["status"] == "0", (alice, gw.output())
    quorle = fields(client("lookup", alice["handle"], "quorle", uid=ALICE_UID))
    assert quorle["status"] == "0", (quorle, gw.output())
    assert "pub" in nfs_listing(quorle["handle"], gw=gw), gw.output() + server.error_log()
    pub_node = call("lookup", quorle["handle"], "pub")
    assert pub_node["status"] == "0", (pub_node, gw.output() + server.error_log())
    top = pub_node["handle"]
    assert {"g2.txt", "gd"} <= set(nfs_listing(top, gw=gw)), gw.output()

    held = {name: call("lookup", top, name)["handle"] for name in ("g2.txt", "gd")}
    inner = call("lookup", held["gd"], "inner.txt")["handle"]
    for old, new in (("g2.txt", "G2.TXT"), ("gd", "GD")):
        got = call("rename", top, old, top, new)
        assert got["status"] == "0", (old, got, gw.output() + server.error_log())
    assert disk(pub) == {"G2.TXT", "GD"}, disk(pub)
    assert (pub / "GD" / "inner.txt").read_text() == "in"
    # The gateway lists and finds the new names, not the old ones.
    assert set(nfs_listing(top, gw=gw)) == {"G2.TXT", "GD"}, gw.output()
    # Under the new names are the nodes that were: the handles a client
    # holds stay good, below the directory too.
    for old, new in (("g2.txt", "G2.TXT"), ("gd", "GD")):
        node = call("lookup", top, new)
        assert node["status"] == "0" and node["handle"] == held[old], (node, held, gw.output())
        assert call("getattr", held[old])["status"] == "0", gw.output()
    read = call("read", inner, 0, 100)
    assert read["status"] == "0" and read["count"] == "2", (read, gw.output())
    assert call("lookup", held["gd"], "inner.txt")["handle"] == inner, gw.output()
    # Onto itself as named: nothing changes.
    assert call("rename", top, "G2.TXT", top, "G2.TXT")["status"] == "0", gw.output()
    assert disk(pub) == {"G2.TXT", "GD"}, disk(pub)
    assert server.stop() == []


if __name__ == "__main__":
    private_etc()
    qlntest.main([test_smbclient_renames_change_the_case_on_disk, test_gateway_renames_change_the_case])
