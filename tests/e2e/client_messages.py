"""The SMB client's requests, built from its records and its encoder, read
the same in independent decoders: impacket's SMB1 structures give back the
values the records were filled with, and tshark decodes every message with
no malformed or warning item.

The messages come from the smbclient_messages program: one JSON line each,
with the bytes and the values expected (see smbclient/tests/messages)."""
import binascii
import json
import subprocess
import tempfile

from impacket import smb
from impacket.structure import Structure

import qlntest as t


class LanManSessionSetupParameters(smb.SMBAndXCommand_Parameters):
    """SESSION_SETUP_ANDX words of the pre-NT dialects (10 words)."""
    structure = (
        ("MaxBuffer", "<H"),
        ("MaxMpxCount", "<H"),
        ("VCNumber", "<H"),
        ("SessionKey", "<L"),
        ("AnsiPwdLength", "<H"),
        ("_reserved", "<L=0"),
    )


class LanManSessionSetupData(Structure):
    """Its byte area: the password, then four 8-bit strings."""
    structure = (
        ("AnsiPwdLength", "_-AnsiPwd", 'self["AnsiPwdLength"]'),
        ("AnsiPwd", ":"),
        ("Account", "z"),
        ("PrimaryDomain", "z"),
        ("NativeOS", "z"),
        ("NativeLanMan", "z"),
    )


LOCAL_CLASSES = {
    "LanManSessionSetupParameters": LanManSessionSetupParameters,
    "LanManSessionSetupData": LanManSessionSetupData,
}


def structure_class(name):
    if name in LOCAL_CLASSES:
        return LOCAL_CLASSES[name]
    cls = getattr(smb, name, None)
    if cls is None:
        raise AssertionError(f"impacket has no structure {name}")
    return cls


def messages():
    program = t.BUILD_DIR / "smbclient" / "smbclient_messages"
    out = subprocess.run([str(program)], capture_output=True, text=True, timeout=60, check=True).stdout
    found = [json.loads(line) for line in out.splitlines() if line.strip()]
    assert found, "the message program printed no message"
    return found


def text_of(value, unicode):
    """A peer's string field as text: terminators and a leading pad gone."""
    if isinstance(value, str):
        return value.rstrip("\0")
    raw = bytes(value)
    if unicode:
        if len(raw) % 2 == 1:
            raw = raw[1:] if raw[:1] == b"\0" else raw[:-1]
        return raw.decode("utf-16-le").rstrip("\0")
    return raw.decode("latin-1").rstrip("\0")


def same(expected, value, unicode):
    if isinstance(expected, int):
        return expected == value
    if expected.startswith("hex:"):
        return binascii.unhexlify(expected[4:]) == bytes(value)
    return expected == text_of(value, unicode)


def compare(name, where, expected, structure, unicode):
    for field, want in expected.items():
        have = structure[field]
        if not same(want, have, unicode):
            raise AssertionError(f"{name}: {where} {field}: impacket read {have!r}, expected {want!r}")


def dialects(data):
    names = []
    for entry in bytes(data).split(b"\x02")[1:]:
        assert entry.endswith(b"\0"), entry
        names.append(entry[:-1].decode("latin-1"))
    return names


def check_in_impacket(message):
    name, expect = message["name"], message["expect"]
    raw = binascii.unhexlify(message["hex"])
    packet = smb.NewSMBPacket(data=raw)
    compare(name, "header", expect["header"], packet, False)
    command = smb.SMBCommand(packet["Data"][0])
    assert command["WordCount"] == expect["WordCount"], (name, command["WordCount"])
    assert len(command["Data"]) == expect["ByteCount"], (name, len(command["Data"]))
    assert 32 + 3 + 2 * command["WordCount"] + len(command["Data"]) == len(raw), f"{name}: trailing bytes"
    if "params_class" in expect:
        params = structure_class(expect["params_class"])(command["Parameters"])
        compare(name, "words", expect.get("params", {}), params, False)
    if "dialects" in expect:
        assert dialects(command["Data"]) == expect["dialects"], (name, dialects(command["Data"]))
    if "data_class" in expect:
        flags = expect.get("data_flags", 0)
        cls = structure_class(expect["data_class"])
        if issubclass(cls, smb.AsciiOrUnicodeStructure):
            data = cls(flags=flags)
        else:
            data = cls()
        for field, value in expect.get("data_preset", {}).items():
            data[field] = value
        data.fromString(command["Data"])
        compare(name, "data", expect.get("data", {}), data, flags & smb.SMB.FLAGS2_UNICODE)


def test_requests_read_back_in_impacket():
    for message in messages():
        check_in_impacket(message)


WARNING = 0x00600000


def test_requests_decode_cleanly_in_tshark():
    found = messages()
    with tempfile.TemporaryDirectory(prefix="qln-messages-") as scratch:
        dump = f"{scratch}/messages.txt"
        capture = f"{scratch}/messages.pcap"
        with open(dump, "w") as f:
            for message in found:
                raw = binascii.unhexlify(message["hex"])
                frame = bytes([0, len(raw) >> 16, (len(raw) >> 8) & 0xFF, len(raw) & 0xFF]) + raw
                for offset in range(0, len(frame), 16):
                    chunk = frame[offset:offset + 16]
                    f.write(f"{offset:06x} " + " ".join(f"{b:02x}" for b in chunk) + "\n")
                f.write("\n")
        t.run(["text2pcap", "-q", "-T", "40000,139", dump, capture], check=True)
        fields = t.run(["tshark", "-n", "-r", capture, "-o", "tcp.analyze_sequence_numbers:FALSE",
                        "-T", "fields", "-E", "separator=|", "-e", "frame.number", "-e", "frame.protocols",
                        "-e", "_ws.malformed", "-e", "_ws.expert.severity", "-e", "_ws.expert.message"],
                       check=True).stdout.splitlines()
    assert len(fields) == len(found), f"tshark saw {len(fields)} frames for {len(found)} messages"
    for message, line in zip(found, fields):
        number, protocols, malformed, severities, texts = (line.split("|") + [""] * 5)[:5]
        assert "smb" in protocols.split(":"), f"{message['name']}: not decoded as SMB ({protocols})"
        assert not malformed, f"{message['name']}: malformed in tshark"
        for severity in filter(None, severities.split(",")):
            assert int(severity, 0) < WARNING, f"{message['name']}: tshark expert item {texts}"


if __name__ == "__main__":
    t.main([test_requests_read_back_in_impacket, test_requests_decode_cleanly_in_tshark])
