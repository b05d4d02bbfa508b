"""Replies of two real servers read through the client's reply records:
Debian's smbd (NT1, NTLM, on 127.0.0.2:139) and qlnd (127.0.0.1:139) are
asked for session and tree set-up by impacket without extended security and
without NT status codes, as the client asks; every reply is captured, and
what our records read from it must equal what impacket reads. The committed
fixtures (smbclient/tests/fixtures/replies.jsonl) must read the same way;
run with --write-fixtures to capture them anew."""
import binascii
import json
import os
import pathlib
import subprocess
import sys

from impacket import nmb, smb
from impacket.smbconnection import SMB_DIALECT, SMBConnection

import disk_shares as d
import qlntest as t

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "smbclient" / "tests" / "fixtures" / "replies.jsonl"
PASSWORD = "rootpw"
CAPTURED = []
_recv = nmb.NetBIOSTCPSession.recv_packet


def _recording(self, timeout=None):
    packet = _recv(self, timeout)
    CAPTURED.append(packet.get_trailer())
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
UNICODE_LONG_NAMES = smb.SMB.FLAGS2_UNICODE | smb.SMB.FLAGS2_LONG_NAMES
KNOWN_CAPABILITIES = 0x53FF  # the bits the client's record names


def start_smbd():
    work = t.workdir("qln-smbd-")
    for sub in ("private", "lock", "state", "cache", "pid", "share"):
        (work / sub).mkdir()
    os.chmod(work / "share", 0o777)
    conf = work / "smb.conf"
    conf.write_text(f"""[global]
  server min protocol = NT1
  ntlm auth = yes
  interfaces = 127.0.0.2/8
  bind interfaces only = yes
  smb ports = 139
  disable netbios = yes
  workgroup = QLNTEST
  private dir = {work}/private
  lock directory = {work}/lock
  state directory = {work}/state
  cache directory = {work}/cache
  pid directory = {work}/pid
  passdb backend = tdbsam:{work}/private/passdb.tdb
  log file = {work}/log.%m
  server role = standalone server
[PUBLIC]
  path = {work}/share
  read only = no
""")
    subprocess.run(["smbpasswd", "-c", str(conf), "-a", "-s", "root"], input=f"{PASSWORD}\n{PASSWORD}\n",
                   text=True, check=True, capture_output=True, timeout=30)
    server = t.start(["smbd", "--foreground", "--no-process-group", "--debug-stdout", "-s", str(conf)],
                     work / "smbd.out")
    t.wait_port(139, host="127.0.0.2", timeout=20, program=server)
    return server


def capture(host):
    """Negotiate, session setup and tree connect; the replies by command."""
    CAPTURED.clear()
    c = SMBConnection(remoteName="SERVER", remoteHost=host, sess_port=139, manualNegotiate=True)
    c.negotiateSession(SMB_DIALECT, flags2=UNICODE_LONG_NAMES)
    c.login("root", PASSWORD)
    c.connectTree("PUBLIC")
    c.close()
    replies = {}
    for raw in CAPTURED:
        if raw[:4] == b"\xffSMB" and raw[4] not in replies:
            replies[raw[4]] = raw
    return replies


def impacket_values(raw):
    packet = smb.NewSMBPacket(data=raw)
    command = smb.SMBCommand(packet["Data"][0])
    unicode = packet["Flags2"] & smb.SMB.FLAGS2_UNICODE
    words, data = {}, {}
    data_start = 32 + 1 + 2 * command["WordCount"] + 2
    block = command["Data"]
    if packet["Command"] == smb.SMB.SMB_COM_NEGOTIATE:
        p = smb.SMBNTLMDialect_Parameters(command["Parameters"])
        words = {"index": p["DialectIndex"], "security_level": p["SecurityMode"] & 1,
                 "encrypted_passwords": p["SecurityMode"] >> 1 & 1, "maxmpxcount": p["MaxMpxCount"],
                 "maxvcs": p["MaxNumberVcs"], "maxbufsize": p["MaxBufferSize"], "maxrawsize": p["MaxRawSize"],
                 "sesskey": p["SessionKey"], "capabilities": p["Capabilities"] & KNOWN_CAPABILITIES,
                 "systemtime": p["HighDateTime"] << 32 | p["LowDateTime"], "timezone": p["ServerTimeZone"],
                 "keylength": p["ChallengeLength"]}
        n = p["ChallengeLength"]
        data = {"key": "hex:" + block[:n].hex(), "oemdomain": "hex:" + block[n:].hex()}
    elif packet["Command"] == smb.SMB.SMB_COM_SESSION_SETUP_ANDX:
        p = smb.SMBSessionSetupAndXResponse_Parameters(command["Parameters"])
        words = {"guest": p["Action"] & 1}
        if unicode and data_start % 2 == 1:
            block = block[1:]  # impacket reads no pad byte
        r = smb.SMBSessionSetupAndXResponse_Data(flags=packet["Flags2"], data=block)
        data = {"nativeos": text(r["NativeOS"], unicode), "nativelanman": text(r["NativeLanMan"], unicode),
                "domain": text(r["PrimaryDomain"], unicode)}
    elif packet["Command"] == smb.SMB.SMB_COM_TREE_CONNECT_ANDX:
        p = smb.SMBTreeConnectAndXResponse_Parameters(command["Parameters"])
        words = {"support_search_bits": p["OptionalSupport"] & 1}
        service_end = bytes(block).index(b"\0") + 1
        r = smb.SMBTreeConnectAndXResponse_Data(flags=packet["Flags2"])
        r["PadLen"] = 1 if unicode and (data_start + service_end) % 2 == 1 else 0
        r.fromString(block)
        data = {"service": text(r["Service"], False), "nativefs": text(r["NativeFileSystem"], unicode)}
    return {"command": packet["Command"], "errclass": packet["ErrorClass"], "errcode": packet["ErrorCode"],
            "flag_response": packet["Flags1"] >> 7 & 1, "flag_unicode": 1 if unicode else 0,
            "tid": packet["Tid"], "uid": packet["Uid"], "mid": packet["Mid"],
            "wordcount": command["WordCount"], "bytecount": len(command["Data"]), "words": words, "data": data}


def text(value, unicode):
    if isinstance(value, str):
        return value.rstrip("\0")
    raw = bytes(value)
    return (raw.decode("utf-16-le") if unicode else raw.decode("latin-1")).rstrip("\0")


def ours(raws):
    program = t.BUILD_DIR / "smbclient" / "smbclient_messages"
    out = subprocess.run([str(program), "--replies"], input="".join(r.hex() + "\n" for r in raws),
                         capture_output=True, text=True, timeout=60, check=True).stdout
    return [json.loads(line) for line in out.splitlines()]


def check(entries):
    decoded = ours([binascii.unhexlify(e["hex"]) for e in entries])
    assert len(decoded) == len(entries)
    for entry, mine in zip(entries, decoded):
        where = f"{entry['server']} {entry['name']}"
        assert mine.pop("valid") == 1, f"{where}: our records found the reply invalid"
        assert mine == entry["impacket"], f"{where}:\n ours     {mine}\n impacket {entry['impacket']}"


NAMES = {0x72: "NEGOTIATE", 0x73: "SESSION_SETUP_ANDX", 0x75: "TREE_CONNECT_ANDX"}


def live_entries():
    """One server at a time: qlnd listens on every address of port 139."""
    entries = []
    for server, host, start in (("smbd", "127.0.0.2", start_smbd),
                                ("qlnd", "127.0.0.1", lambda: d.start(d.share("PUBLIC", d.share_dir())))):
        program = start()
        replies = capture(host)
        program.stop()
        for command, name in NAMES.items():
            assert command in replies, f"{server} sent no {name} reply"
            raw = replies[command]
            entries.append({"server": server, "name": name, "hex": raw.hex(), "impacket": impacket_values(raw)})
    return entries


def test_live_replies_read_as_impacket_reads_them():
    entries = live_entries()
    check(entries)
    if "--write-fixtures" in sys.argv:
        FIXTURES.write_text("".join(json.dumps(e, sort_keys=True) + "\n" for e in entries))


def test_committed_fixtures_read_as_impacket_reads_them():
    entries = [json.loads(line) for line in FIXTURES.read_text().splitlines() if line.strip()]
    assert {e["server"] for e in entries} == {"smbd", "qlnd"}
    for e in entries:
        assert impacket_values(binascii.unhexlify(e["hex"])) == e["impacket"], e["name"]
    check(entries)


if __name__ == "__main__":
    tests = [test_live_replies_read_as_impacket_reads_them]
    if "--write-fixtures" not in sys.argv:
        tests.append(test_committed_fixtures_read_as_impacket_reads_them)
    t.main(tests)
