"""Server enumeration over RAP (NetServerEnum2 on \\PIPE\\LANMAN) from
browse-list files that an independent writer lays out here: smbclient -L's
Server and Workgroup sections, net rap's server and domain listings, the
choice of list by called name, domain or the client's own workgroup, level
100 under an exchange name, and names that try to leave the naming
directory."""
import os
import socket
import struct
import subprocess
import time

import disk_shares as d
import qlntest
import qlnd_helpers as h
import rap_client
from ipc_rap import capture, check_capture

ACCOUNTS = [("qlnalice", "alicepw")]
STATUS_MORE_DATA, STATUS_NOT_SUPPORTED, STATUS_NO_BROWSERS = 234, 50, 6118
SV_DOMAIN_ENUM = 0x80000000
LATER = int(time.time()) + 3600
EARLIER = int(time.time()) - 3600


def entry(name, comment="", address="0.0.0.0", kind=0x00000003, expiry=LATER, subnet=0):
    """One browse entry: name, comment, address (network order), type,
    expiry, a reserved word and the subnet word."""
    return (name.encode() + b"\0" + comment.encode() + b"\0" + socket.inet_aton(address)
            + struct.pack("<IIII", kind, expiry, 0, subnet))


def write_list(directory, stem, servers, entries):
    """A list file as the master browser leaves it: the dump container's
    length and sequence words in host order, then the count and entries."""
    payload = struct.pack("<I", len(entries)) + b"".join(entries)
    path = directory / f"{stem}.{'serverlist' if servers else 'wgrouplist'}"
    path.write_bytes(struct.pack("=II", len(payload), 1) + payload)
    os.chmod(path, 0o644)


class Browser:
    """qlnd whose naming directory holds the fixtures the test writes."""

    def __init__(self):
        self.top = qlntest.workdir("qln-browse-")
        os.chmod(self.top, 0o755)
        self.naming = self.top / "naming"
        self.naming.mkdir(mode=0o755)
        self.server = h.Server(profile_extra=d.NAMES + f"[smbserver/netbios/ip/naming/dir={{({self.naming})}}]\n")
        h.write_accounts(self.server, ACCOUNTS)
        assert self.server.start() == 0, self.server.output()
        self.server.wait_ready()

    def servers(self, stem, entries):
        write_list(self.naming, stem, True, entries)

    def workgroups(self, stem, entries):
        write_list(self.naming, stem, False, entries)


def rap(called="SERVER", calling="QLNCLIENT", host="127.0.0.1", user="qlnalice", password="alicepw"):
    return rap_client.session(user, password, called=called, host=host, calling=calling)


def names(result):
    return [e[0] for e in result[3]]


def test_smbclient_and_net_rap_list_servers_and_workgroups():
    b = Browser()
    servers = [entry("SERVER", "qlnd under test", "127.0.0.1", 0x0000020B),
               entry("ALPHA", "alpha's files", "10.0.0.2", 0x00001003),
               entry("BETA", "", "10.0.0.3", 0x00000003)]
    workgroups = [entry("WG", "SERVER", kind=SV_DOMAIN_ENUM), entry("OTHERWG", "OTHERMASTER", kind=SV_DOMAIN_ENUM)]
    # smbclient -L names no domain: the lists under the name it called.
    for stem in ("WG", "127.0.0.1"):
        b.servers(stem, servers)
        b.workgroups(stem, workgroups)
    for auth in (["-U", "qlnalice%alicepw"], ["-N"]):
        r = qlntest.run(["smbclient", "-L", "//127.0.0.1", *auth, *d.SMBCLIENT_NT1], timeout=30)
        out = r.stdout + r.stderr
        lines = [" ".join(line.split()) for line in out.splitlines()]
        assert "ALPHA alpha's files" in lines, out
        assert "BETA" in lines, out
        assert "WG SERVER" in lines and "OTHERWG OTHERMASTER" in lines, out
        assert "ipc$ ipc" in " ".join(lines).lower(), out

    net = ["net", "rap", "-S", "127.0.0.1", "-I", "127.0.0.1", "-U", "qlnalice%alicepw",
           "--option=client min protocol=NT1", "--option=client max protocol=NT1",
           "--option=client ntlmv2 auth=no",
           "--option=client ipc min protocol=NT1", "--option=client ipc max protocol=NT1",
           "--option=client signing=auto", "--option=client ipc signing=auto"]
    # net exits 1 after a listing with entries (it returns its client call's
    # boolean), so the listings themselves are checked.
    r = qlntest.run(net[:2] + ["server", "domain", "-w", "WG"] + net[2:], timeout=30)
    assert "ALPHA" in r.stdout and "BETA" in r.stdout, (r.returncode, r.stdout + r.stderr)
    r = qlntest.run(net[:2] + ["domain", "-w", "WG"] + net[2:], timeout=30)
    assert "OTHERWG" in r.stdout and "OTHERMASTER" in r.stdout, (r.returncode, r.stdout + r.stderr)


def test_list_chosen_by_called_name_domain_or_client_workgroup():
    b = Browser()
    cap, dump = capture(b.top)
    b.servers("WG", [entry("ALPHA"), entry("alpha"), entry("QLNCLIENT", expiry=EARLIER),
                     entry("NOTYPE", kind=0)])
    b.servers("SALES", [entry("QLNCLIENT"), entry("SALESBOX", "sales")])
    b.workgroups("all_the_workgroups", [entry("WG", kind=SV_DOMAIN_ENUM), entry("SALES", kind=SV_DOMAIN_ENUM)])

    # Called by the workgroup's name, no domain: that workgroup's list;
    # names that differ in case only go once, entries without type bits never.
    assert names(rap(called="WG").enum()) == ["ALPHA", "QLNCLIENT"]
    # A domain in lower case is looked up in upper case.
    assert names(rap().enum(domain="sales")) == ["QLNCLIENT", "SALESBOX"]
    # No domain: the workgroup whose list holds the client as a live entry.
    assert names(rap(calling="QLNCLIENT").enum()) == ["QLNCLIENT", "SALESBOX"]
    # A client in no list, or an unknown domain: no browser servers.
    assert rap(calling="STRANGER").enum()[0] == STATUS_NO_BROWSERS
    assert rap().enum(domain="NOSUCHWG")[0] == STATUS_NO_BROWSERS
    # The name server is off (the lists are the test's): no list is no error.
    assert "Failed to read browse list" not in b.server.error_log()

    r = rap()
    # The receive buffer holds exactly the first record and its comment.
    status, returned, available, _ = r.enum(domain="SALES", size=26 + 0 + 1)
    assert (status, returned, available) == (STATUS_MORE_DATA, 1, 2)
    # Unknown level or descriptor: nothing but "not supported".
    assert r.enum(level=2, domain="SALES", desc="B16BBDz")[:3] == (STATUS_NOT_SUPPORTED, 0, 0)
    assert r.enum(level=1, domain="SALES", desc="B16")[:3] == (STATUS_NOT_SUPPORTED, 0, 0)
    assert r.call(struct.pack("<H", 104) + b"WrLehDx\0B16\0" + struct.pack("<HHI", 0, 100, 3))[0] == 50
    # The domain list passes every entry whatever its type.
    b.workgroups("SALES", [entry("WG", kind=0), entry("SALES", kind=SV_DOMAIN_ENUM)])
    assert names(r.enum(level=0, mask=SV_DOMAIN_ENUM, domain="SALES")) == ["WG", "SALES"]
    # Wireshark's LANMAN dissector reads every reply, errors included.
    check_capture(cap, dump, 10, replies_only=True)


def test_names_never_leave_the_naming_directory():
    b = Browser()
    write_list(b.top, "X", True, [entry("OUTSIDE")])
    write_list(b.top, "%2E.%2FX", True, [entry("OUTSIDE")])
    for domain in ("../X", "..\\X", "./../X", "..", "."):
        assert rap().enum(domain=domain)[0] == STATUS_NO_BROWSERS, domain
    assert rap(called="../X").enum()[0] == STATUS_NO_BROWSERS
    assert not list(b.naming.iterdir()) and sorted(p.name for p in b.top.iterdir()) == [
        "%2E.%2FX.serverlist", "X.serverlist", "naming"]


def test_level_100_under_an_exchange_name_keeps_its_subnet():
    subprocess.run(["ip", "link", "add", "qlnv0", "type", "veth", "peer", "name", "qlnv1"], check=True)
    subprocess.run(["ip", "addr", "add", "10.77.0.1/24", "broadcast", "10.77.0.255", "dev", "qlnv0"], check=True)
    for dev in ("qlnv0", "qlnv1"):
        subprocess.run(["ip", "link", "set", dev, "up"], check=True)
    qlntest.on_cleanup(lambda: subprocess.run(["ip", "link", "del", "qlnv0"], check=False))
    b = Browser()
    b.servers("WG", [entry("NEAR", "here", "10.77.0.5", 0x3, subnet=0x0A4D00FF),
                     entry("FAR", "there", "192.168.1.20", 0x3, subnet=0xC0A801FF),
                     entry("WEAK", "", "10.77.0.6", 0x20000003, subnet=0x0A4D00FF),
                     entry("AGROUP", "master", "10.9.9.9", 0x80000003, subnet=24)])
    exchange = "QLN#0A4D0001"
    status, _, _, found = rap(called=exchange, host="10.77.0.1").enum(level=100, domain="WG")
    assert status == 0
    assert found == [("NEAR", 3, 0x0A4D0005, "here"), ("AGROUP", 0x80000003, 0, "master")], found
    # Without the exchange name every non-weak entry is listed, with its address.
    status, _, _, found = rap(host="10.77.0.1").enum(level=100, domain="WG")
    assert [(n, a) for n, _, a, _ in found] == [("NEAR", 0x0A4D0005), ("FAR", 0xC0A80114), ("AGROUP", 0)]
    # Level 1 keeps the weak member.
    assert names(rap(called=exchange, host="10.77.0.1").enum(level=1, domain="WG")) == [
        "NEAR", "FAR", "WEAK", "AGROUP"]


if __name__ == "__main__":
    qlntest.main([test_smbclient_and_net_rap_list_servers_and_workgroups,
                  test_list_chosen_by_called_name_domain_or_client_workgroup,
                  test_names_never_leave_the_naming_directory,
                  test_level_100_under_an_exchange_name_keeps_its_subnet])
