"""Floods of audited failures cannot fill the log disk: a logged-on client
whose tree connects to a share named by 400 characters (by 20,000 on two
of its four connections) fail over and over, and then a spray of distinct
short share names, add under 200 KB a minute to the diagnostic directory
(a long name is cut in every line, with its length), while every
failure is still on record: the first lines of each second with the client
that sent them, then one count line naming that client, and the written
lines and counts add up to the failures sent. The logons of the flooding
connections are on record with account and address. The same floods run
against Samba's smbd first, on the same port, for comparison (smbd takes
turns with qlnd, which listens on every address)."""
import re
import threading
import time

from impacket.smbconnection import SMB_DIALECT, SMBConnection, SessionError

import qlntest
import qlnd_helpers as h
import smbd_peer
from disk_shares import NAMES

USER, PASSWORD = "qlnflood", "floodpw"
CONNECTIONS = 4
SECONDS = 20
# 200 KB a minute for the flood's seconds, and room for the lines that do
# not grow with it (each engine's start, the logons of the connections).
BOUND = 200 * 1024 * SECONDS / 60
FIXED = 16 * 1024
FILTER = "[smbserver/server/diagnostics/filter={(*/*/failure)(share/connect/*)(session/authentication/success)}]\n"
LONG = "L" * 400
HUGE = "L" * 20000

FAILURE = r"\tshare/connect/failure\t{}\t([^\t\n]*)\t([^\t\n]*)(?:\trepeated (\d+) more times? within a second)?\n"


def flood(name, shares, seconds, client):
    """CONNECTIONS logged-on connections calling themselves `client` ask
    for the share shares(n) over and over for `seconds`; returns how many
    were refused."""
    refused = [0] * CONNECTIONS
    errors = []

    def run(slot):
        try:
            c = SMBConnection(remoteName=name, remoteHost="127.0.0.1", myName=client, sess_port=139,
                              preferredDialect=SMB_DIALECT, timeout=60)
            c.login(USER, PASSWORD)
            deadline = time.monotonic() + seconds
            n = slot
            while time.monotonic() < deadline:
                try:
                    c.connectTree(shares(n))
                except SessionError:
                    refused[slot] += 1
                else:
                    errors.append(f"{shares(n)[:20]}... was connected")
                    return
                n += CONNECTIONS
            c.close()
        except Exception as err:  # noqa: BLE001 - every failure is reported
            errors.append(repr(err))

    threads = [threading.Thread(target=run, args=(slot,)) for slot in range(CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 120)
    assert not errors, errors[:5]
    return sum(refused)


def both_floods(name):
    long_refused = flood(name, lambda n: HUGE if n % 2 else LONG, SECONDS, "LONGFLOOD")
    spray_refused = flood(name, lambda n: f"s{n}", SECONDS, "SPRAY")
    return long_refused, spray_refused


def directory_size(path):
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file())


def on_record(text, client):
    """The written lines and the sum of the counts of one client's refused
    tree connects, and their share fields."""
    written, counted, shares = 0, 0, []
    for share, _error, count in re.findall(FAILURE.format(client), text):
        if count:
            counted += int(count)
        else:
            written += 1
        shares.append(share)
    return written, counted, shares


def test_long_and_varied_share_failures_add_little():
    smbd_peer.private_etc([(USER, 47821)])
    work = qlntest.workdir("qln-auditflood-")
    (work / "files").mkdir()

    smbd = smbd_peer.Smbd(USER, PASSWORD, {"files": str(work / "files")}, address="127.0.0.1").start()
    try:
        before = directory_size(smbd.log_dir)
        theirs = both_floods("SERVER")
        smbd_grown = directory_size(smbd.log_dir) - before
    finally:
        smbd.stop()

    server = h.Server(profile_extra=NAMES + FILTER)
    h.write_accounts(server, [(USER, PASSWORD)])
    assert server.start() == 0, server.output()
    server.wait_ready()
    before = directory_size(server.diag)
    ours = both_floods("SERVER")
    # Every process writes its lines and what it still counts as it ends.
    assert server.stop() == []
    grown = directory_size(server.diag) - before
    print(f"refused on smbd {theirs}, on qlnd {ours}; logs grew by {smbd_grown} bytes on smbd, {grown} on qlnd")

    text = "".join(p.read_text(errors="replace") for p in sorted(server.diag.glob("[cs][em][0-9]*.log")))
    assert grown < 2 * BOUND + FIXED, f"the logs grew by {grown} bytes in two floods of {SECONDS} s"
    for client, refused, share in (("LONGFLOOD", ours[0], None), ("SPRAY", ours[1], "*")):
        written, counted, shares = on_record(text, client)
        assert written + counted == refused, f"{client}: {written} lines and {counted} counted of {refused}"
        # A few lines a second each, and a flood that outran them.
        assert 0 < written <= 5 * (SECONDS + 5) and counted > 0, (client, written, counted)
        if share is not None:
            assert share in shares, f"{client}: no count line with {share} for the names that varied"
    # The long names are cut, in their lines and counts alike.
    shares = set(on_record(text, "LONGFLOOD")[2])
    cut = [re.fullmatch(r"\\\\127\.0\.0\.1\\L{116}\.\.\. \[(\d+) characters\]", share) for share in shares - {"*"}]
    assert all(cut) and {int(m.group(1)) for m in cut} == {12 + len(LONG), 12 + len(HUGE)}, shares
    # Each flooding connection's logon names account and address.
    logons = re.findall(rf"\tsession/authentication/success\t{USER}\tuser\t127\.0\.0\.1:\d+\n", text)
    assert len(logons) == 2 * CONNECTIONS, logons


if __name__ == "__main__":
    qlntest.main([test_long_and_varied_share_failures_add_little])
