"""What a session leaves behind when it moves from the engine that holds
connections not logged on to an engine of its own, as clients and an
administrator see it:

- logons that chain their tree connect into the session setup (by hand and
  with jcifs 1.3), guests that connect a share and open a file, messages
  that chain hundreds of tree connects behind a logon, with or without a
  password: the holding engine's descriptors come back where they started
  and its private memory within what as many plain logons leave, and
  password users still get in;
- a deny-all open chained behind the logon of a connection not logged on
  is released by its close and by the end of the connection;
- a holding engine killed while logons are on their way leaves as many
  logons fitting at once as before;
- anonymous sessions that hold \\srvsvc open, or that logged off, beyond
  the engine limit leave password users getting in.

Each but the deny-all open runs the same clients against Samba's smbd in
the same run, printing its figures; only qlnd is held to anything.
QLN_HANDOFF_FULL=1 runs the full sizes (200 logons of each kind, 20 jcifs
logons, 40 rounds of kills, 1,100 anonymous sessions of each kind from 22
addresses at the built-in engine limit)."""
import os
import random
import shutil
import signal
import threading
import time

from impacket.smbconnection import SMB_DIALECT, SMBConnection

import handoff_clients as hc
import lockd_helpers
import qlntest
import qlnd_helpers as h
import smbd_peer
from address_floods import addresses, pss_kib, tree

FULL = os.environ.get("QLN_HANDOFF_FULL") == "1"
LOGONS = 200 if FULL else 60
JCIFS_LOGONS = 20 if FULL else 5
KILL_ROUNDS = 40 if FULL else 8
ANONYMOUS_SOURCES, ANONYMOUS_EACH = (22, 50) if FULL else (4, 6)
USER, PASSWORD, VISITOR = "qlnhand", "handpw", "qlnvisitor"
README = "readme.txt"
JCIFS = "/usr/share/java/jcifs.jar"
# Beside the start: the probe's own socket and a log file opened meanwhile.
DESCRIPTOR_SLACK = 4
# Beside what the plain logons left: what the holding engine's pages shared
# with engines it forked make its figure vary by, run to run.
DIRTY_SLACK_KIB = 512
# How long a password user may take behind held anonymous sessions: far past
# either server's figures on a quiet machine, a guard on a busy one.
LOGON_BOUND = 20
JAVA_LOGONS = """
import jcifs.smb.SmbFile;

public class Logons {
    public static void main(String[] args) throws Exception {
        for (String url : args) {
            System.out.println(new SmbFile(url).list().length);
        }
    }
}
"""


def disk_share(name, path, privileges):
    key = f"smbserver/server/shares/unix/disk/{name}"
    return (f"[{key}/path={{({path})}}]\n[{key}/type={{(0)}}]\n[{key}/active={{(1)}}]\n"
            f"[{key}/privileges={{({privileges})}}]\n")


_root = []


def prepare():
    """Once a run: the user's account, the folder both shares show, the
    descriptor limit."""
    if not _root:
        smbd_peer.private_etc([(USER, 47830)])
        qlntest.raise_descriptors(16384)
        root = qlntest.workdir("qln-handoff-")
        os.chmod(root, 0o755)
        (root / README).write_text("read me\n")
        _root.append(root)
    return _root[0]


def start_qlnd(extra=""):
    """qlnd with "files" for password users and "public" for guests too,
    both over the same folder, and the lock daemon that keeps share modes
    across engines."""
    root = prepare()
    work = qlntest.workdir("qln-handoff-lockd-")
    _, server = lockd_helpers.start_with_qlnd(
        work, "[smbserver/server/authentication/names={(*:0::0:)}]\n[smbserver/server/msrpc/enable={(1)}]\n"
        + disk_share("files", root, "*:*:1:*:*:rw") + disk_share("public", root, "*:*:*:*:*:r") + extra,
        [(USER, PASSWORD)])
    return server


def start_smbd():
    root = prepare()
    return smbd_peer.Smbd(USER, PASSWORD, {"files": root}, address="127.0.0.1",
                          extra=f"  map to guest = bad user\n[public]\n  path = {root}\n  guest ok = yes\n"
                                "  read only = yes\n").start()


def stop_qlnd(server):
    left = server.stop()
    assert left == [], f"qlnd processes {left} had to be killed"


def outcome(run):
    """What a client's run gave, or its error: a workload is shown for
    both servers and judged only by what qlnd's holding engine keeps."""
    try:
        return run()
    except Exception as err:  # noqa: BLE001 - shown, not judged
        return f"failed: {err!r}"


# Item 1's clients, each run `times` times.

def plain_logon():
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    try:
        c.login(USER, PASSWORD)
        c.disconnectTree(c.connectTree("files"))
    finally:
        c.close()


def chained_logon():
    """SESSION_SETUP_ANDX with TREE_CONNECT_ANDX in one message, answered in
    one chained reply, then an open on that tree."""
    r = hc.Raw()
    try:
        reply = r.request([r.setup(USER, PASSWORD), r.tree("files")])
        assert reply.ok() and reply.commands() == [hc.SESSION_SETUP, hc.TREE_CONNECT], \
            (reply.status, reply.commands())
        opened = r.request([r.create(README, hc.SHARE_ALL)])
        assert opened.ok() and opened.fid() is not None, opened.status
        assert r.request([r.close_file(opened.fid())]).ok()
    finally:
        r.close()


def guest_visit():
    """A guest (a name the server does not know) that connects the guest
    share and reads a file."""
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    try:
        c.login(VISITOR, "whatever")
        tid = c.connectTree("public")
        fid = c.openFile(tid, README, desiredAccess=0x1)
        assert c.readFile(tid, fid) == b"read me\n"
        c.closeFile(tid, fid)
    finally:
        c.close()


def tree_chain(user, password, share, then_srvsvc=False):
    """One logon message chaining as many tree connects as fit (up to
    499); anonymously, then an open of \\srvsvc and its close. Returns
    what the server answered."""
    r = hc.Raw()
    try:
        count = r.trees_that_fit(share, 499)
        reply = r.request([r.setup(user, password)] + [r.tree(share)] * count)
        said = f"{count} trees: {reply.status}, {len(reply.chain)} answers"
        if then_srvsvc and reply.ok():
            opened = r.request([r.create("\\srvsvc", 3, access=0x2019F)])
            said += f"; \\srvsvc {opened.status}"
            if opened.fid() is not None:
                said += f", closed {r.request([r.close_file(opened.fid())]).status}"
        return said
    finally:
        r.close()


def anonymous_list():
    r = qlntest.run(["smbclient", "-L", "//127.0.0.1", "-N", *hc.NT1])
    assert r.returncode == 0 and "ipc$" in r.stdout.lower(), r.stdout + r.stderr


def jcifs_logons(count):
    """`count` jcifs 1.3 logons in one JVM, each to another loopback address
    of the server so that each has a connection of its own."""
    java = shutil.which("java")
    if java is None or not os.path.exists(JCIFS):
        return f"skipped: jcifs needs java and {JCIFS} (default-jdk-headless, libjcifs-java)"
    source = qlntest.workdir("qln-jcifs-") / "Logons.java"
    source.write_text(JAVA_LOGONS)
    urls = [f"smb://{USER}:{PASSWORD}@127.0.1.{n + 1}/files/" for n in range(count)]
    r = qlntest.run([java, "-cp", JCIFS, "-Djcifs.smb.lmCompatibility=0", "-Djcifs.resolveOrder=DNS", source,
                     *urls], timeout=600)
    assert r.returncode == 0 and len(r.stdout.split()) == count, (r.stdout[-500:], r.stderr[-2000:])
    return f"{count} logons"


LEAVERS = [
    ("chained password logons", LOGONS, chained_logon),
    ("guest visits with an open", LOGONS, guest_visit),
    ("anonymous smbclient -L", 3, anonymous_list),
    ("499 tree connects behind a password logon", 3, lambda: tree_chain(USER, PASSWORD, "files")),
    ("499 IPC$ tree connects behind an anonymous logon, \\srvsvc", 3,
     lambda: tree_chain("", "", "IPC$", then_srvsvc=True)),
]


def run_leavers(name, with_jcifs, measure=lambda: ""):
    """Every leaver, each followed by what `measure` shows of the server."""
    for what, times, client in LEAVERS:
        results = [outcome(client) for _ in range(times)]
        failed = [r for r in results if isinstance(r, str) and r.startswith("failed")]
        shown = sorted({r for r in results if isinstance(r, str)})[:3]
        print(f"{name}: {what} x{times}: {times - len(failed)} fine {shown} {measure()}")
        if name == "qlnd" and what.startswith(("chained", "guest")):
            assert not failed, f"{what}: {failed[:3]}"
    if with_jcifs:
        print(f"{name}: jcifs: {outcome(lambda: jcifs_logons(JCIFS_LOGONS))} {measure()}")


def test_nothing_of_a_moved_session_stays_in_the_holding_engine():
    smbd = start_smbd()
    before = pss_kib(tree(smbd.program.proc.pid))
    run_leavers("smbd", with_jcifs=False)
    print(f"smbd: PSS {before} -> {pss_kib(tree(smbd.program.proc.pid))} KiB")
    smbd.stop()

    server = start_qlnd()
    holder = hc.holding_engine()
    server.at_rest()
    idle = h.AT_REST

    def figures():
        # Pages the holding engine shares with engines it forked count as
        # its own again once they have ended, which they do with their
        # connections.
        qlntest.until(lambda: hc.server_connections() == 0, 60, 0.1)
        settle(server, idle)
        return hc.figures(holder)

    start = figures()
    for _ in range(LOGONS):
        plain_logon()
    plain = figures()
    run_leavers("qlnd", with_jcifs=True,
                measure=lambda: "(holding engine: %d descriptors, Private_Dirty %d KiB)" % figures())
    assert hc.holding_engine() == holder, "the holding engine was replaced"
    # Connections that ended are let go of within moments.
    qlntest.until(lambda: hc.descriptors(holder) <= start[0] + DESCRIPTOR_SLACK, 30)
    after = figures()
    print(f"qlnd: holding engine descriptors {start[0]} -> {plain[0]} after {LOGONS} plain logons -> {after[0]}; "
          f"Private_Dirty {start[1]} -> {plain[1]} -> {after[1]} KiB")
    kept = [os.readlink(f"/proc/{holder}/fd/{fd}") for fd in os.listdir(f"/proc/{holder}/fd")]
    on_share = [k for k in kept if k.startswith(str(prepare()))]
    assert after[0] <= start[0] + DESCRIPTOR_SLACK, \
        f"the holding engine kept {after[0] - start[0]} descriptors, {len(on_share)} on the share: {on_share[:3]}"
    assert after[1] <= plain[1] + DIRTY_SLACK_KIB, \
        f"the holding engine's Private_Dirty is {after[1]} KiB, {plain[1]} after {LOGONS} plain logons"
    problems = hc.shut_out(hc.users_get_in("qlnd, after", USER, PASSWORD, "files"))
    assert not problems, f"password users shut out: {problems}"
    stop_qlnd(server)


def other_user_open(c, tid):
    """Whether a password user's open of the file (sharing all) succeeds;
    the error when it does not."""
    try:
        c.closeFile(tid, c.openFile(tid, README, desiredAccess=0x1, shareMode=hc.SHARE_ALL))
        return True
    except Exception as err:  # noqa: BLE001 - the refusal is the figure
        return str(err.__context__ or err)[:120]


DENY_ALL = [("anonymous, guest share", "", "", "public"), ("password user", USER, PASSWORD, "files")]


def deny_all_open(name, user, password, share):
    """The chained deny-all open, its close and the disconnect, with a
    password user's opens before the close, after it, at once after the
    disconnect (within moments) and 2 s and 10 s after it."""
    other = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    other.login(USER, PASSWORD)
    tid = other.connectTree("files")
    # The header's TID is none: the open acts on the tree the connect
    # before it in the chain made, as a client that chains them expects.
    r = hc.Raw()
    got = {}
    try:
        reply = r.request([r.setup(user, password), r.tree(share), r.create(README, 0)])
        got["chain"] = (reply.status, reply.commands(), reply.fid())
        got["before the close"] = other_user_open(c=other, tid=tid)
        if reply.fid() is not None:
            got["close"] = r.request([r.close_file(reply.fid())]).status
        got["after the close"] = other_user_open(other, tid)
    finally:
        r.close()
    left = time.monotonic()
    got["after the disconnect"] = qlntest.until(lambda: other_user_open(other, tid) is True, 10, 0.1) or \
        other_user_open(other, tid)
    for seconds in (2, 10):
        time.sleep(max(0.0, left + seconds - time.monotonic()))
        got[f"{seconds} s after"] = other_user_open(other, tid)
    other.close()
    print(f"{name}: {got}")
    return got


def test_a_chained_deny_all_open_is_released_by_its_close_and_the_disconnect():
    # Not beside smbd: the smbd of smbd_peer keeps no share modes here (its
    # log says it could not get the share mode lock), so any open passes.
    cases = {}
    for what, user, password, share in DENY_ALL:
        # A server each: a share mode one case leaves would refuse the next.
        server = start_qlnd()
        cases[what] = deny_all_open(f"qlnd, {what}", user, password, share)
        stop_qlnd(server)
    for what, got in cases.items():
        status, _, fid = got["chain"]
        assert status == (0, 0) and fid is not None, f"{what}: the chained open failed: {got['chain']}"
        assert "ERRbadshare" in str(got["before the close"]), f"{what}: the deny-all open was not held: {got}"
        assert got["close"] == (0, 0), got
        released = [k for k in ("after the close", "after the disconnect", "2 s after", "10 s after")
                    if got[k] is True]
        assert len(released) == 4, f"{what}: a password user opened the file {len(released)} of 4 times: {got}"


def hold_logons(count, timeout=30, answered=lambda: None):
    """`count` password logons at once, each with the share connected:
    the threads, those let in and how many were refused. `answered` is
    called in each client's thread as soon as its session setup is
    answered."""
    held, refused, lock = [], [], threading.Lock()

    def one():
        c = None
        try:
            c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139,
                              preferredDialect=SMB_DIALECT, timeout=timeout)
            c.login(USER, PASSWORD)
            answered()
            c.connectTree("files")
            with lock:
                held.append(c)
        except Exception:  # noqa: BLE001 - a refusal, or the holding engine killed under it
            h.close_quietly(c)
            with lock:
                refused.append(1)

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    return threads, held, refused


def room_for_logons(most):
    """How many password logons the server lets in at once: one after
    another until refused twice a second apart (or `most`), then let go."""
    held, misses = [], 0
    while len(held) < most and misses < 2:
        threads, got, _ = hold_logons(1)
        threads[0].join()
        held += got
        if not got:
            misses += 1
            time.sleep(1)
        else:
            misses = 0
    for c in held:
        h.close_quietly(c)
    return len(held)


def settle(server, idle):
    """Until the engines of closed logons have ended: as many engines as
    when the server was idle, or 60 s."""
    qlntest.until(lambda: len(server.engines()) <= idle, 60, 0.2)


def test_a_killed_holding_engine_leaves_every_place():
    limit = 20
    server = start_qlnd(f"[smbserver/netbios/ip/sessionmanager/maxengines={{({limit})}}]\n")
    hc.holding_engine()
    server.at_rest()
    idle = h.AT_REST
    before = room_for_logons(limit + 5)
    settle(server, idle)
    rounds = []
    for _ in range(KILL_ROUNDS):
        holder = hc.holding_engine()
        answered = threading.Event()
        threads, held, refused = hold_logons(2 * limit, answered=answered.set)
        # Among the burst's logons, after the first is answered.
        answered.wait(60)
        time.sleep(random.uniform(0, 0.1))
        os.kill(holder, signal.SIGKILL)
        for t in threads:
            t.join(120)
        rounds.append((len(held), len(refused)))
        for c in held:
            h.close_quietly(c)
        h.wait_for(lambda: hc.holding_engine() != holder, 60, "a new holding engine")
        settle(server, idle)
    after = room_for_logons(limit + 5)
    print(f"qlnd: maxengines {limit}: {before} logons fit at once before, {after} after {KILL_ROUNDS} kills; "
          f"each round (let in, refused): {rounds}")
    assert after == before, f"{before} logons fit at once before the kills, {after} after them"
    stop_qlnd(server)


def anonymous_session(source, kind):
    """An anonymous session from `source` on IPC$ that opens \\srvsvc
    ("srvsvc") or logs off ("logoff") and is kept: the connection, and how
    far it got."""
    r = None
    try:
        r = hc.Raw(source=source, timeout=10)
        steps = [[r.setup()], [r.tree("IPC$")],
                 [r.create("\\srvsvc", 3, access=0x2019F)] if kind == "srvsvc" else [r.logoff()]]
        for step in steps:
            reply = r.request(step)
            if not reply.ok():
                return r, f"{step[0][0]:#x} refused {reply.status}"
        return r, "held"
    except Exception as err:  # noqa: BLE001 - refused or dropped: counted
        return r, type(err).__name__


def anonymous_sessions_and_users(name, kind, sources, settled):
    held, how = [], {}
    for source in sources:
        conn, result = anonymous_session(source, kind)
        held.append(conn)
        how[result] = how.get(result, 0) + 1
    print(f"{name}, {kind}: anonymous sessions {how}")
    meanwhile = hc.users_get_in(f"{name}, {kind}, meanwhile", USER, PASSWORD, "files", listing=True,
                                source="127.0.0.3")
    for conn in held:
        if conn is not None:
            conn.close()
    settled()
    afterwards = hc.users_get_in(f"{name}, {kind}, afterwards", USER, PASSWORD, "files", listing=True,
                                 source="127.0.0.3")
    return meanwhile, afterwards


def test_anonymous_sessions_past_the_engine_limit_leave_users_in():
    sources = addresses(ANONYMOUS_SOURCES, 1) * ANONYMOUS_EACH
    kinds = ("srvsvc", "logoff")
    smbd = start_smbd()
    for kind in kinds:
        anonymous_sessions_and_users("smbd", kind, sources, lambda: time.sleep(1))
    smbd.stop()
    problems = {}
    for kind in kinds:
        server = start_qlnd("" if FULL else "[smbserver/netbios/ip/sessionmanager/maxengines={(16)}]\n")
        hc.holding_engine()
        idle = len(server.engines())
        results = anonymous_sessions_and_users("qlnd", kind, sources, lambda: settle(server, idle))
        for when, got in zip(("meanwhile", "afterwards"), results):
            if hc.shut_out(got, LOGON_BOUND):
                problems[(kind, when)] = hc.shut_out(got, LOGON_BOUND)
        stop_qlnd(server)
    assert not problems, f"password users shut out or past {LOGON_BOUND} s: {problems}"


if __name__ == "__main__":
    qlntest.main([test_nothing_of_a_moved_session_stays_in_the_holding_engine,
                  test_a_chained_deny_all_open_is_released_by_its_close_and_the_disconnect,
                  test_a_killed_holding_engine_leaves_every_place,
                  test_anonymous_sessions_past_the_engine_limit_leave_users_in])
