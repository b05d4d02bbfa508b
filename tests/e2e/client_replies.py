"""Replies of two real servers read through the client's reply records:
Debian's smbd (NT1, NTLM, on 127.0.0.2:139) and qlnd (127.0.0.1:139) are
asked by impacket without extended security and without NT status codes,
as the client asks, for session and tree set-up, OPEN_ANDX, WRITE_ANDX,
READ_ANDX, FIND_FIRST2/FIND_NEXT2 at level 0x104 over 45 files,
QUERY_PATH_INFORMATION and QUERY_FS_INFORMATION, and smbd for its LAN
Manager answers. smbd is also asked, in an 8-bit and a Unicode session, for
every information level of one long-named file, the file-system levels and
a search of a two-file share. Every reply is captured; our decoder must split
each into the header, words and bytes impacket sees, and our session records
must read the values impacket reads. The committed fixtures
(smbclient/tests/fixtures/replies.jsonl, read by the client's unit tests)
must read the same way, and smbd must still send their transaction blocks,
apart from what depends on the moment or the file system; run with
--write-fixtures to capture them anew."""
import binascii
import json
import os
import pathlib
import struct
import shutil
import subprocess
import sys

from impacket import nmb, smb
from impacket.smbconnection import SMB_DIALECT, SMBConnection

import disk_shares as d
import qlntest as t
import smbd_peer

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "smbclient" / "tests" / "fixtures" / "replies.jsonl"
PASSWORD = "rootpw"
CAPTURED = []
_recv = nmb.NetBIOSTCPSession.recv_packet


def _recording(self, timeout=None):
    packet = _recv(self, timeout)
    raw = packet.get_trailer()
    CAPTURED.append((COMMAND_NAMES.get(raw[4] if len(raw) > 4 else None, "?"), raw, {}))
    return packet


nmb.NetBIOSTCPSession.recv_packet = _recording
_negotiate = smb.SMB.neg_session
DIALECTS = b"\x02PC NETWORK PROGRAM 1.0\x00\x02Windows for Workgroups 3.1a\x00\x02NT LM 0.12\x00"


def _negotiate_as_the_client(self, extended_security=True, negPacket=None):
    """The client's NEGOTIATE: its three dialects, no extended security, no
    NT status codes."""
    self.set_flags(flags2=self.get_flags()[1] & ~(smb.SMB.FLAGS2_EXTENDED_SECURITY | smb.SMB.FLAGS2_NT_STATUS))
    request = smb.NewSMBPacket()
    command = smb.SMBCommand(smb.SMB.SMB_COM_NEGOTIATE)
    command["Data"] = DIALECTS
    request.addCommand(command)
    self.sendSMB(request)
    return _negotiate(self, False, self.recvSMB().getData())


smb.SMB.neg_session = _negotiate_as_the_client
COMMAND_NAMES = {0x72: "NEGOTIATE", 0x73: "SESSION_SETUP_ANDX", 0x75: "TREE_CONNECT_ANDX", 0x2D: "OPEN_ANDX",
                 0x2F: "WRITE_ANDX", 0x2E: "READ_ANDX"}
UNICODE_LONG_NAMES = smb.SMB.FLAGS2_UNICODE | smb.SMB.FLAGS2_LONG_NAMES
KNOWN_CAPABILITIES = 0x53FF  # the bits the client's record names


# The two-file share of the 8-bit and Unicode sessions: one long name, one
# short, with fixed modification times.
DETAIL_FILES = {"Long file name.txt": (b"hello world\n", 1700000000), "a.txt": (b"12345", 1600000000)}
DETAIL_PATH = "\\Long file name.txt"


def start_smbd():
    work = t.workdir("qln-smbd-data-")
    os.chmod(work, 0o755)
    public, detail, spool = work / "public", work / "share", work / "spool"
    for path in (public, detail, spool):
        path.mkdir()
        os.chmod(path, 0o1777)
    fill(public)
    for name, (body, when) in DETAIL_FILES.items():
        (detail / name).write_bytes(body)
        os.utime(detail / name, (when, when))
    return smbd_peer.Smbd("root", PASSWORD, {"PUBLIC": public, "share": detail}, printers={"lp": spool},
                          extra="  server string = rap peer\n  volume = QVOL\n",
                          comments={"share": "a disk", "lp": "a printer"}).start().wait_rpc_helpers("lp")


def fill(share):
    for i in range(45):
        (share / f"file{i:02}.txt").write_text("x" * i)


def utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def transaction_blocks(raw):
    """A transaction reply's parameter and data blocks as impacket splits
    them (hex); none for other replies."""
    packet = smb.NewSMBPacket(data=raw)
    command = smb.SMBCommand(packet["Data"][0])
    if packet["Command"] not in (smb.SMB.SMB_COM_TRANSACTION, smb.SMB.SMB_COM_TRANSACTION2) or not command["WordCount"]:
        return {}
    words = smb.SMBTransactionResponse_Parameters(command["Parameters"])
    base = 32 + 1 + 2 * command["WordCount"] + 2
    area = bytes(command["Data"])
    param_at, data_at = words["ParameterOffset"] - base, words["DataOffset"] - base
    return {"trans_params": area[param_at:param_at + words["ParameterCount"]].hex(),
            "trans_data": area[data_at:data_at + words["DataCount"]].hex()}


def name_last(name):
    """Names the reply captured last."""
    raw = CAPTURED[-1][1]
    CAPTURED[-1] = (name, raw, transaction_blocks(raw))


def trans2(s, tid, subcommand, parameters, name):
    """One TRANSACTION2 request; its reply is captured under the name."""
    s.send_trans2(tid, subcommand, b"\0", parameters, b"")
    reply = s.recvSMB()
    assert reply.isValidAnswer(smb.SMB.SMB_COM_TRANSACTION2), name
    name_last(name)
    return CAPTURED[-1][2]


def query_information(s, tid, levels, path):
    """QUERY_PATH_INFORMATION of the path (already encoded) at each level,
    then QUERY_FS_INFORMATION at levels 1 and 2."""
    for level in levels:
        trans2(s, tid, smb.SMB.TRANS2_QUERY_PATH_INFORMATION, struct.pack("<HL", level, 0) + path,
               f"QUERY_PATH_INFORMATION {level:#x}")
    for level in (1, 2):
        trans2(s, tid, smb.SMB.TRANS2_QUERY_FS_INFORMATION, struct.pack("<H", level), f"QUERY_FS_INFORMATION {level}")


def open_andx(s, tid, name):
    """OPEN_ANDX for reading and writing, creating the file; the FID."""
    request = smb.NewSMBPacket()
    request["Tid"] = tid
    command = smb.SMBCommand(smb.SMB.SMB_COM_OPEN_ANDX)
    # AndX block, flags, access (read/write, deny none), search attributes,
    # file attributes, creation time, open function (open or create),
    # allocation size, timeout, reserved.
    command["Parameters"] = struct.pack("<BBHHHHHLHLLL", 0xFF, 0, 0, 0, 0x42, 0x16, 0, 0, 0x11, 0, 0, 0)
    command["Data"] = b"\0" + utf16z(name)  # the byte area starts at an odd offset
    request.addCommand(command)
    s.sendSMB(request)
    packet = s.recvSMB()
    reply = smb.SMBCommand(packet["Data"][0])
    assert reply["WordCount"] >= 3, f"OPEN_ANDX failed: {packet['ErrorClass']}/{packet['ErrorCode']}"
    return struct.unpack("<H", bytes(reply["Parameters"])[4:6])[0]


# LAN Manager calls: name, function, parameter and data descriptors, the rest.
RAP_CALLS = [
    ("NetShareEnum", 0, b"WrLeh", b"B13BWz", struct.pack("<HH", 1, 4096)),
    ("NetServerEnum2 level 100", 104, b"WrLehDz", b"B16BBDDz",
     struct.pack("<HHI", 100, 4096, 0xFFFFFFFF) + b"WORKGROUP\0"),
    ("NetServerEnum2 level 1", 104, b"WrLehDz", b"B16BBDz", struct.pack("<HHI", 1, 4096, 0xFFFFFFFF) + b"WORKGROUP\0"),
    ("NetRemoteTOD", 91, b"rL", b"DDBBBBWWBBWB", struct.pack("<H", 21)),
    ("NetUserGetInfo 11", 56, b"zWrLh", b"B21BzzzWDDzzDDWWzWzDWb21W", b"root\0" + struct.pack("<HH", 11, 4096)),
    ("DosPrintQGetInfo 2", 70, b"zWrLh", b"B13BWWWzzzzzWN", b"lp\0" + struct.pack("<HH", 2, 4096)
     + b"WB21BB16B10zWWzDDz\0"),
]


def lanman(c, s):
    """The RAP calls on \\PIPE\\LANMAN, with 8-bit strings."""
    tid = c.connectTree("IPC$")
    flags2 = s.get_flags()[1]
    s.set_flags(flags2=flags2 & ~smb.SMB.FLAGS2_UNICODE)
    for name, function, params, data, rest in RAP_CALLS:
        s.send_trans(tid, b"", b"\\PIPE\\LANMAN\0",
                     struct.pack("<H", function) + params + b"\0" + data + b"\0" + rest, b"")
        assert s.recvSMB().isValidAnswer(smb.SMB.SMB_COM_TRANSACTION), name
        name_last(name)
    s.set_flags(flags2=flags2)


def capture(host, rap):
    """Every reply of the conversation, by name."""
    CAPTURED.clear()
    c = SMBConnection(remoteName="SERVER", remoteHost=host, sess_port=139, manualNegotiate=True)
    c.negotiateSession(SMB_DIALECT, flags2=UNICODE_LONG_NAMES)
    c.login("root", PASSWORD)
    tid = c.connectTree("PUBLIC")
    s = c.getSMBServer()
    fid = open_andx(s, tid, "data.txt")
    s.write_andx(tid, fid, b"hello, world", 0)
    s.read_andx(tid, fid, 0, 12)
    s.close(tid, fid)
    first = trans2(s, tid, smb.SMB.TRANS2_FIND_FIRST2,
                   struct.pack("<HHHHL", 0x16, 30, 0x06, 0x104, 0) + utf16z("*"), "FIND_FIRST2 0x104")
    sid = struct.unpack("<H", bytes.fromhex(first["trans_params"])[:2])[0]
    trans2(s, tid, smb.SMB.TRANS2_FIND_NEXT2, struct.pack("<HHHLH", sid, 30, 0x104, 0, 0x0E) + utf16z(""),
           "FIND_NEXT2 0x104")
    query_information(s, tid, (1, 0x101, 0x102, 0x107), utf16z("data.txt"))
    if rap:
        lanman(c, s)
    c.close()
    return captured_replies()


def captured_replies():
    replies = {}
    for name, raw, blocks in CAPTURED:
        if raw[:4] == b"\xffSMB" and name not in replies:
            replies[name] = (raw, blocks)
    return replies


def capture_detail(host, unicode):
    """Every information level of one file, the file-system levels and a
    search of the two-file share, in an 8-bit or a Unicode session."""
    CAPTURED.clear()
    conn = smb.SMB("SERVER", host, sess_port=139, timeout=10)
    conn.login("root", PASSWORD)
    tid = conn.tree_connect_andx("\\\\SERVER\\SHARE")
    if unicode:
        conn._SMB__flags2 |= smb.SMB.FLAGS2_UNICODE  # noqa: SLF001 - impacket keeps it private

    def z(value):
        return (value + "\0").encode("utf-16-le" if unicode else "latin-1")

    query_information(conn, tid, DETAIL_LEVELS, z(DETAIL_PATH))
    trans2(conn, tid, smb.SMB.TRANS2_FIND_FIRST2, struct.pack("<HHHHL", 0x16, 100, 6, 0x104, 0) + z("\\*"),
           "FIND_FIRST2 0x104")
    conn.close_session()
    return captured_replies()


def negotiate_values(packet, command, data_start):
    p = smb.SMBNTLMDialect_Parameters(command["Parameters"])
    words = {"index": p["DialectIndex"], "security_level": p["SecurityMode"] & 1,
             "encrypted_passwords": p["SecurityMode"] >> 1 & 1, "maxmpxcount": p["MaxMpxCount"],
             "maxvcs": p["MaxNumberVcs"], "maxbufsize": p["MaxBufferSize"], "maxrawsize": p["MaxRawSize"],
             "sesskey": p["SessionKey"], "capabilities": p["Capabilities"] & KNOWN_CAPABILITIES,
             "systemtime": p["HighDateTime"] << 32 | p["LowDateTime"], "timezone": p["ServerTimeZone"],
             "keylength": p["ChallengeLength"]}
    n = p["ChallengeLength"]
    block = bytes(command["Data"])
    return words, {"key": "hex:" + block[:n].hex(), "oemdomain": "hex:" + block[n:].hex()}


def session_setup_values(packet, command, data_start):
    unicode = packet["Flags2"] & smb.SMB.FLAGS2_UNICODE
    p = smb.SMBSessionSetupAndXResponse_Parameters(command["Parameters"])
    block = command["Data"]
    if unicode and data_start % 2 == 1:
        block = block[1:]  # impacket reads no pad byte
    r = smb.SMBSessionSetupAndXResponse_Data(flags=packet["Flags2"], data=block)
    return {"guest": p["Action"] & 1}, {"nativeos": text(r["NativeOS"], unicode),
                                        "nativelanman": text(r["NativeLanMan"], unicode),
                                        "domain": text(r["PrimaryDomain"], unicode)}


def tree_connect_values(packet, command, data_start):
    unicode = packet["Flags2"] & smb.SMB.FLAGS2_UNICODE
    p = smb.SMBTreeConnectAndXResponse_Parameters(command["Parameters"])
    block = command["Data"]
    service_end = bytes(block).index(b"\0") + 1
    r = smb.SMBTreeConnectAndXResponse_Data(flags=packet["Flags2"])
    r["PadLen"] = 1 if unicode and (data_start + service_end) % 2 == 1 else 0
    r.fromString(block)
    return ({"support_search_bits": p["OptionalSupport"] & 1},
            {"service": text(r["Service"], False), "nativefs": text(r["NativeFileSystem"], unicode)})


# What impacket reads from a reply, by the capture's name, under the names
# our decoder for that name prints (smbclient/tests/messages/replies.h).
IMPACKET_READERS = {
    "NEGOTIATE": negotiate_values,
    "SESSION_SETUP_ANDX": session_setup_values,
    "TREE_CONNECT_ANDX": tree_connect_values,
}


def impacket_values(name, raw):
    packet = smb.NewSMBPacket(data=raw)
    command = smb.SMBCommand(packet["Data"][0])
    data_start = 32 + 1 + 2 * command["WordCount"] + 2
    words, data = {}, {}
    if name in IMPACKET_READERS:
        words, data = IMPACKET_READERS[name](packet, command, data_start)
    return {"command": packet["Command"], "errclass": packet["ErrorClass"], "errcode": packet["ErrorCode"],
            "flag_response": packet["Flags1"] >> 7 & 1,
            "flag_unicode": 1 if packet["Flags2"] & smb.SMB.FLAGS2_UNICODE else 0,
            "tid": packet["Tid"], "uid": packet["Uid"], "mid": packet["Mid"],
            "wordcount": command["WordCount"], "bytecount": len(command["Data"]),
            "parameters": "hex:" + bytes(command["Parameters"]).hex(), "bytes": "hex:" + bytes(command["Data"]).hex(),
            "words": words, "data": data}


def text(value, unicode):
    if isinstance(value, str):
        return value.rstrip("\0")
    raw = bytes(value)
    return (raw.decode("utf-16-le") if unicode else raw.decode("latin-1")).rstrip("\0")


def ours(entries):
    program = t.BUILD_DIR / "smbclient" / "smbclient_messages"
    out = subprocess.run([str(program), "--replies"], input="".join(f"{e['name']}\t{e['hex']}\n" for e in entries),
                         capture_output=True, text=True, timeout=60, check=True).stdout
    return [json.loads(line) for line in out.splitlines()]


def check(entries):
    decoded = ours(entries)
    assert len(decoded) == len(entries)
    for entry, mine in zip(entries, decoded):
        where = f"{entry['server']} {entry['session']} {entry['name']}"
        assert mine.pop("valid") == 1, f"{where}: our records found the reply invalid"
        assert mine == entry["impacket"], f"{where}:\n ours     {mine}\n impacket {entry['impacket']}"


EXPECTED = ["NEGOTIATE", "SESSION_SETUP_ANDX", "TREE_CONNECT_ANDX", "OPEN_ANDX", "WRITE_ANDX", "READ_ANDX",
            "FIND_FIRST2 0x104", "FIND_NEXT2 0x104", "QUERY_PATH_INFORMATION 0x1", "QUERY_PATH_INFORMATION 0x101",
            "QUERY_PATH_INFORMATION 0x102", "QUERY_PATH_INFORMATION 0x107", "QUERY_FS_INFORMATION 1",
            "QUERY_FS_INFORMATION 2"]
DETAIL_LEVELS = (0x001, 0x101, 0x102, 0x104, 0x107, 0x108)
DETAIL = [f"QUERY_PATH_INFORMATION {level:#x}" for level in DETAIL_LEVELS] + [
    "QUERY_FS_INFORMATION 1", "QUERY_FS_INFORMATION 2", "FIND_FIRST2 0x104"]


def start_qlnd():
    share = d.share_dir()
    fill(share)
    return d.start(d.share("public", share))


def entries_of(server, session, replies, names):
    entries = []
    for name in names:
        assert name in replies, f"{server} sent no {name} reply in the {session} session"
        raw, blocks = replies[name]
        entries.append({"server": server, "session": session, "name": name, "hex": raw.hex(),
                        "impacket": impacket_values(name, raw), **blocks})
    return entries


def live_entries():
    """One server at a time: qlnd listens on every address of port 139."""
    if not shutil.which(smbd_peer.SMBD):
        raise AssertionError(f"{smbd_peer.SMBD} is missing (Debian package samba)")
    smbd = start_smbd()
    entries = entries_of("smbd", "client", capture(smbd.address, True), EXPECTED + [name for name, *_ in RAP_CALLS])
    for session, unicode in (("8-bit", False), ("unicode", True)):
        entries += entries_of("smbd", session, capture_detail(smbd.address, unicode), DETAIL)
    smbd.stop()
    qlnd = start_qlnd()
    entries += entries_of("qlnd", "client", capture("127.0.0.1", False), EXPECTED)
    qlnd.stop()
    return entries


# Byte ranges of smbd's transaction data that may differ from one capture to
# the next: creation and change times, allocation and volume sizes, the
# volume serial.
DATA_MASKS = {
    "QUERY_PATH_INFORMATION 0x1": [(0, 4), (16, 20)],
    "QUERY_PATH_INFORMATION 0x101": [(0, 8)],
    "QUERY_PATH_INFORMATION 0x102": [(0, 8)],
    "QUERY_PATH_INFORMATION 0x107": [(0, 8), (40, 48)],
    "QUERY_FS_INFORMATION 1": [(4, 18)],
    "QUERY_FS_INFORMATION 2": [(0, 4)],
}


def find_masks(data):
    """The both-directory entries: times of "." and "..", creation times and
    allocation sizes of every entry."""
    masks, offset = [], 0
    while offset < len(data):
        name_len = struct.unpack_from("<L", data, offset + 60)[0]
        dots = data[offset + 94:offset + 94 + name_len].replace(b"\0", b"") in (b".", b"..")
        masks += [(offset + 8, offset + (40 if dots else 16)), (offset + 48, offset + 56)]
        step = struct.unpack_from("<L", data, offset)[0]
        if step == 0:
            break
        offset += step
    return masks


def same_block(where, fresh, fixture, masks):
    assert len(fresh) == len(fixture), f"{where}: smbd sent {len(fresh)} bytes, the fixture has {len(fixture)}"
    for start, end in masks:
        fresh = fresh[:start] + fixture[start:end] + fresh[end:]
    assert fresh == fixture, f"{where}: smbd sent {fresh.hex()}, the fixture has {fixture.hex()}"


def still_sent(fresh_entries, committed_entries):
    """smbd still sends the committed transaction blocks of the detail
    sessions and the LAN Manager answers (the time of day only by size)."""
    committed = {(e["server"], e["session"], e["name"]): e for e in committed_entries}
    compared = 0
    for e in fresh_entries:
        rap = e["session"] == "client" and e["name"] in {name for name, *_ in RAP_CALLS}
        if e["server"] != "smbd" or not (rap or e["session"] != "client"):
            continue
        key = (e["server"], e["session"], e["name"])
        assert key in committed, f"{key}: no fixture"
        for block in ("trans_params", "trans_data"):
            fresh, fixture = bytes.fromhex(e[block]), bytes.fromhex(committed[key][block])
            if block == "trans_params" or rap:
                masks = [(0, len(fixture))] if e["name"] == "NetRemoteTOD" and block == "trans_data" else []
            elif e["name"] == "FIND_FIRST2 0x104":
                masks = find_masks(fixture)
            else:
                masks = DATA_MASKS.get(e["name"], [])
            same_block(f"{' '.join(key)} {block}", fresh, fixture, masks)
            compared += 1
    assert compared == 2 * (len(RAP_CALLS) + 2 * len(DETAIL))


def committed():
    return [json.loads(line) for line in FIXTURES.read_text().splitlines() if line.strip()]


def test_live_replies_read_as_impacket_reads_them():
    entries = live_entries()
    check(entries)
    if "--write-fixtures" in sys.argv:
        FIXTURES.write_text("".join(json.dumps(e, sort_keys=True) + "\n" for e in entries))
    else:
        still_sent(entries, committed())


def test_committed_fixtures_read_as_impacket_reads_them():
    entries = committed()
    assert {e["server"] for e in entries} == {"smbd", "qlnd"}
    for e in entries:
        raw = binascii.unhexlify(e["hex"])
        assert impacket_values(e["name"], raw) == e["impacket"], e["name"]
        assert transaction_blocks(raw) == {k: e[k] for k in ("trans_params", "trans_data") if k in e}, e["name"]
    check(entries)


if __name__ == "__main__":
    tests = [test_live_replies_read_as_impacket_reads_them]
    if "--write-fixtures" not in sys.argv:
        tests.append(test_committed_fixtures_read_as_impacket_reads_them)
    t.main(tests)
