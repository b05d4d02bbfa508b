"""Replies of Debian's smbd and of qlnd to the requests the SMB client
sends, captured for the client's record tests, and the values
python3-impacket reads from them.

    client_replies.py --write DIR   captures both servers into DIR
    client_replies.py               (the end-to-end test) checks that the
                                    committed replies still decode to their
                                    committed values, captures again, and
                                    checks that the fresh replies decode to
                                    the same values but for those that change
                                    from run to run (times, ids, challenges)

Each reply is DIR/<server>/<name>.hex (the SMB message without its NetBIOS
session header, as hex) and DIR/<server>/values.json holds, per name, the
fields impacket reads and which of them are volatile. Runs as root in its
own network and mount namespaces (smbd on 127.0.0.2:139, then qlnd on
127.0.0.1:139)."""
import argparse
import json
import os
import pathlib
import struct
import sys
import tempfile

from impacket import smb
from impacket.structure import Structure

import qlntest
import qlnd_helpers as h
import smbd_peer

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "smbclient" / "tests" / "fixtures" / "replies"
USER, UID, PASSWORD = "qlnpeer", 47601, "peerpw"
SHARE = "share"
FILES = 45
DATA = bytes(range(256)) * 4          # the file READ and WRITE work on
WRITTEN = b"written by the client"
FIND_LEVEL = 0x104
PATH_LEVELS = (1, 0x101, 0x102, 0x107)
FS_LEVELS = (1, 2)


class Recording(smb.SMB):
    """impacket's SMB1 session, keeping every reply's bytes."""

    def __init__(self, *args, **kw):
        self.replies = []
        super().__init__(*args, **kw)

    def recvSMB(self):
        raw = self._sess.recv_packet(30).get_trailer()
        self.replies.append(bytes(raw))
        return smb.NewSMBPacket(data=raw)

    def neg_session(self, extended_security=True, negPacket=None):
        # The client negotiates without extended security: the server
        # answers with a challenge.
        return super().neg_session(extended_security=False)

    def login(self, user, password):
        # The client declares Unicode when it uses it; impacket's plain
        # logon leaves the capability out but sends Unicode names after it.
        saved = smb.SMB.CAP_RAW_MODE
        smb.SMB.CAP_RAW_MODE = saved | smb.SMB.CAP_UNICODE
        try:
            return super().login(user, password)
        finally:
            smb.SMB.CAP_RAW_MODE = saved

    def command(self, tid, command, parameters, data):
        packet = smb.NewSMBPacket()
        packet["Tid"] = tid
        cmd = smb.SMBCommand(command)
        cmd["Parameters"] = parameters
        cmd["Data"] = data
        packet.addCommand(cmd)
        self.sendSMB(packet)
        return self.recvSMB()

    def last(self):
        return self.replies[-1]


def trans2(s, tid, subcommand, parameters, max_data=4000):
    limits = s._dialects_parameters
    saved = limits["MaxBufferSize"]
    limits["MaxBufferSize"] = max_data
    try:
        s.send_trans2(tid, subcommand, "\x00", parameters, b"")
    finally:
        limits["MaxBufferSize"] = saved
    return s.recvSMB()


def lanman(s, tid, parameters):
    s.send_trans(tid, b"", "\\PIPE\\LANMAN\x00", parameters, b"")
    return s.recvSMB()


def name_bytes(s, text):
    unicode = s.get_flags()[1] & smb.SMB.FLAGS2_UNICODE
    return text.encode("utf-16-le") + b"\0\0" if unicode else text.encode("cp437") + b"\0"


def capture(s, with_rap):
    """The requests, in order; returns {name: reply bytes}."""
    out = {"negotiate": s.replies[0]}
    s.login(USER, PASSWORD)
    out["session_setup"] = s.last()
    tid = s.tree_connect_andx("\\\\SERVER\\" + SHARE, "")
    out["tree_connect"] = s.last()
    s.open_andx(tid, "data.bin", smb.SMB_O_OPEN, smb.SMB_ACCESS_READWRITE)
    out["open_andx"] = s.last()
    fid = struct.unpack_from("<H", out["open_andx"], 32 + 1 + 4)[0]
    write = struct.pack("<HHIH", fid, len(WRITTEN), len(DATA), 0)
    s.command(tid, smb.SMB.SMB_COM_WRITE, write, b"\x01" + struct.pack("<H", len(WRITTEN)) + WRITTEN)
    out["write"] = s.last()
    s.command(tid, smb.SMB.SMB_COM_READ, struct.pack("<HHIH", fid, 100, 16, 0), b"")
    out["read"] = s.last()
    s.close(tid, fid)

    first = struct.pack("<HHHHI", 0x16, FILES + 2, smb.SMB_FIND_CLOSE_AT_EOS | smb.SMB_FIND_RETURN_RESUME_KEYS,
                        FIND_LEVEL, 0) + name_bytes(s, "\\dir\\*")
    reply = trans2(s, tid, smb.SMB.TRANS2_FIND_FIRST2, first, max_data=2000)
    out["find_first2"] = s.last()
    words = smb.SMBTransaction2Response_Parameters(smb.SMBCommand(reply["Data"][0])["Parameters"])
    params = smb.SMBCommand(reply["Data"][0])["Data"][words["ParameterOffset"] - 55:][:words["ParameterCount"]]
    sid, _, end = struct.unpack("<HHH", params[:6])
    if end:
        raise AssertionError("the first listing reply held all files: the limit is too high")
    nxt = struct.pack("<HHHIH", sid, FILES + 2, FIND_LEVEL, 0,
                      smb.SMB_FIND_CLOSE_AT_EOS | smb.SMB_FIND_RETURN_RESUME_KEYS | 0x08) + name_bytes(s, "")
    trans2(s, tid, smb.SMB.TRANS2_FIND_NEXT2, nxt, max_data=8000)
    out["find_next2"] = s.last()

    for level in PATH_LEVELS:
        trans2(s, tid, smb.SMB.TRANS2_QUERY_PATH_INFORMATION,
               struct.pack("<HI", level, 0) + name_bytes(s, "data.bin"))
        out[f"query_path_{level:#x}"] = s.last()
    for level in FS_LEVELS:
        trans2(s, tid, smb.SMB.TRANS2_QUERY_FS_INFORMATION, struct.pack("<H", level))
        out[f"query_fs_{level}"] = s.last()

    if with_rap:
        ipc = s.tree_connect_andx("\\\\SERVER\\IPC$", "")
        calls = {
            "rap_share_enum": struct.pack("<H", 0) + b"WrLeh\0B13BWz\0" + struct.pack("<HH", 1, 4096),
            "rap_server_enum2_100": struct.pack("<H", 104) + b"WrLehDz\0B16BBDDz\0"
            + struct.pack("<HHI", 100, 4096, 0xFFFFFFFF) + b"\0",
            "rap_server_enum2_1": struct.pack("<H", 104) + b"WrLehDz\0B16BBDz\0"
            + struct.pack("<HHI", 1, 4096, 0xFFFFFFFF) + b"\0",
            "rap_remote_tod": struct.pack("<H", 91) + b"rL\0DDBBBBWWBBWB\0" + struct.pack("<H", 21),
            "rap_user_info_11": struct.pack("<H", 56) + b"zWrLh\0B21BzzzWDDzzDDWWzWzDWb21W\0"
            + USER.encode() + b"\0" + struct.pack("<HH", 11, 4096),
            "rap_printq_info_2": struct.pack("<H", 70) + b"zWrLh\0B13BWWWzzzzzWN\0" + b"lp\0"
            + struct.pack("<HH", 2, 4096) + b"WB21BB16B10zWWzDDz\0",
        }
        for name, parameters in calls.items():
            lanman(s, ipc, parameters)
            out[name] = s.last()
    return out


# What impacket reads. Each decoder returns {field: value}; bytes become hex.
class RapHead(Structure):
    structure = (("Status", "<H"), ("Convert", "<H"))


class ShareInfo1(Structure):
    structure = (("NetworkName", "13s"), ("Pad", "B"), ("Type", "<H"), ("Remark", "<L"))


class ServerInfo1(Structure):
    structure = (("ServerName", "16s"), ("MajorVersion", "B"), ("MinorVersion", "B"), ("ServerType", "<L"),
                 ("Comment", "<L"))


class ServerInfo100(Structure):
    structure = (("ServerName", "16s"), ("MajorVersion", "B"), ("MinorVersion", "B"), ("ServerType", "<L"),
                 ("Second", "<L"), ("Comment", "<L"))


ENTRY_SIZE = {ShareInfo1: 20, ServerInfo1: 26, ServerInfo100: 30}


class TimeOfDay(Structure):
    structure = (("Time", "<L"), ("Msecs", "<L"), ("Hours", "B"), ("Minutes", "B"), ("Seconds", "B"),
                 ("Hunds", "B"), ("TimeZone", "<h"), ("Interval", "<H"), ("Day", "B"), ("Month", "B"),
                 ("Year", "<H"), ("Weekday", "B"))


class UserInfo11(Structure):
    structure = (("Name", "21s"), ("Pad", "B"), ("Comment", "<L"), ("UsrComment", "<L"), ("FullName", "<L"),
                 ("Priv", "<H"), ("AuthFlags", "<L"), ("PasswordAge", "<L"), ("HomeDir", "<L"),
                 ("Parms", "<L"), ("LastLogon", "<L"), ("LastLogoff", "<L"), ("BadPwCount", "<H"),
                 ("NumLogons", "<H"), ("LogonServer", "<L"), ("CountryCode", "<H"), ("Workstations", "<L"),
                 ("MaxStorage", "<L"), ("UnitsPerWeek", "<H"), ("LogonHours", "<L"), ("CodePage", "<H"))


class PrintQInfo2(Structure):
    structure = (("Name", "13s"), ("Pad", "B"), ("Priority", "<H"), ("StartTime", "<H"), ("UntilTime", "<H"),
                 ("SepFile", "<L"), ("PrProc", "<L"), ("Dest", "<L"), ("Parms", "<L"), ("Comment", "<L"),
                 ("Status", "<H"), ("Jobs", "<H"))


class InfoStandard(Structure):
    structure = (("CreationDate", "<H"), ("CreationTime", "<H"), ("LastAccessDate", "<H"),
                 ("LastAccessTime", "<H"), ("LastWriteDate", "<H"), ("LastWriteTime", "<H"),
                 ("DataSize", "<L"), ("AllocationSize", "<L"), ("Attributes", "<H"))


class FsAllocation(Structure):
    structure = (("FileSystemId", "<L"), ("SectorsPerUnit", "<L"), ("Units", "<L"), ("UnitsAvailable", "<L"),
                 ("BytesPerSector", "<H"))


class FsVolume(Structure):
    structure = (("ulVolSerialNbr", "<L"), ("cCharCount", "B"), ("VolumeLabel", ":"))


def plain(value):
    if isinstance(value, bytes):
        return value.hex()
    return value


def fields(structure, names=None):
    return {k: plain(structure[k]) for k in (names or [f[0] for f in structure.structure]) if k != "Pad"}


def trans_blocks(packet):
    command = smb.SMBCommand(packet["Data"][0])
    words = smb.SMBTransaction2Response_Parameters(command["Parameters"])
    data = command["Data"]
    setup = 2 * words["SetupCount"]
    params = data[words["ParameterOffset"] - 55 - setup:][:words["ParameterCount"]]
    block = data[words["DataOffset"] - 55 - setup:][:words["DataCount"]]
    return words, params, block


# Fields that depend on the host (its file system, kernel, Samba version) or
# on directory order rather than on the server's encoding of the reply.
HOST_DEPENDENT = ["NativeOS", "NativeLanMan", "Units", "UnitsAvailable", "SectorsPerUnit", "AllocationSize",
                  "Entries", "SearchCount", "LastNameOffset"]


def decode(name, raw):
    """(values, volatile field names) of one reply."""
    packet = smb.NewSMBPacket(data=raw)
    values = {"Command": packet["Command"], "ErrorClass": packet["ErrorClass"], "ErrorCode": packet["ErrorCode"],
              "Flags1": packet["Flags1"], "Flags2": packet["Flags2"]}
    volatile = []
    flags2 = packet["Flags2"]
    if packet["ErrorClass"] or packet["ErrorCode"] or not packet["Data"]:
        return values, volatile
    command = smb.SMBCommand(packet["Data"][0])
    if name == "negotiate":
        p = smb.SMBNTLMDialect_Parameters(command["Parameters"])
        values.update(fields(p))
        d = smb.SMBNTLMDialect_Data()
        d["ChallengeLength"] = p["ChallengeLength"]
        d.fromString(command["Data"])
        values["Challenge"] = plain(d["Challenge"])
        values["Payload"] = plain(d["Payload"])
        volatile += ["SessionKey", "LowDateTime", "HighDateTime", "Challenge", "Payload"]
    elif name == "session_setup":
        p = smb.SMBSessionSetupAndXResponse_Parameters(command["Parameters"])
        values["Action"] = p["Action"]
        d = smb.SMBSessionSetupAndXResponse_Data(flags=flags2, data=command["Data"])
        values.update({k: plain(d[k]) for k in ("NativeOS", "NativeLanMan", "PrimaryDomain")})
    elif name == "tree_connect":
        p = smb.SMBTreeConnectAndXResponse_Parameters(command["Parameters"])
        values["OptionalSupport"] = p["OptionalSupport"]
        d = smb.SMBTreeConnectAndXResponse_Data(flags=flags2)
        service_end = command["Data"].index(b"\0") + 1
        start = 32 + 1 + len(command["Parameters"]) + 2
        d["PadLen"] = (start + service_end) % 2 if flags2 & smb.SMB.FLAGS2_UNICODE else 0
        d.fromString(command["Data"])
        values.update({k: plain(d[k]) for k in ("Service", "NativeFileSystem")})
    elif name == "open_andx":
        p = smb.SMBOpenAndXResponse_Parameters(command["Parameters"])
        values.update({k: p[k] for k in ("Fid", "FileAttributes", "LastWriten", "FileSize", "GrantedAccess",
                                         "FileType", "IPCState", "Action", "ServerFid")})
        volatile += ["Fid", "LastWriten", "ServerFid"]
    elif name == "write":
        values["Count"] = smb.SMBWriteResponse_Parameters(command["Parameters"])["Count"]
    elif name == "read":
        values["Count"] = smb.SMBReadResponse_Parameters(command["Parameters"])["Count"]
        d = smb.SMBReadResponse_Data(command["Data"])
        values.update({"BufferFormat": d["BufferFormat"], "DataLength": d["DataLength"], "Data": plain(d["Data"])})
    elif name in ("find_first2", "find_next2"):
        _, params, block = trans_blocks(packet)
        if name == "find_first2":
            p = smb.SMBFindFirst2Response_Parameters(params)
            values.update(fields(p))
            volatile.append("SID")
        else:
            values.update(fields(smb.SMBFindNext2Response_Parameters(params)))
        entries = []
        for _ in range(values["SearchCount"]):
            e = smb.SMBFindFileBothDirectoryInfo(flags=flags2, data=block)
            entries.append({"FileName": plain(e["FileName"]), "ShortName": plain(e["ShortName"]),
                            "EndOfFile": e["EndOfFile"], "ExtFileAttributes": e["ExtFileAttributes"],
                            "NextEntryOffset": e["NextEntryOffset"]})
            block = block[e["NextEntryOffset"]:]
        values["Entries"] = entries
        volatile += ["LastNameOffset"]
    elif name.startswith("query_path_"):
        _, _, block = trans_blocks(packet)
        level = int(name.rsplit("_", 1)[1], 16)
        record = {1: InfoStandard, 0x101: smb.SMBQueryFileBasicInfo, 0x102: smb.SMBQueryFileStandardInfo,
                  0x107: smb.SMBQueryFileAllInfo}[level](block)
        values.update(fields(record, [f[0] for f in record.structure if f[0] != "Reserved"]))
        values["Length"] = len(block)
        volatile += [k for k in values if "Time" in k or "Date" in k]
    elif name.startswith("query_fs_"):
        _, _, block = trans_blocks(packet)
        if name.endswith("_1"):
            if len(block) >= 20:  # a 32-bit bytes-per-sector field
                values.update(fields(FsAllocation(block[:18])))
                values["BytesPerSector32"] = struct.unpack_from("<L", block, 16)[0]
            else:
                values.update(fields(FsAllocation(block)))
            volatile += ["UnitsAvailable"]
        else:
            values.update(fields(FsVolume(block)))
        values["Length"] = len(block)
        volatile += ["FileSystemId", "ulVolSerialNbr"]
    elif name.startswith("rap_"):
        words, params, block = trans_blocks(packet)
        head = RapHead(params[:4])
        values.update(fields(head))
        rest = params[4:]
        entry = None
        if name in ("rap_share_enum", "rap_server_enum2_1", "rap_server_enum2_100") and len(rest) >= 4:
            values["Entries"], values["Available"] = struct.unpack("<HH", rest[:4])
            entry = {"rap_share_enum": ShareInfo1, "rap_server_enum2_1": ServerInfo1,
                     "rap_server_enum2_100": ServerInfo100}[name]
        elif len(rest) >= 2:
            values["Bytes"] = struct.unpack("<H", rest[:2])[0]
        if head["Status"] in (0, 234):
            if entry is not None:
                size = ENTRY_SIZE[entry]
                values["List"] = [fields(entry(block[i * size:(i + 1) * size])) for i in range(values["Entries"])]
            elif name == "rap_remote_tod":
                values.update(fields(TimeOfDay(block[:21])))
                volatile += [f[0] for f in TimeOfDay.structure]
            elif name == "rap_user_info_11":
                values.update(fields(UserInfo11(block[:86])))
                volatile += ["LastLogon", "PasswordAge", "NumLogons"]
            elif name == "rap_printq_info_2":
                values.update(fields(PrintQInfo2(block[:44])))
        values["DataLength"] = len(block)
        volatile += ["Convert", "DataLength", "Bytes", "List"] if name.startswith("rap_server") else ["Convert"]
        if name == "rap_share_enum":
            volatile.append("DataLength")
    return values, volatile + [k for k in HOST_DEPENDENT if k in values]


def listed_names(table):
    """The names both listing replies hold, in any order."""
    return sorted(e["FileName"] for n in ("find_first2", "find_next2") for e in table[n]["values"]["Entries"])


def prepare_share(root):
    (root / "data.bin").write_bytes(DATA)
    (root / "dir").mkdir()
    for i in range(FILES):
        (root / "dir" / f"entry{i:02}.txt").write_bytes(b"x" * i)
    for path in [root, root / "dir", *(root / "dir").iterdir(), root / "data.bin"]:
        os.chown(path, UID, UID)


def session(host):
    return Recording("SERVER", host, sess_port=139)


def capture_smbd(root):
    spool = qlntest.workdir("qln-spool-")
    os.chmod(spool, 0o1777)
    server = smbd_peer.Smbd(USER, PASSWORD, {SHARE: root}, printers={"lp": spool}).start()
    try:
        return capture(session(server.address), with_rap=True)
    finally:
        server.stop()


def capture_qlnd(root):
    extra = ("[smbserver/server/authentication/names={(*:0::0:)}]\n"
             f"[smbserver/server/shares/unix/disk/{SHARE}/path={{({root})}}]\n"
             f"[smbserver/server/shares/unix/disk/{SHARE}/type={{(0)}}]\n")
    server = h.Server(profile_extra=extra)
    h.write_accounts(server, [(USER, PASSWORD)])
    if server.start() != 0:
        raise AssertionError(server.output())
    server.wait_ready()
    try:
        return capture(session("127.0.0.1"), with_rap=False)
    finally:
        server.stop()


def capture_all():
    smbd_peer.private_etc([(USER, UID)])
    result = {}
    for server, run in (("smbd", capture_smbd), ("qlnd", capture_qlnd)):
        root = qlntest.workdir("qln-replies-")
        os.chmod(root, 0o755)
        prepare_share(root)
        result[server] = run(root)
    return result


def write(directory, captured):
    for server, replies in captured.items():
        target = pathlib.Path(directory) / server
        target.mkdir(parents=True, exist_ok=True)
        table = {}
        for name, raw in replies.items():
            text = raw.hex()
            (target / f"{name}.hex").write_text("\n".join(text[i:i + 64] for i in range(0, len(text), 64)) + "\n")
            values, volatile = decode(name, raw)
            table[name] = {"values": values, "volatile": sorted(set(volatile))}
        (target / "values.json").write_text(json.dumps(table, indent=1, sort_keys=True) + "\n")


def read_fixture(server, name):
    return bytes.fromhex((FIXTURES / server / f"{name}.hex").read_text().replace("\n", ""))


def test_committed_replies_decode_to_their_values():
    for server in ("smbd", "qlnd"):
        table = json.loads((FIXTURES / server / "values.json").read_text())
        for name, entry in table.items():
            values, _ = decode(name, read_fixture(server, name))
            assert values == entry["values"], (server, name, values, entry["values"])


def test_fresh_replies_match_the_committed_ones():
    captured = capture_all()
    for server, replies in captured.items():
        table = json.loads((FIXTURES / server / "values.json").read_text())
        assert sorted(replies) == sorted(table), (server, sorted(replies), sorted(table))
        fresh = {name: {"values": decode(name, raw)[0]} for name, raw in replies.items()}
        assert listed_names(fresh) == listed_names(table), server
        assert len(listed_names(table)) == FILES + 2, server
        for name in replies:
            values = fresh[name]["values"]
            skip = set(table[name]["volatile"])
            want = {k: v for k, v in table[name]["values"].items() if k not in skip}
            got = {k: v for k, v in values.items() if k not in skip}
            assert got == want, (server, name, got, want)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--write", metavar="DIR", help="capture both servers into DIR")
    args = parser.parse_args()
    if args.write:
        qlntest.bring_up_lo()
        write(args.write, capture_all())
        return
    qlntest.main([test_committed_replies_decode_to_their_values, test_fresh_replies_match_the_committed_ones])


if __name__ == "__main__":
    main()
