#!/usr/bin/python3
"""qlnmount's file traffic over SMB against smbclient on the same smbd, in
one private namespace in the same run: a sequential read of a 64 MiB file
in 8 KiB READs (one and eight outstanding), writing it back, and READDIR of
a 1,000-file directory against smbclient's ls.

Run as root: python3 bench/qlnmount_smb.py [--build build/default]
[--mib 64] [--runs 3]

smbclient speaks NT1 here, as the gateway does. Each figure is the median
of --runs runs, the two clients measured alternately; ratios are printed,
never asserted by the tests.
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import _benchlib

PORT = 4242
ROOT = bytes(range(1, 33)).hex()
UID = 5100
NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]


# Why the gateway trails on a line, printed under the table when it does.
WHY = {
    "read, 1 outstanding (MiB/s)":
        "an NFS version 2 READ asks for at most 8 KiB, which the gateway fetches as three SMB reads of at most "
        "3,796 bytes (the 4,096-byte negotiated buffer less 300) and an attribute query, one after the other, "
        "while smbclient moves the file in far larger reads.",
    "read, 8 outstanding (MiB/s)":
        "the calls for one user and SMB server run one at a time on that user's one SMB session, so eight "
        "outstanding READs queue behind each other and cost what one does.",
    "write back (MiB/s)":
        "each 8 KiB WRITE goes out as three SMB writes of at most 3,796 bytes, the flush that syncwrites asks for "
        "(which smbd's strict sync turns into an fsync) and an attribute query, while smbclient sends far "
        "larger writes with no flush after each.",
    "READDIR 1,000 files (lists/s)":
        "the gateway lists the directory from the server again (the bench waits out its contentsttl) and then "
        "hands the 1,002 entries out in READDIR replies of at most 8 KiB.",
}


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory")
    p.add_argument("--mib", type=int, default=64, help="size of the file read and written, in MiB")
    p.add_argument("--runs", type=int, default=3, help="runs per client and operation")
    return _benchlib.parse_counts(p, ["mib", "runs"], most=1024)


def fields(line):
    return dict(part.split("=", 1) for part in line.split() if "=" in part)


def timed(argv, timeout=1200):
    start = time.monotonic()
    out = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=timeout)
    seconds = time.monotonic() - start
    if out.returncode != 0:
        raise SystemExit(f"{argv[0]} failed:\n{out.stdout}{out.stderr}")
    return seconds, out.stdout


def inner(args):
    build = _benchlib.use_build(args.build)
    client = build / "nfsgw" / "nfsgw_client"
    _benchlib.prepare("qlnmount_smb.py", build, [build / "bin" / "qlnmount", client],
                      "qlnmount and nfsgw_client targets", UID)
    import smbd_peer

    work = pathlib.Path(tempfile.mkdtemp(prefix="qln-bench-smbgw-"))
    os.chmod(work, 0o755)
    share, local = work / "share", work / "local"
    share.mkdir()
    local.mkdir()
    many = share / "many"
    many.mkdir()
    for n in range(1000):
        (many / f"file{n:04}.txt").write_bytes(b"x" * (n % 97))
    big = share / "big.bin"
    with open(big, "wb") as f:
        for _ in range(args.mib):
            f.write(os.urandom(1 << 20))
    size = big.stat().st_size
    for path in [share, many, big, *many.iterdir()]:
        os.chown(path, UID, UID)
    peer = smbd_peer.Smbd(_benchlib.USER, _benchlib.PASSWORD, {"bench": share}).start()
    try:
        password = subprocess.run([sys.executable, _benchlib.REPO / "scripts" / "nfsgw-password.py",
                                   _benchlib.USER, _benchlib.PASSWORD], capture_output=True, text=True,
                                  check=True).stdout.strip()
        base = f"nfsserver/shares/smb/{_benchlib.USER}"
        keys = {"machinenames": "*", "srv/ipaddress": "127.0.0.2", "srv/nbtname": "SERVER",
                "srv/password": password, "srv/sharenames": "*", "srv/bench/many/contentsttl": "5"}
        profile, users, logs = work / "gw.prf", work / "user.prf", work / "logs"
        logs.mkdir()
        profile.write_text("".join(f"[{base}/{k}={{({v})}}]\n" for k, v in keys.items()))
        users.write_text("")
        os.chmod(profile, 0o600)
        os.chmod(users, 0o600)
        with open(work / "qlnmount.out", "wb") as out:
            # The daemon keeps its output: a pipe would never reach its end.
            subprocess.run([build / "bin" / "qlnmount", profile, users, logs], check=True, timeout=30, stdout=out,
                           stderr=out)

        def call(*argv):
            return fields(timed([client, "127.0.0.1", PORT, "-u", UID, *argv])[1].splitlines()[0])

        deadline = time.monotonic() + 10
        while call("getattr", ROOT).get("status") != "0":
            if time.monotonic() > deadline:
                raise SystemExit("qlnmount does not answer")
            time.sleep(0.1)
        handle = ROOT
        for name in (_benchlib.USER, "srv", "bench"):
            found = call("lookup", handle, name)
            if found.get("status") != "0":
                raise SystemExit(f"lookup of {name}: {found}")
            handle = found["handle"]
        bench = handle
        big_handle = call("lookup", bench, "big.bin")["handle"]
        many_handle = call("lookup", bench, "many")["handle"]
        unc = ["smbclient", "//127.0.0.2/bench", "-U", f"{_benchlib.USER}%{_benchlib.PASSWORD}", *NT1]

        def gw_read(outstanding):
            out = local / "gw.bin"
            out.unlink(missing_ok=True)
            part = -(-size // outstanding)
            start = time.monotonic()
            procs = [subprocess.Popen([str(client), "127.0.0.1", str(PORT), "-u", str(UID), "readfile", big_handle,
                                       str(out), "8192", str(i * part), str(min(part, size - i * part))],
                                      stdout=subprocess.DEVNULL) for i in range(outstanding)]
            if any(p.wait(1200) != 0 for p in procs):
                raise SystemExit("a gateway read failed")
            seconds = time.monotonic() - start
            if _benchlib.sha256(out) != digest:
                raise SystemExit("the gateway read other bytes")
            return size / seconds / (1 << 20)

        def smb_read():
            seconds, _ = timed(unc + ["-c", f"lcd {local}; get big.bin sc.bin"])
            return size / seconds / (1 << 20)

        def gw_write():
            copy = call("create", bench, "back.bin", "644", "0")["handle"]
            seconds, text = timed([client, "127.0.0.1", PORT, "-u", UID, "write", copy, 0, local / "gw.bin"])
            if fields(text).get("status") != "0":
                raise SystemExit(f"the gateway write failed: {text}")
            return size / seconds / (1 << 20)

        def smb_write():
            seconds, _ = timed(unc + ["-c", f"lcd {local}; put sc.bin back2.bin"])
            return size / seconds / (1 << 20)

        def gw_list():
            time.sleep(5.5)  # the listing is asked of the server again
            seconds, text = timed([client, "127.0.0.1", PORT, "-u", UID, "readdirall", many_handle, 8192])
            if fields(text).get("entries") != "1002":
                raise SystemExit(f"the gateway listed {text}")
            return 1 / seconds

        def smb_list():
            seconds, _ = timed(unc + ["-c", "ls many/*"])
            return 1 / seconds

        digest = _benchlib.sha256(big)
        plan = [("read, 1 outstanding (MiB/s)", lambda: gw_read(1), smb_read),
                ("read, 8 outstanding (MiB/s)", lambda: gw_read(8), smb_read),
                ("write back (MiB/s)", gw_write, smb_write),
                ("READDIR 1,000 files (lists/s)", gw_list, smb_list)]
        ours, theirs = {}, {}
        for name, gw, smb in plan:
            a, b = [], []
            for _ in range(args.runs):
                a.append(gw())
                b.append(smb())
            ours[name], theirs[name] = statistics.median(a), statistics.median(b)
            _benchlib.log(f"  {name}: gateway {ours[name]:.2f}, smbclient {theirs[name]:.2f}")
        rows = [("operation", "qlnmount", "smbclient", "qlnmount/smbclient")]
        rows += [(n, f"{ours[n]:.2f}", f"{theirs[n]:.2f}", f"{ours[n] / theirs[n]:.2f}") for n in ours]
        widths = [max(len(r[i]) for r in rows) for i in range(4)]
        print(f"qlnmount over SMB against smbclient, both on smbd, a {args.mib} MiB file")
        for row in rows:
            print("  ".join([row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]))
        behind = [n for n in ours if ours[n] < theirs[n]]
        if behind:
            print("behind smbclient:")
        for name in behind:
            print(f"  {name.split(' (')[0]}: {WHY[name]}")
    finally:
        peer.stop()


def main():
    args = parse_args()
    if os.environ.get(_benchlib.INNER) == "1":
        inner(args)
        return
    _benchlib.reexec_in_namespace("qlnmount_smb.py")


if __name__ == "__main__":
    main()
