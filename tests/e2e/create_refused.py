"""A put refused while qlnlockd cannot answer leaves the share as it was:
smbclient puts a new name and over an existing file while the daemon is
stopped (its answers never come); both fail, no file of the new name is left
behind, and every existing file keeps its bytes. Once the daemon answers
again the same put works."""
import os
import signal

import lockd_helpers
import qlnd_helpers as h
import qlntest
from clients_basic import Setup, tree_hashes

# Opens give up on the daemon after 2 s rather than the default 30.
LOCK_TIMEOUT = "[smbserver/lock/timeout={(2)}]\n"


def test_a_put_refused_in_a_lock_daemon_outage_leaves_no_file():
    setup = Setup(LOCK_TIMEOUT)
    payload = os.urandom(70_000)
    (setup.local / "payload.bin").write_bytes(payload)
    out = setup.smbclient("put payload.bin before.bin")
    assert "NT_STATUS" not in out, out
    before = tree_hashes(setup.root)

    serving = lockd_helpers.serving_pid(setup.lockd)
    os.kill(serving, signal.SIGSTOP)
    qlntest.on_cleanup(lambda: h.alive(serving) and os.kill(serving, signal.SIGCONT))
    # A new name, then existing files: over one put before, and one of the
    # share's own.
    for name in ("fresh.bin", "before.bin", "hello.txt"):
        out = setup.smbclient(f"put payload.bin {name}", timeout=60)
        assert "NT_STATUS_UNSUCCESSFUL" in out, (name, out)
    assert not (setup.root / "fresh.bin").exists(), "the refused put left its file behind"
    assert tree_hashes(setup.root) == before
    assert "locking/comms/failure" in setup.server.error_log()

    os.kill(serving, signal.SIGCONT)

    def put():
        return "NT_STATUS" not in setup.smbclient("put payload.bin fresh.bin", timeout=60)
    h.wait_for(put, 40, "a put once the daemon answers again")
    assert (setup.root / "fresh.bin").read_bytes() == payload
    setup.stop()


if __name__ == "__main__":
    qlntest.main([test_a_put_refused_in_a_lock_daemon_outage_leaves_no_file])
