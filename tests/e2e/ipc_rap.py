"""LAN Manager remote administration on \\PIPE\\LANMAN as clients meet it:
smbclient lists the shares through RAP with MS-RPC off, `net rap` agrees,
impacket sends the raw calls (time of day, server, workstation, share and
user information, logon and logoff), a pre-logon script holds the logon
until it ends, refused workstations and users get their statuses and log
events, bad requests get their answers while the engine goes on, and
tshark's LANMAN dissector finds nothing malformed."""
import os
import re
import struct
import time

import lockd_helpers
import qlntest
import rap_client

USER, PASSWORD, UID = "qlnalice", "pw", qlntest.free_id(47611)
OTHER, OTHER_PASSWORD, OTHER_UID = "qlnbob", "pw2", qlntest.free_id(UID + 1)
NT1 = ["--option=client min protocol=NT1", "--option=client max protocol=NT1",
       "--option=client ipc min protocol=NT1", "--option=client ipc max protocol=NT1",
       "--option=client ntlmv2 auth=no"]
LOGON_DESC = b"WB21BWDWWDDDDDDDzzzD"


def private_accounts():
    for name, uid, comment in ((USER, UID, "Alice Example"), (OTHER, OTHER_UID, "Bob Example")):
        qlntest.add_user(name, uid, comment=comment)


class Setup:
    """qlnlockd and qlnd with MS-RPC off, a disk share, a printer, a logon
    domain WG served as SERVER, and a pre-logon script that sleeps and leaves
    a marker."""

    def __init__(self, script_seconds=2):
        private_accounts()
        self.work = qlntest.workdir("qln-rap-")
        os.chmod(self.work, 0o755)
        root = self.work / "share"
        root.mkdir()
        scripts = self.work / "scripts"
        scripts.mkdir(mode=0o755)
        self.marker = self.work / "marker"
        self.script = scripts / "pre.sh"
        self.script.write_text(f"#!/bin/sh\nsleep {script_seconds}\necho \"$1\" >> {self.marker}\n")
        os.chmod(self.script, 0o700)
        lines = ["[smbserver/server/authentication/names={(*:0::0:)}]",
                 "[smbserver/server/msrpc/enable={(0)}]",
                 "[smbserver/netbios/ip/naming/names={(SERVER:WG:*:1::Test server)}]",
                 "[smbserver/server/netlogon/machineaccess={(BADWS$:0)(*:1)}]",
                 f"[smbserver/server/netlogon/prescript={{({self.script})}}]",
                 "[smbserver/server/netlogon/scripttimeout={(20)}]",
                 "[smbserver/server/netlogon/netlogonscript={(%%USERNAME%%.bat)}]",
                 "[smbserver/server/diagnostics/filter={(*/*/failure)(session/netlogon/*)(session/netlogon/*/*)}]",
                 "[smbserver/server/printers={(lp1)}]",
                 "[smbserver/server/shares/unix/printer/lp1/active={(1)}]",
                 "[smbserver/server/shares/unix/printer/lp1/browsable={(1)}]",
                 "[smbserver/server/shares/unix/printer/lp1/comment={(Laser printer)}]"]
        key = "smbserver/server/shares/unix/disk/test"
        lines += [f"[{key}/path={{({root})}}]", f"[{key}/type={{(0)}}]", f"[{key}/active={{(1)}}]",
                  f"[{key}/browsable={{(1)}}]", f"[{key}/comment={{(The test share)}}]",
                  f"[{key}/privileges={{(*:*:1:*:*:rw)(*:*:0:nobody:*:r)}}]"]
        self.lockd, self.server = lockd_helpers.start_with_qlnd(self.work, "\n".join(lines) + "\n",
                                                                [(USER, PASSWORD), (OTHER, OTHER_PASSWORD)])

    def events(self, name):
        """The fields of every logged event of that name."""
        found = []
        for path in self.server.diag.glob("se*.log"):
            for line in path.read_text(errors="replace").splitlines():
                if f"\t{name}\t" in line:
                    found.append(line.split(f"\t{name}\t", 1)[1].split("\t"))
        return found

    def stop(self):
        assert self.server.stop() == [], "every server process ends"


def capture(work):
    cap = work / "rap.pcap"
    return cap, qlntest.capture("lo", cap, "tcp port 139")


def check_capture(cap, dump, at_least, replies_only=False):
    """Nothing malformed, and the LANMAN dissector saw the replies. Bad
    requests are malformed on purpose, and so is the 4-byte block of a
    function the dissector expects a reply of its own for."""
    dump.stop()
    packets = qlntest.decode(cap, ["frame.number", "lanman", "smb.flags.response", "lanman.function_code",
                                   "_ws.malformed", "_ws.expert.severity"])
    bad = [p for p in packets if qlntest.broken(p)]
    if replies_only:
        bad = [p for p in bad if reply(p) and "2" not in p["lanman.function_code"].split(",")]
    assert bad == [], bad
    seen = [p for p in packets if p["lanman"] and reply(p)]
    assert len(seen) >= at_least, packets


def reply(packet):
    return bool({"1", "True"} & set(packet["smb.flags.response"].split(",")))


def text_at(data, offset):
    end = data.index(b"\0", offset)
    return data[offset:end].decode("latin-1")


def pointed(data, field):
    return text_at(data, struct.unpack_from("<H", data, field)[0])


def logon_block(user, workstation):
    block = bytearray(54)
    block[0:len(user)] = user.encode()
    block[22:38] = b"x" * 16  # a password the server does not read
    block[38:38 + len(workstation)] = workstation.encode()
    return bytes(block)


def test_listing_clients():
    s = Setup()
    cap, dump = capture(s.work)
    for user in (["-U", f"{USER}%{PASSWORD}"], ["-N"]):
        r = qlntest.run(["smbclient", "-L", "//127.0.0.1", "-p", "139", *user, *NT1])
        out = r.stdout + r.stderr
        assert re.search(r"test\s+Disk\s+The test share", out), out[-3000:]
        assert re.search(r"lp1\s+Printer\s+Laser printer", out), out[-3000:]
        assert re.search(r"IPC\$\s+IPC\s+", out, re.I), out[-3000:]
    r = qlntest.run(["net", "rap", "share", "-S", "127.0.0.1", "-I", "127.0.0.1", "-U", f"{USER}%{PASSWORD}",
                     *NT1, "--option=client signing=auto", "--option=client ipc signing=auto"])
    out = r.stdout + r.stderr
    # net's status is the number of shares it listed.
    assert {"test", "lp1", "ipc$"} <= set(out.split()), out[-3000:]
    # The time of day, as net reads it: MMDDhhmmCCYY.SS of the local clock.
    net = ["-S", "127.0.0.1", "-I", "127.0.0.1", "-U", f"{USER}%{PASSWORD}", *NT1,
           "--option=client signing=auto", "--option=client ipc signing=auto"]
    before = time.time()
    r = qlntest.run(["net", "time", "system", *net])
    stamp = time.mktime(time.strptime(r.stdout.strip(), "%m%d%H%M%Y.%S"))
    assert before - 5 <= stamp <= time.time() + 5, (r.stdout, r.stderr[-1000:])
    r = qlntest.run(["net", "rap", "server", "name", *net])
    assert r.returncode == 0 and "Server name = " in r.stdout, r.stdout + r.stderr[-1000:]
    check_capture(cap, dump, 3)
    s.stop()


def test_raw_calls():
    s = Setup()
    cap, dump = capture(s.work)
    rap = rap_client.session(USER, PASSWORD)
    before = int(time.time())
    status, rest, data = rap.function(91, b"", b"DDBBBBWWBBWB")
    assert status == 0 and len(data) == 21, (status, data.hex())
    elapsed, _, _, _, _, _, zone, tick = struct.unpack_from("<IIBBBBhH", data)
    assert before - 2 <= elapsed <= time.time() + 2, (elapsed, before)  # UTC seconds
    assert tick == 10000, tick
    local = time.localtime(elapsed)
    assert struct.unpack_from("<BBHB", data, 16) == (local.tm_mday, local.tm_mon, local.tm_year,
                                                    (local.tm_wday + 1) % 7), data.hex()

    status, rest, data = rap.function(13, b"WrLh", b"B16BBDz", struct.pack("<HH", 1, 4096))
    assert status == 0 and rest == struct.pack("<H", 26), (status, rest.hex())
    assert data[:6] == b"SERVER" and data[16:22] == bytes.fromhex("03330a020000"), data.hex()
    assert pointed(data, 22) == "Test server", data.hex()
    status, rest, data = rap.function(13, b"WrLh", b"zzzBBzz", struct.pack("<HH", 10, 4096))
    assert status == 0 and pointed(data, 8) == "WG" and pointed(data, 18) == "SERVER", data.hex()
    assert rap.function(13, b"WrLh", b"B16BBDz", struct.pack("<HH", 2, 4096))[0] == 50

    status, rest, data = rap.function(63, b"WrLh", b"zzzBBzz", struct.pack("<HH", 10, 4096))
    assert status == 0 and rest == struct.pack("<H", 22), (status, rest.hex())
    assert pointed(data, 4) == USER and pointed(data, 8) == "WG" and data[12:14] == b"\2\2", data.hex()

    status, rest, data = rap.function(1, b"zWrLh", b"B13BWz", b"TEST\0" + struct.pack("<HH", 1, 0))
    assert status == 0 and rest == struct.pack("<H", 20), (status, rest.hex())
    assert data[:5] == b"test\0" and pointed(data, 16) == "The test share", data.hex()
    status, rest, data = rap.function(0, b"WrLeh", b"B13BWz", struct.pack("<HH", 1, 0))
    # Nothing fits a buffer of 0; every share is counted.
    assert status == 0 and rest[:2] == b"\0\0" and struct.unpack_from("<H", rest, 2)[0] >= 3, (status, rest.hex())

    user_info = (56, b"zWrLh", b"B21BzzzWDDzzDDWWzWzDWb21W")
    status, rest, data = rap.function(*user_info, b"QLNBOB\0" + struct.pack("<HH", 11, 4096))
    assert status == 0 and rest == struct.pack("<H", 86), (status, rest.hex())
    assert data[:7] == b"QLNBOB\0" and struct.unpack_from("<H", data, 78)[0] == 168, data.hex()
    assert pointed(data, 30) == "Bob Example", data.hex()
    assert rap.function(*user_info, b"nosuchuser\0" + struct.pack("<HH", 11, 4096))[0] == 2221

    status, rest, data = rap.function(133, b"zzWb38WrLh", b"WDW",
                                  b"qlnalice\0PC1\0" + struct.pack("<H", 1) + bytes(38) + struct.pack("<H", 8))
    assert (status, rest, data) == (0, b"\x08\0", bytes.fromhex("00000100 0000ffff")), (status, data.hex())
    # Logons and user information need a user who logged on as one.
    guest = rap_client.session("", "")
    status = guest.function(*user_info, b"qlnbob\0" + struct.pack("<HH", 11, 4096))[0]
    assert status == 5, status
    rap.conn.close()
    guest.conn.close()
    check_capture(cap, dump, 10, replies_only=True)
    s.stop()


def test_logon():
    s = Setup(script_seconds=2)
    cap, dump = capture(s.work)
    rap = rap_client.session(USER, PASSWORD)
    logon = (132, b"OOWb54WrLh", LOGON_DESC)
    started = time.monotonic()
    status, rest, data = rap.function(*logon, struct.pack("<H", 1) + logon_block("QLNALICE", "GOODWS"))
    assert time.monotonic() - started >= 1.5, "the reply waits for the pre-logon script"
    assert s.marker.read_text().split() == [USER], s.marker.read_text()
    assert status == 0 and rest == struct.pack("<H", 78), (status, rest.hex())
    assert text_at(data, 2) == USER and struct.unpack_from("<H", data, 24)[0] == 1, data.hex()
    assert re.fullmatch(r"\\\\[^\\]+", pointed(data, 62)) and pointed(data, 66) == "WG", data.hex()
    assert pointed(data, 70) == f"{USER}.bat", data.hex()
    # Once per session.
    assert rap.function(*logon, struct.pack("<H", 1) + logon_block("qlnalice", "GOODWS"))[0] == 0
    assert s.marker.read_text().split() == [USER], s.marker.read_text()

    refused = [
        ("workstation refused", logon_block(USER, "BADWS"), logon[1], 2240),
        ("another user's name", logon_block(OTHER, "GOODWS"), logon[1], 5),
        ("an unknown user", logon_block("nosuchuser", "GOODWS"), logon[1], 5),
        ("another descriptor", logon_block(USER, "GOODWS"), b"OOWb54WrLhX", 5),
    ]
    for what, block, desc, want in refused:
        status, rest, data = rap.function(132, desc, LOGON_DESC, struct.pack("<H", 1) + block)
        assert (status, rest, data) == (want, b"\0\0", b""), (what, status)
    rap.conn.close()
    check_capture(cap, dump, 6, replies_only=True)
    # The engines write their events out as they end.
    s.stop()
    successes = s.events("session/netlogon/success")
    assert [e[:2] for e in successes] == [[USER, "GOODWS$"]] * 2, successes
    assert ["BADWS$"] in [e[:1] for e in s.events("session/netlogon/failure/machinerefused")]
    refused = [e[:1] for e in s.events("session/netlogon/failure/userrefused")]
    assert [OTHER] in refused and ["nosuchuser"] in refused and [""] in refused, refused


def test_bad_input():
    s = Setup()
    cap, dump = capture(s.work)
    rap = rap_client.session(USER, PASSWORD)
    # (what, parameter bytes, expected parameter block or None for an empty
    # success with no RAP reply)
    table = [
        ("nothing", b"", None),
        ("six bytes", b"\x00\x00WrLe", None),
        ("function 2", struct.pack("<H", 2) + b"WrLeh\0B13BWz\0\1\0\0\x10", struct.pack("<HH", 50, 0)),
        ("unknown 0xFFFF", struct.pack("<H", 0xFFFF) + b"\0\0" + b"\0" * 8, struct.pack("<HH", 50, 0)),
        ("short share enum", struct.pack("<H", 0) + b"WrLeh\0B13BWz\0\1\0\0", struct.pack("<HHHH", 50, 0, 0, 0)),
        ("unterminated descriptors", struct.pack("<H", 13) + b"WrLhB16BBDz", struct.pack("<HHH", 50, 0, 0)),
        ("short user name", struct.pack("<H", 56) + b"zWrLh\0B21B\0a\0\x0b", struct.pack("<HHH", 50, 0, 0)),
        ("short logon", struct.pack("<H", 132) + b"OOWb54WrLh\0" + LOGON_DESC + b"\0\1\0" + b"\0" * 20,
         struct.pack("<HHH", 50, 0, 0)),
    ]
    for what, params, want in table:
        error_class, code, block, data = rap.raw(params)
        assert error_class == 0, (what, error_class, code)
        if want is None:
            assert block == b"" and data == b"", (what, block.hex())
        else:
            assert block == want and data == b"", (what, block.hex(), data.hex())
    # "WrLehDO" carries no domain: the bytes after the mask are not read.
    error_class, _, block, _ = rap.raw(struct.pack("<H", 104) + b"WrLehDO\0B16\0\0\0\0\x10\3\0\0\0../X\0")
    assert error_class == 0 and len(block) == 8, block.hex()
    # The engine goes on.
    assert rap.function(91, b"", b"DDBBBBWWBBWB")[0] == 0
    rap.conn.close()
    check_capture(cap, dump, 6, replies_only=True)
    s.stop()


if __name__ == "__main__":
    qlntest.main([test_listing_clients, test_raw_calls, test_logon, test_bad_input])
