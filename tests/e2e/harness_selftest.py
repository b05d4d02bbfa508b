"""The harness itself: a program started in the namespace is reachable on
its port within the bound, and stopping it collects its exit status; test
accounts go to a private /etc at ids the host's own accounts leave free;
after a failed ctest run the failure digest says why each test failed."""
import grp
import pathlib
import pwd
import socket
import subprocess

import qlntest

SERVER = r"""
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 139)); s.listen(1)
print("listening", flush=True)
c, _ = s.accept(); c.sendall(b"hello"); c.close()
import time; time.sleep(60)
"""


def test_start_wait_stop():
    work = qlntest.workdir()
    server = qlntest.start(["/usr/bin/python3", "-c", SERVER], work / "server.log")
    qlntest.wait_port(139, program=server)
    assert server.alive()
    assert server.stop() != 0  # ended by SIGTERM
    assert "listening" in server.output()


def test_namespace_is_private():
    # Inside a fresh network namespace only loopback exists.
    out = qlntest.run(["ip", "-o", "link"], check=True).stdout
    assert [line.split(":")[1].strip() for line in out.splitlines()] == ["lo"], out


def test_accounts_step_past_the_hosts():
    qlntest.private_etc()
    # What a test writes in its accounts' homes stays in its namespace too.
    assert qlntest.run(["findmnt", "-n", "-o", "FSTYPE", "/home"]).stdout.split() == ["tmpfs"]
    base = 47990
    while qlntest.free_ids(*range(base, base + 5)) != list(range(base, base + 5)):
        base += 5
    # Stand-ins for a host's own accounts, in the private copy: a user on the
    # id the test likes, and a group on the next.
    subprocess.run(["useradd", "-M", "-N", "-u", str(base), "qlnhostuser"], check=True)
    subprocess.run(["groupadd", "-g", str(base + 1), "qlnhostgroup"], check=True)
    assert qlntest.free_ids(base, base, base + 4) == [base + 2, base + 3, base + 4]

    uid = qlntest.add_user("qlntester", base, comment="Tester", password="pw")
    entry = pwd.getpwnam("qlntester")
    assert (uid, entry.pw_uid, entry.pw_gid, grp.getgrgid(uid).gr_name) == (base + 2, uid, uid, "qlntester")
    assert qlntest.add_user("qlntester", 1) == uid, "the same account again in one run"
    assert qlntest.add_group("qlntesters", base + 1) == base + 3 == grp.getgrnam("qlntesters").gr_gid
    for taken in ("qlnhostuser", "qlnhostgroup", "root"):
        try:
            qlntest.add_user(taken, base)
        except AssertionError as err:
            assert taken in str(err), err
        else:
            raise AssertionError(f"{taken} was taken over")


def test_capture_holds_what_came_before_its_stop():
    """Datagrams sent just before the stop are all in the file, on each
    interface captured, and the file holds nothing else."""
    qlntest.peer_namespace("hspeer", "hsa", "192.0.2.1", "hsb", "192.0.2.2")
    work = qlntest.workdir()
    for interfaces, namespace, target in ((["lo", "hsa"], None, ("192.0.2.2", 9)),
                                          (["hsb"], "hspeer", ("192.0.2.2", 9))):
        pcap = work / f"{interfaces[0]}.pcap"
        tshark = qlntest.capture(interfaces, pcap, "udp dst port 9", namespace=namespace)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for n in range(20):
                s.sendto(b"%d" % n, ("127.0.0.1", 9) if n % 2 and not namespace else target)
            s.sendto(b"not wanted", ("127.0.0.1", 10))
        tshark.stop()
        packets = qlntest.decode(pcap, ["ip.dst", "udp.dstport", "data.data"])
        assert len(packets) == 20 and {p["udp.dstport"] for p in packets} == {"9"}, packets


FAILING = r"""
import sys, traceback
def check():
    assert 1 == 2, "the port file never came"
try:
    check()
except Exception as err:
    print(f"FAIL test_port: {err!r}")
    traceback.print_exc(file=sys.stdout)
    print("--- a program's log ---\n" + "log line\n" * 50, end="")
print("0 passed, 1 failed")
sys.exit(1)
"""


def test_failure_digest():
    """Built on a real ctest run: the harness's FAIL line and the failing
    frame of a test that failed, a GoogleTest failure with its expectation,
    the end of the output of one whose output says nothing known, and
    nothing of one that passed."""
    work = qlntest.workdir()
    (work / "failing.py").write_text(FAILING)
    (work / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.20)\nproject(digest NONE)\nenable_testing()\n"
        "add_test(NAME passing COMMAND sh -c \"echo all good\")\n"
        f"add_test(NAME harness COMMAND /usr/bin/python3 {work / 'failing.py'})\n"
        "add_test(NAME plain COMMAND sh -c \"seq 1 30; exit 3\")\n"
        f"add_test(NAME gtest COMMAND cat {work / 'gtest.out'})\n"
        "set_tests_properties(gtest PROPERTIES WILL_FAIL ON)\n")
    (work / "gtest.out").write_text("[ RUN      ] Foo.Bar\nx_test.cpp:12: Failure\nExpected equality of these values:\n"
                                    "  Add(1, 1)\n    Which is: 3\n  2\n\nnoise\n[  FAILED  ] Foo.Bar (0 ms)\n")
    qlntest.run(["cmake", "-S", work, "-B", work / "b"], check=True)
    assert qlntest.run(["ctest", "-j3"], cwd=work / "b").returncode != 0
    script = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "ctest-failures.py"
    out = qlntest.run(["/usr/bin/python3", script, work / "b"], check=True).stdout

    def section(name):
        return out.split(f"== {name}\n")[1].split("\n== ")[0]
    assert "passing" not in out and "all good" not in out, out
    harness = section("harness")
    assert "FAIL test_port: AssertionError('the port file never came')" in harness, out
    assert 'failing.py", line 4, in check' in harness, out
    assert "AssertionError: the port file never came" in harness, out
    assert "log line" not in harness, out
    assert section("plain").split() == [str(n) for n in range(19, 31)], out
    gtest = [line.strip() for line in section("gtest").splitlines()]
    assert gtest == ["x_test.cpp:12: Failure", "Expected equality of these values:", "Add(1, 1)", "Which is: 3", "2",
                     "[  FAILED  ] Foo.Bar (0 ms)"], out


if __name__ == "__main__":
    qlntest.main([test_start_wait_stop, test_namespace_is_private, test_accounts_step_past_the_hosts,
                  test_capture_holds_what_came_before_its_stop, test_failure_digest])
