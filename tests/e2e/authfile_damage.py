"""A damaged SMB password file is reported, not silent: with the file cut
inside its second record, the user before the cut logs on in three engines
(two impacket sessions held open, then smbclient, which puts a file as that
user); the error log names the file and the offset of the damage once. Half
a record appended to the mended file is a new state of the file, reported
once more, and the second user is back."""
import os
import subprocess

import qlnd_helpers as h
import qlntest
from clients_basic import Session, Setup

ANN, ANN_UID, ANN_PW = "qlnann", 47611, "annpw"
BEA, BEA_UID, BEA_PW = "qlnbea", 47612, "beapw"
DAMAGED = "is damaged at byte offset"


def put_as(setup, user, password, name):
    """smbclient puts a file as user; the owner of what it wrote, or None."""
    out = setup.smbclient(f"put note.txt {name}", user=f"{user}%{password}")
    path = setup.root / name
    assert "NT_STATUS" not in out and path.exists(), (user, out)
    return path.stat().st_uid


def error_log_with(setup, line, what):
    """The error log once it holds line; engines write it as they go."""
    def holding():
        text = setup.server.error_log()
        return text if line in text else None
    return h.wait_for(holding, 10, what)


def test_a_damaged_password_file_is_reported_once_for_each_change():
    setup = Setup()  # its private /etc takes the accounts below too
    for user, uid in ((ANN, ANN_UID), (BEA, BEA_UID)):
        if subprocess.run(["id", user], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "-M", "-u", str(uid), "-s", "/bin/sh", user], check=True)
    (setup.local / "note.txt").write_bytes(b"note\n")
    # Both users write beside the share's owner.
    os.chmod(setup.root, 0o777)
    authfile = setup.server.authfile
    h.write_accounts(setup.server, [(ANN, ANN_PW), (BEA, BEA_PW)])
    os.truncate(authfile, 128 + 60)

    # Two sessions held open, so in two engines, then a third client.
    first, second = Session(ANN, ANN_PW), Session(ANN, ANN_PW)
    assert first.engine() != second.engine()
    assert put_as(setup, ANN, ANN_PW, "ann.txt") == ANN_UID
    line = f"The SMB password file {authfile} {DAMAGED} 128: the file ends inside a record."
    errors = error_log_with(setup, line, "the damage in the error log")
    assert errors.count(DAMAGED) == 1, errors

    # Mended, then half a record appended: the second user is back, and the
    # new damage is reported once.
    h.write_accounts(setup.server, [(ANN, ANN_PW), (BEA, BEA_PW)])
    with open(authfile, "ab") as f:
        f.write(b"\0" * 64)
    for n in range(2):
        assert put_as(setup, BEA, BEA_PW, f"bea{n}.txt") == BEA_UID
    assert put_as(setup, ANN, ANN_PW, "ann3.txt") == ANN_UID
    line = f"The SMB password file {authfile} {DAMAGED} 256: the file ends inside a record."
    errors = error_log_with(setup, line, "the second damage in the error log")
    assert errors.count(DAMAGED) == 2, errors
    first.close()
    second.close()
    setup.stop()


if __name__ == "__main__":
    qlntest.main([test_a_damaged_password_file_is_reported_once_for_each_change])
