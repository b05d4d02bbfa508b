"""Print queues over RAP: net rap printq lists the printer shares' queues
as the queue commands report them and printq info describes one;
DosPrintJobDel removes a job through the share's removal command as the
caller (a missing id fails, another user's job stays queued, a guest is
refused), and raw DosPrintQGetInfo/DosPrintQEnum requests show the
records' bytes."""
import os
import struct

import disk_shares as d
import qlntest
import qlnd_helpers as h
import rap_client
from ipc_rap import capture, check_capture
from print_shares import ACCOUNTS, LP_NAME

# Removes the job whose id is $1 when the caller owns it; refuses otherwise,
# as a print system refuses to cancel another user's job.
REMOVE_SCRIPT = """#!/bin/sh
f="{jobs}"
owner=$(awk -v id="$1" '$3 == id {{print $2}}' "$f")
[ -n "$owner" ] && [ "$owner" = "$(id -un)" ] || exit 1
awk -v id="$1" '$3 != id' "$f" > "$f.$$" && cat "$f.$$" > "$f"
rm -f "$f.$$"
"""

# The queue as CUPS's lpq shows it.
JOBS = ("Rank    Owner   Job     File(s)                         Total Size\n"
        "1st     qlnalice 1       doc1                            100 bytes\n"
        "2nd     qlnbob  2       doc2                            2000 bytes\n")
NET_NT1 = ["-S", "127.0.0.1", "-I", "127.0.0.1", "--option=client min protocol=NT1",
           "--option=client max protocol=NT1", "--option=client ntlmv2 auth=no",
           "--option=client ipc min protocol=NT1", "--option=client ipc max protocol=NT1",
           "--option=client signing=auto", "--option=client ipc signing=auto"]


class Queues:
    """qlnd with printer shares lp and lp2 over one job list and a disk share."""

    def __init__(self):
        self.work = qlntest.workdir("qln-rapq-")
        os.chmod(self.work, 0o755)
        state = self.work / "state"
        state.mkdir()
        os.chmod(state, 0o1777)
        self.jobs = state / "jobs"
        self.jobs.write_text(JOBS)
        os.chmod(self.jobs, 0o666)
        queue = self.work / "queue"
        queue.mkdir()
        os.chown(queue, d.CAROL, d.STAFF)  # the listing account, qlncarol
        os.chmod(queue, 0o755)
        spool = self.work / "spool"
        spool.mkdir()
        os.chmod(spool, 0o1777)
        remove = self.work / "remove.sh"
        remove.write_text(REMOVE_SCRIPT.format(jobs=self.jobs))
        os.chmod(remove, 0o755)
        profile = LP_NAME
        for name in ("lp", "lp2"):
            key = f"smbserver/server/shares/unix/printer/{name}"
            profile += (f"[{key}/spool/dir={{({spool})}}]\n"
                        f"[{key}/command/addjob={{(/bin/true)}}]\n"
                        f"[{key}/command/listjobs={{(/bin/cat {self.jobs})}}]\n"
                        f"[{key}/command/removejob={{({remove} %ji%)}}]\n"
                        f"[{key}/queue/dir={{({queue})}}]\n"
                        f"[{key}/queue/account={{(qlncarol)}}]\n"
                        f"[{key}/queue/updatetime={{(1)}}]\n"
                        f"[{key}/comment={{(the {name} queue)}}]\n")
        profile += d.share("files", d.share_dir())
        self.server = h.Server(profile_extra=d.NAMES + profile)
        h.write_accounts(self.server, ACCOUNTS + [("qlncarol", "carolpw")])
        assert self.server.start() == 0, self.server.output()
        self.server.wait_ready()


def net(user, *args):
    auth = ["-U", user] if user else ["-N"]
    r = qlntest.run(["net", "rap", *args, *NET_NT1, *auth], timeout=30)
    return r.returncode, r.stdout + r.stderr


def raw_session(user="qlnalice", password="alicepw"):
    return rap_client.session(user, password)


def jobs_of(data):
    """{owner: job id} of a level-2 DosPrintQGetInfo data block."""
    count = struct.unpack_from("<H", data, 42)[0]
    return {data[44 + 74 * i + 2:44 + 74 * i + 23].rstrip(b"\0").decode():
            struct.unpack_from("<H", data, 44 + 74 * i)[0] for i in range(count)}


def listed(owners):
    """The job ids once queue lp holds exactly these owners' jobs (the
    listing runs in the background after a refresh)."""
    seen = {}

    def ready():
        status, _, data = raw_session().call(struct.pack("<H", 70) + b"zWrLh\0B13BWWWzzzzzWN\0lp\0" +
                                             struct.pack("<HH", 2, 0xFFFF) + b"WB21BB16B10zWWzDDz\0")
        seen["ids"] = jobs_of(data) if status == 0 else {}
        return sorted(seen["ids"]) == sorted(owners)
    try:
        h.wait_for(ready, 15, f"jobs of {owners} listed")
    except AssertionError as err:
        raise AssertionError(f"{err}: {seen.get('ids')}") from None
    return seen["ids"]


def test_net_rap_lists_and_deletes_jobs():
    q = Queues()
    ids = listed(["qlnalice", "qlnbob"])
    rc, out = net("qlnalice%alicepw", "printq")
    assert rc == 0 and "lp " in out and "lp2" in out, out
    rc, out = net("qlnalice%alicepw", "printq", "info", "lp")
    assert rc == 0 and "lp " in out and "2 jobs" in out, out

    # net rap printq delete sends this very request, but net 4.17 exits -1
    # even on status 0 (seen with tshark), so the statuses are read here.
    def delete(job, user="qlnalice", password="alicepw"):
        return raw_session(user, password).call(struct.pack("<H", 81) + b"W\0\0" + struct.pack("<H", job))

    # A job no queue holds.
    missing = next(i for i in range(1, 65536) if i not in ids.values())
    assert delete(missing) == (2151, b"", b"")
    # A guest is refused by every queue.
    assert delete(ids["qlnalice"], "nosuchuser", "") == (5, b"", b"")
    # Another user's job: the removal starts as the caller and the print
    # system refuses it, so the job stays.
    assert delete(ids["qlnbob"]) == (0, b"", b"")
    # The owner's own job goes.
    assert delete(ids["qlnalice"]) == (0, b"", b"")
    listed(["qlnbob"])
    lines = JOBS.splitlines(keepends=True)
    assert q.jobs.read_text() == lines[0] + lines[2]


def test_raw_queue_records():
    q = Queues()
    listed(["qlnalice", "qlnbob"])
    cap, dump = capture(q.work)
    r = raw_session()

    def getinfo(level, desc, size=0xFFFF, aux=b"WB21BB16B10zWWzDDz", name=b"lp"):
        return r.call(struct.pack("<H", 70) + b"zWrLh\0" + desc + b"\0" + name + b"\0" +
                      struct.pack("<HH", level, size) + aux + b"\0")

    status, words, data = getinfo(0, b"B13")
    assert (status, words, data) == (0, struct.pack("<H", 13), b"lp".ljust(13, b"\0"))

    status, words, data = getinfo(2, b"B13BWWWzzzzzWN")
    assert status == 0 and len(data) >= 44 + 2 * 74
    assert data[:13] == b"lp".ljust(13, b"\0") and struct.unpack_from("<HHH", data, 14) == (5, 0, 0)
    assert struct.unpack_from("<H", data, 42)[0] == 2
    for i, (owner, size) in enumerate((("qlnalice", 100), ("qlnbob", 2000))):
        job = data[44 + 74 * i:44 + 74 * (i + 1)]
        assert job[2:23].rstrip(b"\0") == owner.encode() and job[40:50] == b"PM_Q_RAW\0\0"
        assert struct.unpack_from("<H", job, 54)[0] == i + 1
        assert struct.unpack_from("<I", job, 66)[0] == size
        status_text = struct.unpack_from("<H", job, 58)[0]
        assert data[status_text:data.index(b"\0", status_text)] == b"Queued"
    # One byte short of the whole reply: nothing but the size it needs.
    status, words, data2 = getinfo(2, b"B13BWWWzzzzzWN", size=len(data) - 1)
    assert (status, words, data2) == (2123, struct.pack("<H", len(data)), b"")
    # Another job descriptor: the queue without its jobs, and a job count
    # that promises none.
    status, _, data3 = getinfo(2, b"B13BWWWzzzzzWN", aux=b"WB21BB16B10zWWzDD")
    assert status == 0 and b"Queued" not in data3 and struct.unpack_from("<H", data3, 42)[0] == 0

    status, _, data = getinfo(3, b"zWWWWzzzzWWzzl")
    assert status == 0
    queue, printers, driver = (struct.unpack_from("<H", data, at)[0] for at in (0, 32, 40))
    assert data[queue:queue + 3] == b"lp\0" and data[printers:printers + 3] == b"lp\0"
    assert data[driver:driver + 13] == bytes.fromhex("28000000e8030000") + b"NULL\0"
    comment = struct.unpack_from("<H", data, 24)[0]
    assert data[comment:data.index(b"\0", comment)] == b"the lp queue"

    assert getinfo(0, b"B13", name=b"nosuchq")[0] == 2152
    assert getinfo(0, b"B13", aux=b"")[0] == 0
    assert r.call(struct.pack("<H", 70) + b"zWrL\0B13\0lp\0" + struct.pack("<HH", 0, 100))[0] == 50

    # Two printer shares and a disk share: two queues.
    status, words, data = r.call(struct.pack("<H", 69) + b"WrLeh\0B13\0" + struct.pack("<HH", 0, 0xFFFF) + b"\0")
    assert (status, words) == (0, struct.pack("<HH", 2, 2)), (status, words)
    assert sorted((data[:13], data[13:26])) == [b"lp".ljust(13, b"\0"), b"lp2".ljust(13, b"\0")]
    status, words, data = r.call(struct.pack("<H", 69) + b"WrLeh\0B13\0" + struct.pack("<HH", 0, 25) + b"\0")
    assert (status, words, data) == (2123, struct.pack("<HH", 0, 2), b"")
    # A level without queue records: not supported, nothing counted.
    status, words, data = r.call(struct.pack("<H", 69) + b"WrLeh\0B13BWWWzzzzzWN\0" + struct.pack("<HH", 1, 0xFFFF)
                                 + b"\0")
    assert (status, words, data) == (50, struct.pack("<HH", 0, 0), b"")
    assert getinfo(1, b"B13BWWWzzzzzWN")[:2] == (50, struct.pack("<H", 0))
    # Wireshark's LANMAN dissector reads every reply, the driver block included.
    check_capture(cap, dump, 12, replies_only=True)


if __name__ == "__main__":
    d.private_accounts()
    qlntest.main([test_net_rap_lists_and_deletes_jobs, test_raw_queue_records])
