"""The client engine against two real servers, through its test driver:
Debian's smbd (NT1, NTLM allowed, on 127.0.0.2:139) and qlnd (127.0.0.1:139),
one at a time, both in a zone east of UTC. Each server is driven once
synchronously and once with callbacks: a refused log-on then a retry, a
listing of 45 files over FIND_NEXT2, 10,000 bytes written and read back by
ReadFile and DownloadFile, rename, delete, directories, and attributes and
times set three ways and read back at four information levels. smbd also
answers the LAN Manager calls (checked against `net rap`) and a passthrough
log-on; qlnd refuses the LAN Manager calls, logs an unknown user on as a
guest, and is reached with one dialect at a time."""
import json
import os
import pathlib
import shutil
import subprocess
import time

import disk_shares as d
import qlntest as t
import smbd_peer

DRIVER = t.BUILD_DIR / "smbclient" / "driver" / "smbcdriver"
PASSWORD = "rootpw"
# Both servers and the driver run half past five hours east of UTC, so
# every DOS date and time crosses a zone that is not the client's default.
os.environ["TZ"] = "IST-5:30"
ZONE_SECONDS = -(5 * 3600 + 30 * 60)
MODES = (("sync", []), ("callbacks", ["--async"]))
BODY = bytes((i * 7 + i // 256) & 0xFF for i in range(10000))
# Even seconds: DOS times keep two-second steps.
CTIME, ATIME, MTIME = 1600000000, 1650000000, 1700000000
READONLY, ARCHIVE = 0x01, 0x20


def drive(host, steps, *options, timeout=120):
    """Runs the driver over the steps (lists of words); the JSON line of
    each step's own operation (a step that opens and closes a file around
    it prints those too; they must succeed)."""
    lines = drive_all(host, steps, *options, timeout=timeout)
    mains, i = [], 0
    for step in steps:
        op = "write" if step[0] == "put" else step[0]  # a put prints its opens, writes and close
        while i < len(lines) and lines[i]["op"] != op:
            ok(lines[i])
            i += 1
        assert i < len(lines), f"no line for {step}: {lines}"
        mains.append(lines[i])
        i += 1
    for line in lines[i:]:
        ok(line)
    return mains


def drive_all(host, steps, *options, timeout=120):
    """Runs the driver over the steps (lists of words); every JSON line."""
    argv = [str(DRIVER), "--server", host, "--called", "SERVER", *options]
    for i, step in enumerate(steps):
        argv += ([";"] if i else []) + [str(w) for w in step]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    assert r.returncode in (0, 1), f"driver ended with {r.returncode}:\n{r.stdout}{r.stderr}"
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    for line in lines:
        assert line["result"] in (0, 2), f"a result other than 0 or 2: {line}"
    return lines


def ok(line, op=None):
    assert line["result"] == 0, f"{line['op']} failed: {line}"
    if op is not None:
        assert line["op"] == op, line
    return line


def failed_with(line, reason):
    assert line["result"] == 2 and reason in line["reason"], f"{line['op']}: wanted {reason}, got {line}"


def logon(user="root", password=PASSWORD):
    return [["open", user, password], ["tree", "PUBLIC"]]


def files_and_listing(host, root, options):
    """The file operations of one server in one mode; root is the share's
    Unix directory."""
    work = t.workdir("qln-driver-")
    local = work / "body"
    local.write_bytes(BODY)
    many = root / "many"
    many.mkdir()
    for i in range(45):
        (many / f"file{i:02}.txt").write_text("x" * i)
    steps = [["open", "root", "wrong"], ["retry", "root", PASSWORD], ["tree", "PUBLIC"],
             ["ls", "\\many", "*"],
             ["fopen", "\\data.bin", "create", "truncate"], ["write", "\\data.bin", 0, local],
             ["fclose", "\\data.bin"],
             ["fetch", "\\data.bin", work / "fetched"], ["get", "\\data.bin", work / "downloaded"],
             ["fopen", "\\data.bin"], ["read", "\\data.bin", 100, 4000, work / "slice"], ["fclose", "\\data.bin"],
             ["mkdir", "\\newdir"], ["mv", "\\data.bin", "\\newdir\\moved.bin"],
             ["ls", "\\newdir", "*.bin"], ["rm", "\\newdir\\moved.bin"], ["rmdir", "\\newdir"]]
    lines = drive(host, steps, *options)
    failed_with(lines[0], "ErrSMB")
    assert lines[0]["smberror"] != 0, lines[0]
    for line in lines[1:]:
        ok(line)
    names = [e["name"] for e in lines[3]["entries"] if e["name"] not in (".", "..")]
    assert sorted(names) == [f"file{i:02}.txt" for i in range(45)], f"each name once: {names}"
    sizes = {e["name"]: e["size"] for e in lines[3]["entries"]}
    assert all(sizes[f"file{i:02}.txt"] == i for i in range(45)), sizes
    assert all(e["fid"] == 0xFFFF and e["tid"] == lines[2]["tid"] for e in lines[3]["entries"]), lines[3]
    assert (work / "fetched").read_bytes() == BODY, "ReadFile brought back other bytes"
    assert (work / "downloaded").read_bytes() == BODY, "DownloadFile brought back other bytes"
    assert (work / "slice").read_bytes() == BODY[4000:4100], "ReadFile at an offset brought back other bytes"
    assert [e["name"] for e in lines[14]["entries"]] == ["moved.bin"]
    assert not (root / "newdir").exists() and not (root / "data.bin").exists(), sorted(os.listdir(root))


def information(host, root, options):
    """Attributes and times set by path, by handle and by SET_INFORMATION(2),
    read back by GetFileInfo at levels 1, 257, 258 and 263 and by stat."""
    (root / "info.txt").write_bytes(b"y" * 1234)
    (root / "bypath.txt").write_bytes(b"z" * 10)
    (root / "byhandle.txt").write_bytes(b"w" * 20)
    steps = logon() + [
        ["settimes", "\\info.txt", CTIME, ATIME, MTIME], ["setattr", "\\info.txt", READONLY],
        ["info", "\\info.txt", 1], ["info", "\\info.txt", 257], ["info", "\\info.txt", 258],
        ["info", "\\info.txt", 263],
        ["setinfo", "\\bypath.txt", READONLY, CTIME, ATIME, MTIME + 2],
        ["info", "\\bypath.txt", 257],
        ["setinfo", "\\byhandle.txt", ARCHIVE, CTIME, ATIME, MTIME + 4, "open"],
        ["info", "\\byhandle.txt", 1], ["info", "\\byhandle.txt", 263],
        ["setattr", "\\info.txt", 0], ["setattr", "\\bypath.txt", 0]]
    lines = drive(host, steps, *options)
    for line in lines:
        ok(line)
    by = {}
    for step, line in zip(steps, lines):
        if step[0] == "info":
            by[(step[1], step[2])] = line
    std, basic, size, every = (by[("\\info.txt", level)] for level in (1, 257, 258, 263))
    for line in (std, basic, every):
        assert line["mtime"] == MTIME, f"level {line}: last-write time"
        assert line["attr"] & READONLY, f"read-only lost: {line}"
    assert std["size"] == 1234 and size["size"] == 1234 and every["size"] == 1234, (std, size, every)
    assert basic["atime"] == ATIME or abs(basic["atime"] - ATIME) <= 2, basic
    assert by[("\\bypath.txt", 257)]["mtime"] == MTIME + 2, by[("\\bypath.txt", 257)]
    assert by[("\\byhandle.txt", 1)]["mtime"] == MTIME + 4, by[("\\byhandle.txt", 1)]
    assert by[("\\byhandle.txt", 263)]["mtime"] == MTIME + 4, by[("\\byhandle.txt", 263)]
    for name, when in (("info.txt", MTIME), ("bypath.txt", MTIME + 2), ("byhandle.txt", MTIME + 4)):
        assert int(os.stat(root / name).st_mtime) == when, f"{name}: {os.stat(root / name).st_mtime}"


def start_smbd(extra=""):
    work = t.workdir("qln-smbd-data-")
    os.chmod(work, 0o755)
    public, spool = work / "public", work / "spool"
    for path in (public, spool):
        path.mkdir()
        os.chmod(path, 0o1777)
    smbd = smbd_peer.Smbd("root", PASSWORD, {"PUBLIC": public}, printers={"lp": spool},
                          comments={"PUBLIC": "public files", "lp": "a printer"}, extra=extra).start()
    smbd.wait_rpc_helpers("lp")
    return smbd, public


def start_qlnd(extra=""):
    root = d.share_dir()
    return d.start(d.share("public", root) + extra), root


def test_files_on_smbd():
    if not shutil.which(smbd_peer.SMBD):
        raise AssertionError(f"{smbd_peer.SMBD} is missing (Debian package samba)")
    for name, options in MODES:
        smbd, root = start_smbd()
        try:
            files_and_listing(smbd.address, root, options)
            information(smbd.address, root, options)
        except AssertionError as err:
            raise AssertionError(f"smbd, {name}: {err}") from err
        finally:
            smbd.stop()


def test_files_on_qlnd():
    for name, options in MODES:
        qlnd, root = start_qlnd()
        try:
            files_and_listing("127.0.0.1", root, options)
            information("127.0.0.1", root, options)
        except AssertionError as err:
            raise AssertionError(f"qlnd, {name}: {err}") from err
        finally:
            qlnd.stop()


def net_rap_shares(host):
    # net reaches SMB1 only when the server offers nothing newer.
    r = t.run(["net", "rap", "share", "-S", host, "-I", host, "-U", f"root%{PASSWORD}",
               "--option=client max protocol=NT1", "--option=client min protocol=NT1",
               "--option=client ntlmv2 auth=no", "--option=client signing=auto",
               "--option=client ipc signing=auto"], timeout=30)
    names = set()
    for line in r.stdout.splitlines():
        words = line.split()
        if words and not line.startswith(("Share", "-", "Enumerating")):
            names.add(words[0].upper())
    assert names, f"net rap share listed nothing:\n{r.stdout}{r.stderr}"
    return names


def test_lanman_on_smbd():
    smbd, _ = start_smbd("  map to guest = bad user\n  server max protocol = NT1\n")
    try:
        for name, options in MODES:
            before = time.time()
            lines = drive(smbd.address, [["open", "root", PASSWORD], ["shares"],
                                         ["servers", "workgroup", 0xFFFFFFFF, "detail"], ["time"],
                                         ["user", "root"], ["queue", "lp"]], *options)
            after = time.time()
            for line in lines:
                ok(line)
            shares = {s["name"]: s for s in lines[1]["shares"]}
            assert set(shares) == net_rap_shares(smbd.address), f"{name}: {shares}"
            assert shares["PUBLIC"]["type"] == 0 and shares["PUBLIC"]["comment"] == "public files"
            assert shares["LP"]["type"] == 1 and shares["IPC$"]["type"] == 3
            # smbd knows no level 100: the answer is the level-1 list.
            assert all(s["address"] == "0.0.0.0" for s in lines[2]["servers"]), lines[2]
            # smbd sends its local time where UTC belongs; the zone (seconds
            # west of UTC) brings it back.
            seconds = lines[3]["seconds"] + lines[3]["zone"] + lines[3]["micro"] / 1e6
            assert before - 2 <= seconds <= after + 2, f"{name}: server time {seconds}, ours {before}..{after}"
            assert lines[3]["zone"] == ZONE_SECONDS, lines[3]
            assert lines[4]["priv"] in (1, 2), lines[4]
            assert lines[5]["jobs"] == [], lines[5]
            passthru = drive(smbd.address, [["passthru"], ["passthru-setup", "root", PASSWORD]], *options)
            ok(passthru[0])
            assert passthru[0]["encrypted"] == 1
            ok(passthru[1])
            assert passthru[1]["guest"] == 0 and passthru[1]["priv"] in (1, 2), passthru[1]
            wrong = drive(smbd.address, [["passthru"], ["passthru-setup", "root", "wrong"]], *options)
            failed_with(wrong[1], "ErrSMB")
            guest = drive(smbd.address, [["passthru"], ["passthru-setup", "nosuchuser", "x"]], *options)
            assert ok(guest[1])["guest"] == 1 and guest[1]["priv"] == 0, guest[1]
    finally:
        smbd.stop()


def test_lanman_on_qlnd_and_guests():
    qlnd, _ = start_qlnd()
    try:
        for name, options in MODES:
            before = time.time()
            lines = drive("127.0.0.1", [["open", "root", PASSWORD], ["shares"], ["time"], ["user", "root"]], *options)
            after = time.time()
            for line in lines:
                ok(line)
            shares = {s["name"] for s in lines[1]["shares"]}
            assert shares == net_rap_shares("127.0.0.1"), f"{name}: {shares}"
            seconds = lines[2]["seconds"] + lines[2]["micro"] / 1e6
            assert before - 2 <= seconds <= after + 2, f"{name}: server time {seconds}, ours {before}..{after}"
            guest = drive("127.0.0.1", [["passthru"], ["passthru-setup", "nosuchuser", "x"]], *options)
            ok(guest[0])
            assert ok(guest[1])["guest"] == 1 and guest[1]["priv"] == 0, f"{name}: {guest[1]}"
    finally:
        qlnd.stop()


def dialect(name):
    return f"[smbserver/session/dialects={{({name})}}]\n"


def one_dialect(wanted, number, options, extra=""):
    """Log-on, listing, a write and a download with qlnd offering one
    dialect."""
    qlnd, root = start_qlnd(dialect(wanted) + extra)
    try:
        (root / "seen.txt").write_text("seen")
        # The core OPEN cannot create a file: the one written must exist.
        (root / "put.bin").write_bytes(b"")
        local = t.workdir("qln-driver-") / "body"
        local.write_bytes(BODY)
        back = local.with_name("back")
        steps = logon() + [["ls", "\\", "*.txt"], ["put", local, "\\put.bin"], ["get", "\\put.bin", back]]
        for line in drive_all("127.0.0.1", steps, *options):
            ok(line)  # the first failure, in the order of the steps
        lines = drive("127.0.0.1", steps, *options)
        assert lines[0]["dialect"] == number, lines[0]
        assert "seen.txt" in [e["name"] for e in lines[2]["entries"]], lines[2]
        assert back.read_bytes() == BODY and (root / "put.bin").read_bytes() == BODY
    except AssertionError as err:
        raise AssertionError(f"{wanted}: {err}") from err
    finally:
        qlnd.stop()


def test_wfwg_dialect_on_qlnd():
    one_dialect("Windows for Workgroups 3.1a", 1, [])


def test_core_dialect_on_qlnd():
    # A core client sends its password in clear: qlnd checks it against the
    # Unix account (method 0), whose password lives in this test's private /etc.
    subprocess.run(["chpasswd"], input=f"root:{PASSWORD}\n".encode(), check=True)
    one_dialect("PC NETWORK PROGRAM 1.0", 0, ["--clear-text"], "[smbserver/server/authentication/method={(0)}]\n")
    qlnd, _ = start_qlnd(dialect("PC NETWORK PROGRAM 1.0"))
    try:
        failed_with(drive("127.0.0.1", logon()[:1])[0], "ErrNotSupported")
    finally:
        qlnd.stop()


if __name__ == "__main__":
    d.private_accounts()
    t.main([test_files_on_smbd, test_files_on_qlnd, test_lanman_on_smbd, test_lanman_on_qlnd_and_guests,
            test_wfwg_dialect_on_qlnd, test_core_dialect_on_qlnd])
