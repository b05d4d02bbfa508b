"""Disk shares of qlnd as smbclient and impacket meet them: listings with
their attributes and 8.3 names, changes made on the Unix files, the
privileges table acting on real accounts, searches resumed by their keys,
the directory option's probe for names that differ only in case, and opens
by deep paths that cost no more system calls than shallow ones."""
import calendar
import datetime
import os
import re
import signal
import struct
import subprocess

from impacket import smb
from impacket.smbconnection import SMB_DIALECT, SMBConnection, SessionError

import qlntest
import qlnd_helpers as h

NAMES = "[smbserver/server/authentication/names={(*:0::0:)}]\n"
SMBCLIENT_NT1 = ["-m", "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no"]
STAFF, READERS, ALICE, BOB, CAROL, BOSS = qlntest.free_ids(47500, 47501, 47511, 47512, 47513, 47514)
ACCOUNTS = [("qlnalice", "alicepw"), ("qlnbob", "bobpw"), ("qlncarol", "carolpw"), ("qlnboss", "bosspw"),
            ("root", "rootpw")]
ERRNOACCESS = (1, 5)
ERRNOFILES = (1, 18)
ERRBADFID = (1, 6)


def private_accounts():
    """The accounts of the privileges tests, in a private /etc."""
    qlntest.add_group("qlnstaff", STAFF)
    qlntest.add_group("qlnreaders", READERS)
    qlntest.add_user("qlnalice", ALICE, group="qlnstaff")
    qlntest.add_user("qlnbob", BOB, group="qlnstaff", groups=["qlnreaders"])
    qlntest.add_user("qlncarol", CAROL, group="qlnstaff")
    qlntest.add_user("qlnboss", BOSS, group="qlnstaff")


def share_dir():
    path = qlntest.workdir("qln-share-")
    os.chmod(path, 0o777)
    return path


def share(name, path, **keys):
    text = (f"[smbserver/server/shares/unix/disk/{name}/path={{({path})}}]\n"
            f"[smbserver/server/shares/unix/disk/{name}/type={{(0)}}]\n")
    for key, value in keys.items():
        text += f"[smbserver/server/shares/unix/disk/{name}/{key.replace('__', '/')}={{{value}}}]\n"
    return text


def start(extra):
    server = h.Server(profile_extra=NAMES + extra)
    h.write_accounts(server, ACCOUNTS)
    assert server.start() == 0, server.output()
    server.wait_ready()
    return server


def smbclient(share_name, user, commands):
    r = qlntest.run(["smbclient", f"//SERVER/{share_name}", "-I", "127.0.0.1", "-U", user, *SMBCLIENT_NT1,
                     "-c", commands], timeout=30)
    return r.stdout + r.stderr


LINE = re.compile(r"^  (.+?)\s+([A-Z]*)\s+(\d+)  \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}$")


def listing(output):
    """The names of an smbclient listing with their attribute letters."""
    return {m.group(1): m.group(2) for m in map(LINE.match, output.splitlines()) if m}


def connect(user, password):
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    c.login(user, password)
    return c


def error_of(err):
    packet = err.getErrorPacket()
    return packet["ErrorClass"], packet["ErrorCode"]


def test_listing_and_changes_with_smbclient():
    root = share_dir()
    (root / "Readme.TXT").write_text("hello")
    (root / "locked.txt").write_text("x")
    os.chmod(root / "locked.txt", 0o444)
    (root / ".profile").write_text("x")
    (root / "VeryLongFileName.text").write_text("long")
    (root / "sub").mkdir()
    (root / "sub" / "inner.txt").write_text("x")
    (root / "gone").mkdir()
    (root / "victim.txt").write_text("x")
    server = start(share("share", root, files__attr__hidden__pattern="(.*)"))

    out = smbclient("share", "root%rootpw", "ls")
    entries = listing(out)
    assert entries.get("locked.txt") == "R", out
    assert entries.get(".profile") == "H", out
    assert entries.get("sub") == "D", out
    assert entries.get("Readme.TXT") == "", out
    out = smbclient("share", "root%rootpw", "ls sub\\*")
    assert "inner.txt" in out and "Readme.TXT" not in out, out

    # 8.3 names and attributes as impacket lists them.
    c = connect("root", "rootpw")
    files = {f.get_longname(): f for f in c.listPath("share", "*")}
    long_name = files["VeryLongFileName.text"]
    assert len(long_name.get_shortname()) <= 12 and "~" in long_name.get_shortname(), long_name.get_shortname()
    assert files["Readme.TXT"].get_shortname().upper() == "README.TXT"
    assert files["locked.txt"].is_readonly() and files["sub"].is_directory()
    c.close()

    out = smbclient("share", "root%rootpw",
                    "mkdir newdir; rmdir gone; rename Readme.TXT Renamed.txt; del victim.txt; setmode locked.txt -r;"
                    " setmode Renamed.txt +r")
    assert "NT_STATUS" not in out, out
    assert (root / "newdir").is_dir() and oct((root / "newdir").stat().st_mode & 0o7777) == "0o755"
    assert not (root / "gone").exists() and not (root / "victim.txt").exists()
    assert (root / "Renamed.txt").read_text() == "hello" and not (root / "Readme.TXT").exists()
    assert (root / "locked.txt").stat().st_mode & 0o7777 == 0o644
    assert (root / "Renamed.txt").stat().st_mode & 0o7777 == 0o444
    # A directory that is not empty stays.
    out = smbclient("share", "root%rootpw", "rmdir sub")
    assert "NT_STATUS_ACCESS_DENIED" in out and (root / "sub" / "inner.txt").exists(), out
    assert server.stop() == []


def test_privileges_with_real_accounts():
    private_accounts()
    root = share_dir()
    (root / "existing.txt").write_text("x")
    privileges = "(%%ADMIN%%:*:1:root:*:rw)(*:qlnreaders:1:*:*:r)(qlnalice:*:1:*:*:rw)(qlnboss:*:1:*:*:rw)(*:*:0:*:*:r)"
    server = start(share("share", root, privileges=privileges, files__permissions__fordir="(488)")
                   + "[smbserver/server/admin={(qlnboss)}]\n")

    out = smbclient("share", "qlnalice%alicepw", "mkdir alices; ls")
    assert "existing.txt" in out and "NT_STATUS" not in out, out
    made = (root / "alices").stat()
    assert (made.st_uid, made.st_gid, made.st_mode & 0o7777) == (ALICE, STAFF, 0o750)

    # The first matching entry decides: bob is a reader before anything else.
    out = smbclient("share", "qlnbob%bobpw", "ls; mkdir bobs")
    assert "existing.txt" in out and "NT_STATUS_ACCESS_DENIED" in out, out
    assert not (root / "bobs").exists()

    # No entry matches carol: the tree connect is refused.
    out = smbclient("share", "qlncarol%carolpw", "ls")
    assert "tree connect failed: NT_STATUS_NETWORK_ACCESS_DENIED" in out and "existing.txt" not in out, out

    # The administrator acts as root.
    out = smbclient("share", "qlnboss%bosspw", "mkdir bosses")
    assert "NT_STATUS" not in out, out
    assert (root / "bosses").stat().st_uid == 0

    # A guest reads as the guest account, whatever name it gave.
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    c.login("visitor", "x")
    assert c.isGuestSession()
    assert "existing.txt" in [f.get_longname() for f in c.listPath("share", "*")]
    try:
        c.createDirectory("share", "guests")
        raise AssertionError("a guest made a directory")
    except SessionError as err:
        assert error_of(err) == ERRNOACCESS, error_of(err)
    c.close()
    assert server.stop() == []


class Raw:
    """SMB requests that impacket has no call for, on an impacket session."""

    def __init__(self, conn, share_name):
        self.s = conn.getSMBServer()
        # Names in the code page keep the requests short to write.
        flags1, flags2 = self.s.get_flags()
        self.s.set_flags(flags2=flags2 & ~smb.SMB.FLAGS2_UNICODE)
        self.tid = self.s.tree_connect_andx("\\\\SERVER\\" + share_name, "")

    def request(self, command, parameters, data):
        packet = smb.NewSMBPacket()
        packet["Tid"] = self.tid
        cmd = smb.SMBCommand(command)
        cmd["Parameters"] = parameters
        cmd["Data"] = data
        packet.addCommand(cmd)
        self.s.sendSMB(packet)
        answer = self.s.recvSMB()
        if answer["ErrorCode"] != 0 or answer["ErrorClass"] != 0:
            return (answer["ErrorClass"], answer["ErrorCode"]), None
        return (0, 0), smb.SMBCommand(answer["Data"][0])

    def trans2(self, subcommand, parameters, data="", max_data=None):
        return h.trans2(self.s, self.tid, subcommand, parameters, data, max_data)


def both_directory_entries(block, count):
    names, key = [], 0
    for _ in range(count):
        record = smb.SMBFindFileBothDirectoryInfo(flags=0, data=block)
        name = record["FileName"].decode("cp437")
        names.append(name)
        key = record["FileIndex"]
        block = block[record["NextEntryOffset"]:]
    return names, key


def find_first(raw, count, attributes=0):
    p = smb.SMBFindFirst2_Parameters(0)
    p["SearchAttributes"] = attributes
    p["SearchCount"] = count
    p["Flags"] = smb.SMB_FIND_RETURN_RESUME_KEYS | smb.SMB_FIND_CLOSE_AT_EOS
    p["InformationLevel"] = smb.SMB_FIND_FILE_BOTH_DIRECTORY_INFO
    p["SearchStorageType"] = 0
    p["FileName"] = "\\*\0"
    return raw.trans2(smb.SMB.TRANS2_FIND_FIRST2, p)


def find_next(raw, sid, count, key):
    p = smb.SMBFindNext2_Parameters()
    p["SID"] = sid
    p["SearchCount"] = count
    p["InformationLevel"] = smb.SMB_FIND_FILE_BOTH_DIRECTORY_INFO
    p["ResumeKey"] = key
    p["Flags"] = smb.SMB_FIND_RETURN_RESUME_KEYS | smb.SMB_FIND_CLOSE_AT_EOS
    p["FileName"] = "\0"
    return raw.trans2(smb.SMB.TRANS2_FIND_NEXT2, p)


def test_searches_resume_by_their_keys():
    root = share_dir()
    made = sorted(f"file{i:02}.dat" for i in range(50))
    for name in made:
        (root / name).write_text(name)
    server = start(share("share", root) + "[smbserver/server/maxopendirs={(2)}]\n")
    c = connect("root", "rootpw")
    raw = Raw(c, "share")

    error, params, block = find_first(raw, 3)
    assert error == (0, 0), error
    sid, count, end = struct.unpack_from("<HHH", params)
    names, key = both_directory_entries(block, count)
    seen = list(names)
    while not end:
        error, params, block = find_next(raw, sid, 3, key)
        assert error == (0, 0), error
        count, end = struct.unpack_from("<HH", params)
        assert count <= 3
        names, key = both_directory_entries(block, count)
        seen += names
    assert sorted(seen) == made, seen

    # With room for two saved searches, a third search expires the oldest
    # and gets a handle of its own: the expired one resumes nothing.
    sids = []
    for count in (30, 3, 3):
        error, params, block = find_first(raw, count)
        assert error == (0, 0), error
        sids.append(struct.unpack_from("<H", params)[0])
        if len(sids) == 1:
            _, far_key = both_directory_entries(block, count)
    assert len(set(sids)) == 3, sids
    for _ in range(2):
        error, _, _ = find_next(raw, sids[0], 3, far_key)
        assert error == ERRNOFILES, error
    error, params, block = find_next(raw, sids[1], 3, 0)
    assert error == (0, 0) and struct.unpack_from("<H", params)[0] == 3, error

    # Core SEARCH: 21-byte keys carry the search on.
    seen, key = [], b""
    for _ in range(40):
        path = b"\\????????.???"
        error, answer = raw.request(smb.SMB.SMB_COM_SEARCH, struct.pack("<HH", 3, 0),
                                    b"\x04" + path + b"\0\x05" + struct.pack("<H", len(key)) + key)
        if error != (0, 0):
            assert error == ERRNOFILES, error
            break
        count = struct.unpack_from("<H", answer["Parameters"])[0]
        if count == 0:
            break
        data = answer["Data"][3:]
        for i in range(count):
            entry = data[43 * i:43 * (i + 1)]
            key = entry[:21]
            seen.append(entry[30:43].split(b"\0")[0].decode().lower())
    assert sorted(seen) == made, seen

    # FIND_CLOSE2 by the user who started the search ends it.
    error, params, block = find_first(raw, 3)
    assert error == (0, 0), error
    sid = struct.unpack_from("<H", params)[0]
    _, key = both_directory_entries(block, 3)
    error, _ = raw.request(smb.SMB.SMB_COM_FIND_CLOSE2, struct.pack("<H", sid), b"")
    assert error == (0, 0), error
    error, _, _ = find_next(raw, sid, 3, key)
    assert error == ERRNOFILES, error
    error, _ = raw.request(smb.SMB.SMB_COM_FIND_CLOSE2, struct.pack("<H", sid), b"")
    assert error == ERRBADFID, error

    c.close()
    assert server.stop() == []


def first_search(raw, folder):
    """FIND_FIRST2 of one name of the folder, the search kept at its end."""
    p = struct.pack("<HHHHI", 0x16, 1, 0, smb.SMB_FIND_FILE_BOTH_DIRECTORY_INFO, 0) + folder.encode() + b"\\*\0"
    error, params, block = raw.trans2(smb.SMB.TRANS2_FIND_FIRST2, p)
    assert error == (0, 0), (folder, error)
    return struct.unpack_from("<H", params)[0]


def next_names(raw, sid):
    p = struct.pack("<HHHIH", sid, 50, smb.SMB_FIND_FILE_BOTH_DIRECTORY_INFO, 0, smb.SMB_FIND_CONTINUE_FROM_LAST)
    error, params, block = raw.trans2(smb.SMB.TRANS2_FIND_NEXT2, p + b"\0")
    if error != (0, 0):
        return error, []
    names, _ = both_directory_entries(block, struct.unpack_from("<H", params)[0])
    return error, [n for n in names if n not in (".", "..")]


def test_a_taken_back_search_handle_lists_no_other_folder():
    root = share_dir()
    for folder in ("dirA", "dirB"):
        (root / folder).mkdir()
        for i in range(5):
            (root / folder / f"{folder[-1]}{i}.txt").write_text("x")
    server = start(share("share", root))
    raw = Raw(connect("root", "rootpw"), "share")

    # A connection keeps 200 searches: the 201st takes back the oldest,
    # dirA's, and gets a handle none of them had.
    first = first_search(raw, "dirA")
    sids = [first] + [first_search(raw, "dirB") for _ in range(200)]
    error, names = next_names(raw, first)
    assert error == ERRNOFILES, (error, names)
    assert len(set(sids)) == 201, sorted(s for s in set(sids) if sids.count(s) > 1)
    error, _ = raw.request(smb.SMB.SMB_COM_FIND_CLOSE2, struct.pack("<H", first), b"")
    assert error == ERRBADFID, error
    # The newest search goes on in its own folder, and ends at its close.
    error, names = next_names(raw, sids[-1])
    assert error == (0, 0) and names and all(n.startswith("B") for n in names), (error, names)
    error, _ = raw.request(smb.SMB.SMB_COM_FIND_CLOSE2, struct.pack("<H", sids[-1]), b"")
    assert error == (0, 0), error
    assert next_names(raw, sids[-1])[0] == ERRNOFILES
    assert first_search(raw, "dirA") not in sids
    assert server.stop() == []


def test_directory_option_with_names_differing_in_case():
    root = share_dir()
    (root / "Readme.TXT").write_text("mixed")
    (root / "readme.txt").write_text("lower case")
    extra = "".join(share(f"d{opt}", root, files__diropt=f"({opt})") for opt in (1, 2, 3))
    server = start(extra)
    c = connect("root", "rootpw")

    def size(share_name, name):
        raw = Raw(c, share_name)
        error, answer = raw.request(smb.SMB.SMB_COM_QUERY_INFORMATION, b"", b"\x04\\" + name.encode() + b"\0")
        assert error == (0, 0), (share_name, name, error)
        return struct.unpack_from("<HII", answer["Parameters"])[2]

    assert size("d1", "README.TXT") == len("lower case")  # the lower-cased probe
    # A name that a file bears as written is that file, whatever the probe.
    for opt in (1, 2, 3):
        assert size(f"d{opt}", "Readme.TXT") == len("mixed"), opt
        assert size(f"d{opt}", "readme.txt") == len("lower case"), opt
    # Neither as written nor as probed: the listing finds one of the two.
    assert size("d2", "README.txt") in (len("mixed"), len("lower case"))
    os.unlink(root / "Readme.TXT")
    assert size("d2", "README.TXT") == len("lower case")
    c.close()
    assert server.stop() == []


def traced_calls(pid, action):
    """The file system calls (and closes, fstats, directory reads) the
    process makes while action runs, counted by strace: {name: calls}."""
    out = qlntest.workdir("qln-strace-") / "counts"
    tracer = subprocess.Popen(["strace", "-c", "-f", "-e", "trace=%file,close,fstat,getdents64", "-o", str(out),
                               "-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    qlntest.on_cleanup(lambda: tracer.poll() is None and tracer.kill())
    for line in tracer.stderr:
        if "attached" in line:
            break
    else:
        raise AssertionError(f"strace did not attach (status {tracer.wait()})")
    action()
    tracer.send_signal(signal.SIGINT)
    tracer.communicate(timeout=30)
    calls = {}
    for line in out.read_text().splitlines():
        fields = line.split()
        # % time, seconds, usecs/call, calls, [errors], syscall
        if len(fields) >= 5 and fields[3].isdigit() and fields[-1] != "total":
            calls[fields[-1]] = int(fields[3])
    return calls


def test_open_calls_do_not_grow_with_depth():
    """An open and close of a file 30 directories down makes the same system
    calls as one of a file a directory down, whether the names are in lower
    case or in mixed case written as they are on disk; names in another
    case are still found."""
    root = share_dir()
    chains = {"lower": [f"d{i:02d}" for i in range(1, 31)], "mixed": [f"Dir{i:02d}" for i in range(1, 31)]}
    paths = {}
    for kind, chain in chains.items():
        (root.joinpath(*chain)).mkdir(parents=True)
        for depth in (1, 30):
            name = "file.txt" if kind == "lower" else "File.TXT"
            (root.joinpath(*chain[:depth], name)).write_text(f"{kind} {depth}")
            paths[kind, depth] = "\\".join(chain[:depth] + [name])
    server = start(share("share", root))
    c = connect("root", "rootpw")
    tid = c.connectTree("share")
    engine = h.owner_of_connection(139, c.getSMBServer().get_socket().getsockname()[1])

    def open_close(path, times=10):
        for _ in range(times):
            c.closeFile(tid, c.openFile(tid, path, desiredAccess=smb.FILE_READ_DATA))

    for path in [*paths.values(), paths["mixed", 30].upper()]:
        open_close(path, 1)
    for kind in chains:
        counted = {}
        for depth in (1, 30):
            # The fewest of three rounds: a timer of the engine may add a call to one.
            rounds = [traced_calls(engine, lambda: open_close(paths[kind, depth])) for _ in range(3)]
            counted[depth] = {name: min(r.get(name, 0) for r in rounds) for name in set().union(*rounds)}
        assert counted[1] == counted[30], (kind, counted)
        assert sum(counted[30].values()) > 0, counted
    c.close()
    assert server.stop() == []


ALLINFO = re.compile(r"^(\w+_time|attributes):\s+(.*)$")


def allinfo(output):
    """The times smbclient's allinfo shows, as Unix seconds, and its
    attribute line."""
    shown = {}
    for m in map(ALLINFO.match, output.splitlines()):
        if not m:
            continue
        if m.group(1) == "attributes":
            shown["attributes"] = m.group(2)
        else:
            when = datetime.datetime.strptime(" ".join(m.group(2).split()[:5]), "%a %b %d %H:%M:%S %Y")
            shown[m.group(1)] = calendar.timegm(when.timetuple())
    return shown


def test_allinfo_and_cd_with_smbclient():
    root = share_dir()
    (root / "dated.txt").write_bytes(b"x" * 5000)
    accessed, written = 1600000000, 1500000000
    os.utime(root / "dated.txt", (accessed, written))
    os.chmod(root / "dated.txt", 0o444)
    (root / "sub").mkdir()
    (root / "sub" / "inner.txt").write_text("inner")
    server = start(share("share", root))

    out = smbclient("share", "root%rootpw", "allinfo dated.txt")
    shown = allinfo(out)
    # The creation time is the earliest of the Unix times; the change time is
    # the modification time.
    assert shown.get("create_time") == written, out
    assert shown.get("access_time") == accessed, out
    assert shown.get("write_time") == written, out
    assert shown.get("change_time") == written, out
    assert shown.get("attributes") == "R (1)", out
    assert "getting pathinfo" not in out, out
    out = smbclient("share", "root%rootpw", "allinfo sub")
    assert allinfo(out).get("attributes") == "D (10)", out

    # The standard level's sizes and flags as impacket reads them.
    c = connect("root", "rootpw")
    tid = c.connectTree("share")
    for name, size, directory in (("dated.txt", 5000, 0), ("sub", 0, 1)):
        # impacket asks for a file unless told otherwise; a folder is opened as one.
        fid = c.openFile(tid, name, desiredAccess=0x80, creationOption=0x01 if directory else 0x40)
        info = c.queryInfo(tid, fid)
        assert (info["EndOfFile"], info["Directory"]) == (size, directory), (name, info["EndOfFile"])
        c.closeFile(tid, fid)
    c.close()

    out = smbclient("share", "root%rootpw", "cd sub; pwd; ls; get inner.txt " + str(root / "fetched"))
    assert "Current directory is \\\\SERVER\\share\\sub\\" in out, out
    assert "inner.txt" in listing(out) and "dated.txt" not in out, out
    assert (root / "fetched").read_text() == "inner", out
    out = smbclient("share", "root%rootpw", "cd nosuch; pwd")
    assert "NT_STATUS_" in out and "Current directory is \\\\SERVER\\share\\\n" in out, out
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_listing_and_changes_with_smbclient, test_privileges_with_real_accounts,
                  test_searches_resume_by_their_keys, test_a_taken_back_search_handle_lists_no_other_folder,
                  test_directory_option_with_names_differing_in_case,
                  test_allinfo_and_cd_with_smbclient, test_open_calls_do_not_grow_with_depth])
