"""Every program's command-line contract, as scripts and administrators rely
on it: "--help" gives the usage on standard output and status 0; a wrong
command line gives a complaint and the usage on standard error and status 2,
and starts nothing."""
import os

import qlntest

BIN = qlntest.BUILD_DIR / "bin"

# program, the start of its usage, a command line it must refuse.
PROGRAMS = [
    ("qlnd", "Ryk Quillfen\nCommand line options are listed below.", ["--bogus"]),
    ("qlnlockd", "usage: qlnlockd [options]", ["--bogus", "1"]),
    ("qlnmount", "Usage: qlnmount <profile> <user profile> <log dir>", ["one"]),
    ("qlncprint", "usage: qlncprint //SERVER/PRINTER --print FILE", ["//server/lp", "--bogus"]),
    ("qlnprint", "Usage: \n\t--version |", ["--bogus"]),
    ("pwdupdate", "usage: pwdupdate --add", ["--bogus", "file"]),
]


def test_help_and_wrong_command_lines():
    work = qlntest.workdir("qln-usage-")
    for name, usage, wrong in PROGRAMS:
        program = BIN / name
        r = qlntest.run([program, "--help"], timeout=10, cwd=work)
        assert (r.returncode, r.stderr) == (0, ""), (name, r)
        assert r.stdout.startswith(usage), (name, r.stdout)
        r = qlntest.run([program, *wrong], timeout=10, cwd=work)
        assert (r.returncode, r.stdout) == (2, ""), (name, r)
        assert usage in r.stderr, (name, r.stderr)
    assert os.listdir(work) == [], "nothing may be started or written"


def test_qlncprint_usage_names_every_option():
    r = qlntest.run([BIN / "qlncprint", "--help"], timeout=10)
    for option in ("--print", "--title", "--list", "--all", "--delete", "--pause", "--resume", "--user",
                   "--password", "--guest", "--netbiosname", "QLNC_BCAST", "QLNC_WINS", "QLNC_DOMAIN"):
        assert option in r.stdout, option


if __name__ == "__main__":
    qlntest.main([test_help_and_wrong_command_lines, test_qlncprint_usage_names_every_option])
