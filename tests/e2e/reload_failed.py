"""A profile edit with a syntax error never brings back an older profile:
after the administrator narrows a share's privileges and adds a share, a
broken line elsewhere leaves every session engine forked afterwards serving
the narrowed privileges and the added share (impacket clients, one engine
per connection), each failure is reported once, and the mended profile is
served as edited. A setting turned on and off again is off for the next
connection, whichever engine answers it."""
import io
import os
import struct

from impacket.smbconnection import SMB_DIALECT, SMBConnection, SessionError

import qlntest
import qlnd_helpers as h

ALICE, = qlntest.free_ids(47731)
ERRNOACCESS = (1, 5)
ERRINVNETNAME = (2, 6)
# What the Unix extensions announce, which standard clients misread.
UNIX_BIT = 0x80000000
DISK = "smbserver/server/shares/unix/disk"


def share(name, path, rights):
    return (f"[{DISK}/{name}/path={{({path})}}]\n[{DISK}/{name}/type={{(0)}}]\n"
            f"[{DISK}/{name}/privileges={{(*:*:1:*:*:{rights})}}]\n")


def connect():
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    c.login("qlnalice", "alicepw")
    return c


def put(c, share_name, name):
    """None when the write succeeded, else the error class and code."""
    try:
        c.putFile(share_name, name, io.BytesIO(b"written").read)
    except SessionError as err:
        packet = err.getErrorPacket()
        return packet["ErrorClass"], packet["ErrorCode"]
    return None


def tree(c, share_name):
    try:
        c.connectTree(share_name)
    except SessionError as err:
        packet = err.getErrorPacket()
        return packet["ErrorClass"], packet["ErrorCode"]
    return None


def engine_of(c):
    return h.owner_of_connection(139, c.getSMBServer().get_socket().getsockname()[1])


def rewrite(server, text):
    """Replaces the profile in place, as an editor that keeps the file does."""
    path = server.profile / "current.prf"
    before = os.stat(path).st_mtime_ns
    with open(path, "r+") as f:
        f.seek(0)
        f.write(text)
        f.truncate()
    # The stamp must move even on a coarse clock.
    if os.stat(path).st_mtime_ns == before:
        os.utime(path, ns=(before + 1000, before + 1000))


def reload_failures(server):
    return server.error_log().count("server/config/reloadfail")


def start_with_docs(*others):
    """qlnd serving "docs" read-write to qlnalice; its base profile text and
    world-writable directories for "docs" and each name of `others`."""
    qlntest.add_user("qlnalice", ALICE)
    docs = qlntest.workdir("qln-docs-")
    dirs = [qlntest.workdir(f"qln-{n}-") for n in others]
    for d in (docs, *dirs):
        os.chmod(d, 0o777)
    server = h.Server(profile_extra="[smbserver/server/authentication/names={(*:0::0:)}]\n" + share("docs", docs, "rw"))
    h.write_accounts(server, [("qlnalice", "alicepw")])
    base = (server.profile / "current.prf").read_text()
    assert server.start() == 0, server.output()
    server.wait_ready()
    return server, base, [docs, *dirs]


def test_broken_edit_keeps_the_newest_good_profile():
    server, base, (docs, added, third) = start_with_docs("added", "third")

    c0 = connect()
    assert put(c0, "docs", "before.txt") is None
    port = c0.getSMBServer().get_socket().getsockname()[1]
    c0.close()
    h.wait_for(lambda: h.owner_of_connection(139, port) is None, 10, "the first connection's end")

    edited = base.replace("(*:*:1:*:*:rw)", "(*:*:1:*:*:r)") + share("added", added, "rw")
    rewrite(server, edited)
    c1 = connect()
    # The engine that accepted it read the edit as the connection came, and
    # forked the connection's own engine with it.
    assert put(c1, "docs", "narrowed.txt") == ERRNOACCESS
    assert tree(c1, "added") is None
    assert reload_failures(server) == 0

    broken_line = f"[{DISK}/third/path={{({third})}}]\n[{DISK}/third/type={{(0)"
    rewrite(server, edited + broken_line + "\n")
    held = [c1]
    engines = {engine_of(c1)}
    for n in range(3):
        c = connect()
        engine = engine_of(c)
        assert engine not in engines, "each connection has an engine of its own"
        engines.add(engine)
        assert put(c, "docs", f"broken{n}.txt") == ERRNOACCESS, f"connection {n + 2}: the narrowing came undone"
        assert tree(c, "added") is None, f"connection {n + 2}: the added share is gone"
        assert tree(c, "third") == ERRINVNETNAME
        held.append(c)
    assert not any((docs / f"broken{n}.txt").exists() for n in range(3))
    # Reported by the first process that met the broken file, and not again
    # by the engines forked from it.
    assert reload_failures(server) == 1, server.error_log()

    rewrite(server, edited + broken_line + "}]\n")
    c = connect()
    assert tree(c, "third") is None
    assert put(c, "docs", "mended.txt") == ERRNOACCESS
    assert put(c, "added", "mended.txt") is None
    # An engine that met the broken file takes up the mended one too.
    assert tree(held[1], "third") is None
    c.close()
    for c in held:
        c.close()
    assert reload_failures(server) == 1
    assert server.stop() == []


def test_value_missing_its_parenthesis_fails_the_reload():
    """The ")" lost from a value no longer swallows the next entry: the
    reload is refused and the last good profile stays; a value that spans
    lines without starting an entry still loads."""
    server, base, (_, added) = start_with_docs("added")

    narrowed = base.replace("(*:*:1:*:*:rw)", "(*:*:1:*:*:r)")
    # A share's comment: a key whose value changes nothing the test reads.
    rewrite(server, narrowed + f"[{DISK}/docs/comment={{(Team papers}}]\n" + share("added", added, "rw"))
    c = connect()
    assert put(c, "docs", "typo.txt") is None, "the narrowing before the typo came in"
    assert tree(c, "added") == ERRINVNETNAME
    c.close()
    failures = reload_failures(server)
    assert failures >= 1, server.error_log()
    assert 'found "[" at character 1 in line 11 whilst looking for ")"' in server.error_log(), server.error_log()

    comment = f"[{DISK}/added/comment=" + "{(Added share\n[see the README]\n  for = its { use)}]\n"
    rewrite(server, narrowed + f"[{DISK}/docs/comment={{(Team papers)}}]\n" + share("added", added, "rw") + comment)
    c = connect()
    assert put(c, "docs", "mended.txt") == ERRNOACCESS
    assert put(c, "added", "mended.txt") is None, server.error_log()
    c.close()
    assert reload_failures(server) == failures, server.error_log()
    assert server.stop() == []


def negotiated_capabilities():
    """The capabilities of an NT LM 0.12 negotiate's reply on a new
    connection, and the engine that answered it."""
    sock, answer = h.call(139)
    assert answer == b"\x82\0\0\0", answer.hex()
    header = struct.pack("<4sBIBHH8sHHHHH", b"\xffSMB", 0x72, 0, 0x08, 0x0001, 0, b"", 0, 0xFFFF, 0x77, 0, 1)
    dialects = b"\x02NT LM 0.12\0"
    sock.sendall(h.packet(0, header + b"\0" + struct.pack("<H", len(dialects)) + dialects))
    head = h.recv_exactly(sock, 4)
    reply = h.recv_exactly(sock, ((head[1] & 1) << 16) | (head[2] << 8) | head[3])
    port = sock.getsockname()[1]
    engine = h.owner_of_connection(139, port)
    sock.close()
    # Ended in the engine before the next connection comes, which would
    # otherwise find that engine full.
    h.wait_for(lambda: h.owner_of_connection(139, port) is None, 10, "the connection's end")
    assert reply[32] == 17, reply.hex()
    # The words: dialect, security mode, two counts, three 32-bit sizes.
    return struct.unpack_from("<I", reply, 33 + 19)[0], engine


def test_a_setting_undone_is_undone_for_the_next_connection():
    """The Unix extensions turned on and off again under a running server:
    the engine that waits for connections answers each negotiate from the
    profile as it stands, and a client is served again after the undo."""
    server, base, _ = start_with_docs()
    _, idle = negotiated_capabilities()
    rewrite(server, base + "[smbserver/server/cifsextunix/supported={(1)}]\n")
    capabilities, engine = negotiated_capabilities()
    assert engine == idle, "the engine forked at start answered"
    assert capabilities & UNIX_BIT, hex(capabilities)
    rewrite(server, base)
    capabilities, engine = negotiated_capabilities()
    assert engine == idle
    assert not capabilities & UNIX_BIT, hex(capabilities)
    c = connect()
    assert put(c, "docs", "undone.txt") is None
    c.close()
    assert reload_failures(server) == 0
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_broken_edit_keeps_the_newest_good_profile, test_value_missing_its_parenthesis_fails_the_reload,
                  test_a_setting_undone_is_undone_for_the_next_connection])
