"""pysmb's logon without extended security (NTLMv1, use_ntlm_v2=False):
the NT response alone, in the case-sensitive password field, logs on with
the right password and is refused with a wrong one, after pysmb's negotiate
that offers SMB2 dialects beside "NT LM 0.12" in either order; the session
then connects to a share, lists and reads it."""
import io
import os
import struct

import pysmb_session
import qlntest
import qlnd_helpers as h

ALICE, = qlntest.free_ids(47741)
DISK = "smbserver/server/shares/unix/disk"


def start():
    share = qlntest.workdir("qln-pysmb-share-")
    os.chmod(share, 0o755)
    (share / "hello.txt").write_text("hello from qlnd\n")
    server = h.Server(profile_extra=(
        "[smbserver/server/authentication/names={(*:0::0:)}]\n"
        "[smbserver/server/diagnostics/filter={(session/authentication/*)}]\n"
        f"[{DISK}/share/path={{({share})}}]\n[{DISK}/share/type={{(0)}}]\n"
        f"[{DISK}/share/privileges={{(*:*:1:*:*:r)}}]\n"))
    h.write_accounts(server, [("qlnalice", "alicepw")])
    assert server.start() == 0, server.output()
    server.wait_ready()
    return server


def test_negotiate_picks_nt_lm_with_smb2_offered():
    server = start()
    for dialects in (pysmb_session.PYSMB_DIALECTS, ("SMB 2.002", "SMB 2.???", "NT LM 0.12")):
        conn, answer = pysmb_session.negotiate(dialects)
        assert answer[:4] == b"\xffSMB", ("an SMB1 reply", dialects, answer[:8].hex())
        assert answer[32] == 17, ("the NT form", dialects, answer[32])
        index, mode = struct.unpack_from("<HB", answer, 33)
        assert dialects[index] == "NT LM 0.12", (dialects, index)
        capabilities = struct.unpack_from("<I", answer, 33 + 19)[0]
        assert capabilities & 0x80000000 == 0 and mode & 2, "no extended security; encrypted passwords"
        assert len(conn._dialects_data["Challenge"]) == 8
        conn.close_session()
    assert server.stop() == []


def test_nt_response_alone_logs_on():
    qlntest.add_user("qlnalice", ALICE)
    server = start()
    for dialects in (pysmb_session.PYSMB_DIALECTS, ("SMB 2.002", "SMB 2.???", "NT LM 0.12")):
        c = pysmb_session.logon("qlnalice", "alicepw", dialects=dialects)
        assert c.action == 0, "a user, not a guest"
        names = sorted(f.get_longname() for f in c.listPath("share", "*"))
        assert names == [".", "..", "hello.txt"], names
        got = io.BytesIO()
        c.getFile("share", "hello.txt", got.write)
        assert got.getvalue() == b"hello from qlnd\n"
        c.close()

    try:
        pysmb_session.logon("qlnalice", "wrongpw")
        raise AssertionError("a wrong password was accepted")
    except pysmb_session.Refused as err:
        assert err.error == (2, 4), f"ERRSRV/ERRaccess, got {err.error}"

    assert server.stop() == []
    log = server.engine_events()
    assert "\tsession/authentication/success\tqlnalice\tuser\t127.0.0.1:" in log, log
    assert "\tsession/authentication/failure\tqlnalice\tinvalid password\t127.0.0.1:" in log, log


if __name__ == "__main__":
    qlntest.main([test_negotiate_picks_nt_lm_with_smb2_offered, test_nt_response_alone_logs_on])
