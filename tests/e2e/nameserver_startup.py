"""The name server inside qlnd's connection manager: start-up failures that
end the server with exit status 1, per-interface sockets with two interfaces
on one subnet, a server that answers nothing it has no name for, and an
interface without a broadcast address that is served all the same."""
import os
import pathlib
import re
import socket
import subprocess
import time

import nameserver_setup as ns
import qlntest
import qlnd_helpers as h

NT1 = ["--option=client min protocol=NT1", "--option=client max protocol=NT1",
       "--option=client ipc min protocol=NT1", "--option=client ipc max protocol=NT1"]

NAMES = "[smbserver/server/authentication/names={(*:0::0:)}]\n"
KEY = "smbserver/netbios/ip/naming/"


def veth(name, address, broadcast="+"):
    """A veth pair in this namespace, name carrying address/24."""
    subprocess.run(["ip", "link", "add", name, "type", "veth", "peer", "name", name + "p"], check=True)
    qlntest.on_cleanup(lambda: subprocess.run(["ip", "link", "del", name], check=False, capture_output=True))
    subprocess.run(["ip", "addr", "add", f"{address}/24", "brd", broadcast, "dev", name], check=True)
    for link in (name, name + "p"):
        subprocess.run(["ip", "link", "set", link, "up"], check=True)


def naming_server(interfaces, extra=""):
    server = h.Server(profile_extra=NAMES)
    naming = server.work / "naming"
    naming.mkdir(mode=0o755)
    path = server.profile / "current.prf"
    patterns = "".join(f"({i})" for i in interfaces)
    text = path.read_text().replace(f"[{KEY}run={{(0)}}]", f"[{KEY}run={{(1)}}]")
    text += f"[{KEY}dir={{({naming})}}]\n[{KEY}interfaces={{{patterns}}}]\n" + extra
    path.write_text(text)
    return server


def qlnd_processes():
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if (entry / "comm").read_text().strip() == "qlnd" and h.alive(int(entry.name)):
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


def exit_statuses_until_gone(timeout=20):
    """The exit statuses of the orphans this test (pid 1 of its namespace)
    reaps until no qlnd process is left."""
    statuses = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            pid = 0
        if pid:
            statuses.append(os.waitstatus_to_exitcode(status))
            continue
        if not qlnd_processes():
            # One may have ended between the wait and the look: reap it too.
            while True:
                try:
                    pid, status = os.waitpid(-1, os.WNOHANG)
                except ChildProcessError:
                    return statuses
                if not pid:
                    return statuses
                statuses.append(os.waitstatus_to_exitcode(status))
        time.sleep(0.05)
    raise AssertionError(f"qlnd still running: {qlnd_processes()}")


def test_start_up_failures_end_the_server():
    veth("nsbad", "10.77.2.5", broadcast="10.77.2.127")
    cases = [
        (["nomatch*"], "Couldn't find any valid broadcast interfaces"),
        (["nsbad"], "nsbad"),
    ]
    for interfaces, report in cases:
        server = naming_server(interfaces)
        assert server.start() == 0, server.output()
        statuses = exit_statuses_until_gone()
        assert 1 in statuses, (interfaces, statuses, server.error_log())
        assert report in server.error_log(), server.error_log()


def listening(port):
    out = qlntest.run(["ss", "-H", "-u", "-l", "-n", f"sport = :{port}"]).stdout
    return sorted(line.split()[3].rsplit(":", 1)[0] for line in out.splitlines())


def test_bind_setting_with_two_interfaces_on_one_subnet():
    veth("nsa", "10.77.3.1")
    veth("nsb", "10.77.3.2")
    server = naming_server(["nsa", "nsb"], f"[{KEY}behaviour/bind={{(1)}}]\n")
    assert server.start() == 0, server.output()
    server.wait_ready()
    # Each interface on its own address, the shared broadcast address once,
    # and any address.
    for port in (137, 138):
        assert listening(port) == ["0.0.0.0", "10.77.3.1", "10.77.3.2", "10.77.3.255"], listening(port)
    assert "nameserver/" not in server.error_log(), server.error_log()
    assert server.stop() == []


def query(name, kind=0x20):
    body = h.encode_name(name, kind) + b"\x00\x20\x00\x01"
    return b"\x55\x66\x01\x10\x00\x01\x00\x00\x00\x00\x00\x00" + body


def test_answers_nothing_it_holds_no_name_for():
    qlntest.peer_namespace("nspeer", "nsq", "10.77.4.1", "nsqp", "10.77.4.2")
    server = naming_server(["nsq"])
    assert server.start() == 0, server.output()
    server.wait_ready()
    for payload in (query("NOSUCHNAME"), b"\x00\x01garbage", b""):
        r = qlntest.run(qlntest.in_namespace("nspeer", [
            "/usr/bin/python3", "-c",
            "import socket,sys\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
            "s.settimeout(1.5)\n"
            f"s.sendto({payload!r},('10.77.4.1',137))\n"
            "try:\n print(s.recvfrom(2000))\nexcept socket.timeout:\n print('silent')\n"]))
        assert r.stdout.strip() == "silent", (payload, r.stdout, r.stderr)
    r = qlntest.run(qlntest.in_namespace("nspeer", ["nmblookup", "-B", "10.77.4.255", "NOSUCHNAME"]), timeout=30)
    assert "name_query failed" in r.stdout, r.stdout
    assert all(h.alive(p) for p in server.everyone())
    assert server.stop() == []
    # Every socket went with the name server.
    assert listening(137) == [] and listening(138) == []


def test_an_interface_without_broadcast_address_is_served():
    # As a plain `ip addr add` leaves it: the kernel reports 0.0.0.0.
    qlntest.peer_namespace("nspeer", "v0", "10.213.0.1", "v0p", "10.213.0.2", local_broadcast=False)
    share = "smbserver/server/shares/unix/disk/pub"
    server = naming_server(["v0"], f"[{KEY}names={{(SRV:WG:*:1::)}}]\n[{share}/path={{(/tmp)}}]\n"
                                   f"[{share}/type={{(0)}}]\n[{share}/active={{(1)}}]\n"
                                   f"[{share}/browsable={{(1)}}]\n[{share}/comment={{(Still served)}}]\n")
    assert server.start() == 0, server.output()
    server.wait_ready()
    conf = ns.peer_conf("qln-nsbrd-", "v0p", "WG")
    answered = qlntest.until(lambda: "10.213.0.1 SRV<00>" in qlntest.run(qlntest.in_namespace(
        "nspeer", ["nmblookup", "-s", conf, "-B", "10.213.0.255", "SRV"]), timeout=30).stdout, 30)
    assert answered, server.error_log()
    r = qlntest.run(qlntest.in_namespace("nspeer", ["smbclient", "-s", conf, "-L", "//10.213.0.1", "-p", "139",
                                                    "-N", *NT1]), timeout=60)
    assert re.search(r"pub\s+Disk\s+Still served", r.stdout + r.stderr), r.stdout + r.stderr
    errors = server.error_log()
    assert errors.count("The interface v0 has no broadcast address: 10.213.0.255") == 1, errors
    assert "does not match" not in errors, errors
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_start_up_failures_end_the_server, test_bind_setting_with_two_interfaces_on_one_subnet,
                  test_answers_nothing_it_holds_no_name_for, test_an_interface_without_broadcast_address_is_served])
