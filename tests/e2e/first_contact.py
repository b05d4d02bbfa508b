"""What a first-time user meets with Debian 12's own clients: a client that
speaks only SMB2 (smbclient at its defaults) is turned away at once instead
of waiting out its time-out; with the options the README gives it lists the
shares, without an error report about browse lists while the name server is
off; and the session setup names the host's system."""
import struct
import time

import qlntest
import qlnd_helpers as h
import smbd_peer

NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]
PROFILE = ("[smbserver/server/authentication/names={(*:0::0:)}]\n"
           "[smbserver/server/msrpc/enable={(1)}]\n")


def start(work):
    share = work / "share"
    share.mkdir()
    key = "smbserver/server/shares/unix/disk/files"
    extra = (f"[{key}/path={{({share})}}]\n[{key}/type={{(0)}}]\n[{key}/active={{(1)}}]\n"
             f"[{key}/browsable={{(1)}}]\n[{key}/privileges={{(*:*:1:*:*:rw)}}]\n"
             # A naming directory without a name server: nobody writes browse lists there.
             f"[smbserver/netbios/ip/naming/dir={{({work})}}]\n")
    server = h.Server(profile_extra=PROFILE + extra)
    h.write_accounts(server, [("qlnalice", "secret")])
    assert server.start() == 0, server.output()
    server.wait_ready()
    return server


def test_debian_clients_at_their_defaults_and_with_nt1():
    smbd_peer.private_etc([("qlnalice", 47801)])
    server = start(qlntest.workdir("qln-first-"))

    began = time.monotonic()
    r = qlntest.run(["smbclient", "-L", "//127.0.0.1", "-N"], timeout=30)
    elapsed = time.monotonic() - began
    assert r.returncode != 0, r
    # A refusal, not the client's own 20 s time-out; loose, as a loaded
    # machine stretches even a quick refusal.
    assert elapsed < 10.0, f"an SMB2-only client waited {elapsed:.1f} s for an answer that never comes"
    assert "NT_STATUS_IO_TIMEOUT" not in r.stdout + r.stderr, r

    r = qlntest.run(["smbclient", "-L", "//127.0.0.1", "-U", "qlnalice%secret", *NT1], timeout=30)
    assert r.returncode == 0 and "files" in r.stdout, r
    assert "Failed to read browse list" not in server.error_log(), server.error_log()
    assert server.stop() == []


def test_native_os_names_the_host():
    server = h.Server(profile_extra=PROFILE)
    assert server.start() == 0, server.output()
    server.wait_ready()
    sock, answer = h.call(139)
    assert answer == b"\x82\0\0\0", answer
    header = struct.pack("<4sBIBHH8sHHHHH", b"\xffSMB", 0, 0, 0x08, 0x0001, 0, b"", 0, 0xFFFF, 1, 0, 1)
    sock.sendall(h.packet(0, header[:4] + b"\x72" + header[5:] + b"\0" + struct.pack("<H", 12) + b"\x02NT LM 0.12\0"))
    head = h.recv_exactly(sock, 4)
    h.recv_exactly(sock, (head[2] << 8) | head[3])
    words = struct.pack("<BBHHHHIHHII", 0xFF, 0, 0, 16644, 2, 0, 0, 0, 0, 0, 0)
    data = b"guest\0WG\0Unix\0Raw\0"
    setup = header[:4] + b"\x73" + header[5:] + bytes([len(words) // 2]) + words + struct.pack("<H", len(data)) + data
    sock.sendall(h.packet(0, setup))
    head = h.recv_exactly(sock, 4)
    reply = h.recv_exactly(sock, (head[2] << 8) | head[3])
    sock.close()
    machine = qlntest.run(["uname", "-m"]).stdout.strip()
    assert b"QUORLEARCH" not in reply, reply
    assert (machine + " ").encode() in reply, (machine, reply)
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_debian_clients_at_their_defaults_and_with_nt1, test_native_os_names_the_host])
