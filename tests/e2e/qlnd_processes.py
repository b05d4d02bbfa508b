"""qlnd's processes: connections held by the accepting engine until they log
on with a password (anonymous ones until they open a file), then one engine
per connection, within the engine limit; replacement of the accepting
engine, signals (SIGHUPs from outside leave no idle engines behind), the
statistics checkpoint, and the restart that status 42 asks for."""
import os
import signal
import socket
import subprocess
import threading
import time

from impacket.smbconnection import SMB_DIALECT, SMBConnection, SessionError

import qlntest
import qlnd_helpers as h

NAMES = "[smbserver/server/authentication/names={(*:0::0:)}]\n"
# An account of the host, so that the logon maps to a Unix user.
USER, PASSWORD = "root", "userpw"


def connect():
    sock, answer = h.call(139)
    assert answer == b"\x82\0\0\0", answer.hex()
    return sock


def engine_of(sock):
    return h.wait_for(lambda: h.owner_of_connection(139, sock.getsockname()[1]), 60, "engine of a connection")


def password_server(extra=""):
    server = h.Server(profile_extra=NAMES + extra, maxconnects=1)
    h.write_accounts(server, [(USER, PASSWORD)])
    return server


def logged_on(user=USER, password=PASSWORD):
    """A connection that has logged on (with a password, unless user is
    empty) and connected to IPC$."""
    c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT)
    c.login(user, password)
    c.connectTree("IPC$")
    return c


SPARES = h.SPARE_ENGINES


def spares_beside(server, *busy):
    """Waits until the engines beyond the busy ones are the ones forked
    ahead, and no more."""
    return h.wait_for(lambda: (lambda rest: rest if len(rest) == SPARES else None)(
        sorted(set(server.engines()) - set(busy))), 60, "engines forked ahead beside " + repr(busy))


def engine_of_logon(c):
    port = c.getSMBServer().get_socket().getsockname()[1]
    return h.wait_for(lambda: h.owner_of_connection(139, port), 60, "engine of a logon")


def test_connections_held_until_they_log_on_then_one_engine_each():
    server = password_server()
    assert server.start() == 0, server.output()
    cm, sm = server.wait_ready()
    first = connect()
    second = connect()
    third = connect()
    # Connections that have not logged on stay with the engine that took them.
    owners = [engine_of(s) for s in (first, second, third)]
    assert len(set(owners)) == 1 and h.parent(owners[0]) == sm, owners
    holder = owners[0]
    # An anonymous session stays with them, share connection and all, until
    # it opens a file.
    anonymous = logged_on("", "")
    assert engine_of_logon(anonymous) == holder
    # Each that logs on with a password is served by an engine of its own,
    # the session manager's child like every engine.
    users = [logged_on(), logged_on()]
    own = [engine_of_logon(c) for c in users]
    assert len(set(own)) == 2 and holder not in own, (holder, own)
    h.wait_for(lambda: all(h.parent(p) == sm for p in own), 60, "engines handed to the session manager")
    spares_beside(server, holder, *own)
    assert engine_of_logon(anonymous) == holder
    # Asking to open a file (a pipe here, which an anonymous user may not)
    # takes the anonymous session to an engine of its own, which answers
    # that request and serves the rest.
    tid = anonymous.connectTree("IPC$")
    try:
        anonymous.closeFile(tid, anonymous.openFile(tid, "\\srvsvc"))
    except SessionError as err:
        assert err.getErrorCode() == 4, err  # ERRSRV/ERRaccess
    anonymous.disconnectTree(tid)
    moved = engine_of_logon(anonymous)
    assert moved not in [holder] + own and h.parent(moved) == sm, (moved, holder, own)
    gone = anonymous.getSMBServer().get_socket().getsockname()[1]
    anonymous.close()

    # An engine whose connection ended waits for the next logon, and none
    # is forked for it.
    h.wait_for(lambda: h.owner_of_connection(139, gone) is None, 60, "the anonymous connection's end")
    before = set(server.engines())
    port = users[0].getSMBServer().get_socket().getsockname()[1]
    users[0].close()
    h.wait_for(lambda: h.owner_of_connection(139, port) is None, 60, "the first user's connection's end")
    time.sleep(0.3)
    assert set(server.engines()) == before and h.alive(own[0]), (before, server.engines())

    # An engine of one connection that is killed is not replaced: those
    # waiting are enough.
    os.kill(own[1], signal.SIGKILL)
    h.wait_for(lambda: not h.alive(own[1]), 60, "killed engine gone")
    time.sleep(0.3)
    assert set(server.engines()) == before - {own[1]}, (before, server.engines())
    ahead = sorted(before - {own[1], holder})

    # The accepting engine that is killed is replaced at once.
    os.kill(holder, signal.SIGKILL)
    replacement = h.wait_for(lambda: [p for p in server.engines() if p != holder and p not in ahead] or None, 60,
                             "replacement engine")
    assert len(replacement) == 1
    fourth = connect()
    assert engine_of(fourth) == replacement[0]

    # SIGHUP to an engine or to the connection manager changes nothing.
    os.kill(replacement[0], signal.SIGHUP)
    os.kill(cm, signal.SIGHUP)
    time.sleep(0.3)
    assert sorted(server.engines()) == sorted(replacement + ahead) and h.alive(cm)
    fourth.sendall(h.packet(0x85))
    fourth.close()
    second.close()
    third.close()
    assert server.stop() == []


def test_sighup_from_outside_forks_nothing():
    server = h.Server(profile_extra=NAMES)
    assert server.start() == 0, server.output()
    cm, sm = server.wait_ready()
    h.wait_for(lambda: server.engines(), 60, "accepting engine")
    time.sleep(0.5)  # an engine that served the readiness probe may be ending
    engines = server.engines()
    everyone = server.everyone()
    # What log rotation habits do, from a shell.
    r = subprocess.run(["sh", "-c", f"for i in $(seq 20); do kill -HUP {sm}; sleep 0.01; done"], timeout=10)
    assert r.returncode == 0
    time.sleep(1)
    assert server.everyone() == everyone, server.everyone()
    # The waiting engine takes clients at once, and holds them together
    # until they log on.
    first = connect()
    assert engine_of(first) in engines
    second = connect()
    assert engine_of(second) == engine_of(first)
    first.close()
    second.close()
    assert server.stop() == []


def test_engine_limit_refuses_logons_at_once():
    server = password_server("[smbserver/netbios/ip/sessionmanager/maxengines={(2)}]\n")
    assert server.start() == 0, server.output()
    server.wait_ready()
    # The accepting engine and one of a connection that logged on.
    first = logged_on()
    engine_of_logon(first)
    # Anonymous sessions need no engine while they hold no file.
    anonymous = [logged_on("", "") for _ in range(3)]
    # A third engine would pass the limit: the next logons are refused at
    # their session setup, and their connections closed.
    for _ in range(3):
        c = SMBConnection(remoteName="SERVER", remoteHost="127.0.0.1", sess_port=139, preferredDialect=SMB_DIALECT,
                          timeout=30)
        started = time.monotonic()
        try:
            c.login(USER, PASSWORD)
            raise AssertionError("a logon past the engine limit was let in")
        except SessionError as err:
            took = time.monotonic() - started
            assert "ERRSRV, code: ERRnoresource" in str(err.__context__), repr(err.__context__)
            assert str(err) == "SMB SessionError: 0x59", str(err)  # what a script that prints it sees
        assert took < 5, took
        sock = c.getSMBServer().get_socket()
        sock.settimeout(30)
        assert sock.recv(1) == b"", "the refused connection stayed open"
        c.close()
    assert len(server.engines()) == 2
    # One report when the episode begins, one with its count when it ends.
    h.wait_for(lambda: "Logons refused at the limit of 2 session engines: the first, from 127.0.0.1;"
               in server.error_log(), 60, "limit report")
    assert server.error_log().count("netbios/tcpip/enginelimit") == 1, server.error_log()
    # An engine that ends makes room.
    first.close()
    h.wait_for(lambda: "Logons refused at the limit of 2 session engines: 3 in all, in " in server.error_log(), 60,
               "the episode's count")
    second = h.wait_for(lambda: try_logon(), 60, "a logon once an engine is free")
    assert engine_of_logon(second) != engine_of_logon(anonymous[0])
    second.close()
    for c in anonymous:
        c.close()
    assert server.stop() == []


def test_engine_limit_holds_while_the_session_manager_is_stopped():
    limit, storm = 20, 60
    server = password_server(f"[smbserver/netbios/ip/sessionmanager/maxengines={{({limit})}}]\n")
    assert server.start() == 0, server.output()
    cm, sm = server.wait_ready()
    h.wait_for(lambda: server.engines(), 60, "accepting engine")
    # The session manager stopped while logons come at once: those past
    # the engines forked ahead wait for it, and none is lost.
    os.kill(sm, signal.SIGSTOP)
    most, done, outcomes = [0], threading.Event(), []

    def watch():
        while not done.is_set():
            most[0] = max(most[0], len(h.children(sm)))
            time.sleep(0.01)

    def one():
        try:
            outcomes.append(logged_on())
        except SessionError as err:
            outcomes.append(str(err.__context__))

    watcher = threading.Thread(target=watch)
    watcher.start()
    clients = [threading.Thread(target=one) for _ in range(storm)]
    try:
        for t in clients:
            t.start()
        time.sleep(3)
        os.kill(sm, signal.SIGCONT)
        h.wait_for(lambda: len(outcomes) == storm or None, 120, "every logon answered once it runs again")
        time.sleep(1)
    finally:
        os.kill(sm, signal.SIGCONT)
        done.set()
        watcher.join()
        for t in clients:
            t.join(60)
    let_in = [c for c in outcomes if not isinstance(c, str)]
    refused = [c for c in outcomes if isinstance(c, str)]
    assert all("ERRnoresource" in r for r in refused), refused[:3]
    # The accepting engine and one each for those let in.
    assert len(let_in) == limit - 1 and most[0] <= limit, (len(let_in), most[0])
    assert len(server.engines()) == limit
    for c in let_in:
        c.close()
    server.at_rest(what="the logons' engines gone")
    # Counted right after it all: the limit lets as many in again.
    again = [logged_on() for _ in range(limit - 1)]
    assert len(server.engines()) == limit
    for c in again:
        c.close()
    assert server.stop() == []


def try_logon():
    try:
        return logged_on()
    except SessionError:
        return None


def test_signals_reopen_logs_and_stop_everything():
    # Event lines reach the file when the engine flushes its logs, which its
    # keepalive timer does.
    server = h.Server(profile_extra=NAMES + "[smbserver/server/diagnostics/filter={(statistics/*)}]\n"
                      "[smbserver/server/diagnostics/statsrate={(1)}]\n"
                      "[smbserver/netbios/ip/keepaliveinterval={(1)}]\n")
    assert server.start() == 0, server.output()
    cm, sm = server.wait_ready()
    sock = connect()
    engine = engine_of(sock)

    # The engine's checkpoint counts its traffic: the connection in use and
    # its request answered (the readiness probe may have come first).
    log = server.diag / f"se{engine}.log"

    def checkpoint():
        if not log.exists():
            return None
        for line in log.read_text().splitlines():
            if "\tstatistics/checkpoint/success\t" not in line:
                continue
            counters = [int(c) for c in line.split("\t")[-1].split()]
            if len(counters) == 12 and counters[0] == 1 and counters[10] >= 1 and counters[7] >= 1:
                return counters
        return None

    counters = h.wait_for(checkpoint, 60, "checkpoint with the connection")
    assert counters[3] >= 1 and counters[5] >= 72 and counters[6] >= 4, counters

    # SIGUSR1 reopens the files that were moved away.
    os.rename(server.diag / "error.log", server.diag / "error.log.old")
    os.rename(server.diag / f"cm{cm}.log", server.diag / f"cm{cm}.log.old")
    os.kill(cm, signal.SIGUSR1)
    time.sleep(0.5)
    bad = socket.create_connection(("127.0.0.1", h.Server.CM_PORT), timeout=5)
    bad.sendall(h.packet(0x85))
    assert bad.recv(1) == b""
    bad.close()
    h.wait_for(lambda: (server.diag / "error.log").exists() and
               "connection/request/badtype" in server.error_log(), 60, "reopened error.log")
    assert "connection/request/badtype" not in (server.diag / "error.log.old").read_text()

    # SIGTERM to the connection manager ends every process.
    everyone = server.everyone()
    os.kill(cm, signal.SIGTERM)
    h.wait_for(lambda: not any(h.alive(p) for p in everyone), 60, "all processes gone")
    sock.settimeout(5)
    while sock.recv(4096):
        pass  # keepalives until the close
    assert f"cm{cm}\t server/process/stop\t" in server.error_log()


def test_sigusr2_to_every_process_is_harmless():
    # Administrators signal every qlnd at once; only engines act on USR2.
    # The signal extra engines send their session manager does no harm to
    # the top qlnd either.
    server = h.Server(profile_extra=NAMES)
    assert server.start() == 0, server.output()
    cm, sm = server.wait_ready()
    h.wait_for(lambda: server.engines(), 60, "accepting engine")
    for pid in server.everyone():
        os.kill(pid, signal.SIGUSR2)
    os.kill(cm, signal.SIGRTMIN + 2)
    os.kill(sm, signal.SIGRTMIN + 2)
    # Each process meets its signal before it next reads a socket: the
    # answers below come after it.
    sock, answer = h.call(h.Server.CM_PORT)
    sock.close()
    assert answer[:1] == b"\x84", answer.hex()
    connect().close()
    assert h.alive(cm) and h.alive(sm)
    assert server.stop() == []


def write_init(server, mode=0o755):
    script = server.quorle / "quillfen" / "bin" / "_init"
    script.parent.mkdir(parents=True, exist_ok=True)
    for d in (server.quorle / "quillfen", script.parent):
        os.chmod(d, 0o755)
    record = server.work / "restart.args"
    # Written whole, then renamed: the test reads it as soon as it is there.
    script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > {record}.new\necho \"$PATH\" >> {record}.new\n"
                      f"mv {record}.new {record}\n")
    os.chmod(script, mode)
    return script, record


def test_status_42_restarts_through_the_start_up_script():
    if os.uname().machine != "x86_64":
        print("SKIP: making an engine exit 42 from outside needs x86-64")
        return
    server = h.Server(profile_extra=NAMES)
    script, record = write_init(server)
    assert server.start("--admin", "root") == 0, server.output()
    cm, sm = server.wait_ready()
    engine = h.wait_for(lambda: server.engines(), 60, "accepting engine")[0]
    h.force_exit(engine, 42)
    text = h.wait_for(lambda: record.exists() and record.read_text(), 60, "restart script run")
    lines = text.splitlines()
    assert lines[0] == str(script), lines
    assert lines[1:-1] == [str(a) for a in server.argv[1:]], lines
    assert lines[-1] == "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", lines
    assert not h.alive(sm)
    log = server.error_log()
    assert f"cm{cm}\t server/process/restart\t" in log, log
    assert "server/process/stop" not in log


def test_restart_script_that_others_may_change_is_not_run():
    if os.uname().machine != "x86_64":
        print("SKIP: making an engine exit 42 from outside needs x86-64")
        return
    server = h.Server(profile_extra=NAMES)
    script, record = write_init(server, mode=0o775)
    assert server.start() == 0, server.output()
    cm, sm = server.wait_ready()
    engine = h.wait_for(lambda: server.engines(), 60, "accepting engine")[0]
    h.force_exit(engine, 42)
    h.wait_for(lambda: "Failed to exec restart script: " + str(script) in server.output(), 60,
               "exec failure report")
    h.wait_for(lambda: not h.alive(cm), 60, "daemon gone")
    assert not record.exists()


if __name__ == "__main__":
    qlntest.main([test_connections_held_until_they_log_on_then_one_engine_each, test_sighup_from_outside_forks_nothing,
                  test_engine_limit_refuses_logons_at_once,
                  test_engine_limit_holds_while_the_session_manager_is_stopped,
                  test_signals_reopen_logs_and_stop_everything,
                  test_sigusr2_to_every_process_is_harmless,
                  test_status_42_restarts_through_the_start_up_script,
                  test_restart_script_that_others_may_change_is_not_run])
