"""An SMB1 logon in the form pysmb sends without extended security and with
NTLMv1 (use_ntlm_v2=False): its negotiate, which offers SMB2 dialects beside
"NT LM 0.12", then a session setup whose case-insensitive password is empty
and whose case-sensitive one is the 24-byte response made with the NT hash,
strings in Unicode. Built from impacket's structures; the logged-on
connection is handed back as an impacket SMBConnection."""
import struct

from impacket import nmb, ntlm, smb
from impacket.smbconnection import SMBConnection

PYSMB_DIALECTS = ("NT LM 0.12", "SMB 2.002", "SMB 2.???")
FLAGS2 = smb.SMB.FLAGS2_UNICODE | smb.SMB.FLAGS2_NT_STATUS | smb.SMB.FLAGS2_LONG_NAMES
CAPABILITIES = smb.SMB.CAP_UNICODE | smb.SMB.CAP_LARGE_FILES | smb.SMB.CAP_NT_SMBS | smb.SMB.CAP_USE_NT_ERRORS


class Refused(Exception):
    def __init__(self, error_class, error_code):
        super().__init__(f"session setup refused: class {error_class} code {error_code}")
        self.error = (error_class, error_code)


def negotiate(dialects=PYSMB_DIALECTS, name="SERVER", host="127.0.0.1", timeout=10):
    """(impacket SMB object, the raw negotiate reply) after the negotiate."""
    session = nmb.NetBIOSTCPSession("PYSMBCLIENT", name, host, nmb.TYPE_SERVER, 139, timeout)
    packet = smb.NewSMBPacket()
    packet["Flags1"] = smb.SMB.FLAGS1_PATHCASELESS | smb.SMB.FLAGS1_CANONICALIZED_PATHS
    # Extended security is asked for; the server's answer decides.
    packet["Flags2"] = FLAGS2 | smb.SMB.FLAGS2_EXTENDED_SECURITY
    command = smb.SMBCommand(smb.SMB.SMB_COM_NEGOTIATE)
    command["Data"] = b"".join(b"\x02" + d.encode() + b"\0" for d in dialects)
    packet.addCommand(command)
    session.send_packet(packet.getData())
    answer = session.recv_packet(timeout).get_trailer()
    conn = smb.SMB(name, host, sess_port=139, timeout=timeout, session=session, negPacket=answer)
    conn.set_flags(flags2=FLAGS2)
    return conn, answer


def _wide(text):
    return text.encode("utf-16-le") + b"\0\0"


def logon(user, password, domain="", dialects=PYSMB_DIALECTS, name="SERVER", host="127.0.0.1"):
    """An SMBConnection logged on as user; Refused with the error class and
    code when the server refuses the session setup."""
    conn, _ = negotiate(dialects, name, host)
    challenge = conn._dialects_data["Challenge"]
    response = ntlm.get_ntlmv1_response(ntlm.compute_nthash(password), challenge)
    assert len(response) == 24

    setup = smb.SMBCommand(smb.SMB.SMB_COM_SESSION_SETUP_ANDX)
    setup["Parameters"] = smb.SMBSessionSetupAndX_Parameters()
    setup["Parameters"]["MaxBuffer"] = 16644
    setup["Parameters"]["MaxMpxCount"] = 10
    setup["Parameters"]["VCNumber"] = 0
    setup["Parameters"]["SessionKey"] = conn._dialects_parameters["SessionKey"]
    setup["Parameters"]["AnsiPwdLength"] = 0
    setup["Parameters"]["UnicodePwdLength"] = len(response)
    setup["Parameters"]["Capabilities"] = CAPABILITIES
    # Header 32, word count 1, 13 words, byte count 2: the strings after the
    # response start at an odd offset and take a pad byte.
    data = response
    if (32 + 1 + 26 + 2 + len(data)) % 2:
        data += b"\0"
    data += _wide(user) + _wide(domain) + _wide("Python") + _wide("pysmb")
    setup["Data"] = data
    packet = smb.NewSMBPacket()
    packet.addCommand(setup)
    conn.sendSMB(packet)
    reply = conn.recvSMB()
    if reply["ErrorClass"] != 0 or reply["ErrorCode"] != 0:
        conn.close_session()
        raise Refused(reply["ErrorClass"], reply["ErrorCode"])
    conn.set_uid(reply["Uid"])
    action = struct.unpack_from("<H", smb.SMBCommand(reply["Data"][0])["Parameters"], 4)[0]
    connection = SMBConnection(existingConnection=conn)
    connection.action = action
    return connection
