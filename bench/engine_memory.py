#!/usr/bin/python3
"""What engines forked for logons cost, and the engine limit under a storm,
qlnd against Samba's smbd.

Run as root: python3 bench/engine_memory.py [--build build/default]
[--held 1000] [--logons 20] [--storm 256] [--limit-storm 400]
[--limit 300] [--runs 3] [--busy 0] [--qlnd-only]

Both servers listen on port 139 of 127.0.0.1 and take turns, each started
afresh for every line. Lines:

- `--logons` password logons (each kept open with a tree connect to the
  share), with `--held` negotiated connections from as many addresses held
  open beside them, and again with none: the median Private_Dirty of the
  logons' own processes (qlnd: the engine forked for each; smbd: the
  process of each connection), in KiB.
- a storm of `--storm` password logons at once (every client negotiates,
  then all send their session setups together), all kept open: the total
  proportional set size (PSS) of every server process, in MiB.
- qlnd alone: a storm of `--limit-storm` logons at once with "maxengines"
  `--limit`, the session manager stopped (SIGSTOP) for 5 s in the middle:
  the most engines seen at once, the logons let in and refused, and the
  slowest refusal (from the session setup to its answer), in seconds.

With `--busy N`, N busy loops per processor run during the measurements;
with `--qlnd-only`, smbd is left out (on a busy machine it may not take
`--held` connections within the bench's 120 s). The median of `--runs` runs is kept for each line. Nothing here is
asserted by the tests.
"""
import argparse
import os
import signal
import statistics
import threading
import time

import _benchlib
from _benchlib import log

UID = 47695
SHARE = "files"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlnd")
    p.add_argument("--held", type=int, default=1000, help="negotiated connections held beside the logons")
    p.add_argument("--logons", type=int, default=20, help="logons whose processes are measured")
    p.add_argument("--storm", type=int, default=256, help="logons at once in the storm")
    p.add_argument("--limit-storm", type=int, default=400, help="logons at once against the engine limit")
    p.add_argument("--limit", type=int, default=300, help="\"maxengines\" for the limit storm")
    p.add_argument("--runs", type=int, default=3, help="runs per server; the median is reported")
    p.add_argument("--busy", type=int, default=0, help="busy loops per processor while measuring")
    p.add_argument("--qlnd-only", action="store_true", help="measure qlnd alone, without smbd")
    args = _benchlib.parse_counts(p, ("held", "logons", "storm", "limit_storm", "limit", "runs"), most=4000)
    if not 0 <= args.busy <= 8:
        p.error("--busy takes 0 to 8")
    return args


_benchlib.reexec_in_namespace("engine_memory")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)

from impacket.smbconnection import SessionError  # noqa: E402

import address_floods as af  # noqa: E402
import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402
import smbd_peer  # noqa: E402

_bind = threading.Lock()


def negotiated(source, timeout=60):
    # The source is set for the process's impacket: one connection at a time.
    with _bind:
        return h.connect_from(source, timeout)


def logon(source="127.0.0.3", timeout=60, took=None, ready=None):
    """A password logon with a tree connect to the share, kept open; the
    session setup's seconds are appended to took, when given, whatever its
    end. With a barrier as ready, the session setup waits, once negotiated,
    until every party has negotiated."""
    c = negotiated(source, timeout)
    if ready is not None:
        ready.wait(300)
    started = time.monotonic()
    try:
        c.login(_benchlib.USER, _benchlib.PASSWORD)
    finally:
        if took is not None:
            took.append(time.monotonic() - started)
    c.connectTree(SHARE)
    return c


def private_dirty_kib(pid):
    for line in open(f"/proc/{pid}/smaps_rollup"):
        if line.startswith("Private_Dirty:"):
            return int(line.split()[1])
    return 0


def process_of(c):
    port = c.getSMBServer().get_socket().getsockname()[1]
    return h.wait_for(lambda: h.owner_of_connection(139, port), 60, "the process of a logon")


def logons_private_dirty(held):
    """The median Private_Dirty of `--logons` logons' processes, with `held`
    negotiated connections held beside them."""
    flood = af.Flood("negotiated", af.addresses(held, 1)) if held else None
    clients = []
    try:
        if flood:
            flood.start()
            h.wait_for(lambda: flood.counts()["held"] >= held, 120, f"{held} connections held")
        clients = [logon(f"127.4.0.{1 + n}") for n in range(ARGS.logons)]
        # Let the first copies of a fork settle.
        time.sleep(1)
        return statistics.median(private_dirty_kib(process_of(c)) for c in clients)
    finally:
        for c in clients:
            c.close()
        if flood:
            flood.stop()


def storm_pss_mib(processes):
    clients, errors = [], []
    lock = threading.Lock()
    # Every client negotiates, then all log on at once.
    ready = threading.Barrier(ARGS.storm)

    def one(n):
        try:
            c = logon(f"127.2.{n // 200}.{1 + n % 200}", timeout=120, ready=ready)
            with lock:
                clients.append(c)
        except Exception as err:  # noqa: BLE001 - counted and shown
            with lock:
                errors.append(repr(err))

    threads = [threading.Thread(target=one, args=(n,)) for n in range(ARGS.storm)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        if errors:
            raise AssertionError(f"{len(errors)} of {ARGS.storm} logons failed: {errors[0]}")
        time.sleep(1)
        return af.pss_kib(processes()) / 1024
    finally:
        for c in clients:
            c.close()


def limit_storm(server):
    """The storm against the engine limit with the session manager stopped
    5 s in the middle: (most engines at once, let in, refused, slowest
    refusal)."""
    clients, refused, errors = [], [], []
    lock = threading.Lock()
    most = [0]
    done = threading.Event()

    def watch():
        while not done.is_set():
            most[0] = max(most[0], len(h.children(server.sm)))
            time.sleep(0.02)

    def one(n):
        took = []
        try:
            c = logon(f"127.3.{n // 200}.{1 + n % 200}", timeout=120, took=took)
            with lock:
                clients.append(c)
        except SessionError as err:
            with lock:
                refused.append(took[0]) if "ERRnoresource" in str(err.__context__) and took \
                    else errors.append(repr(err))
        except Exception as err:  # noqa: BLE001 - counted and shown
            with lock:
                errors.append(repr(err))

    watcher = threading.Thread(target=watch)
    watcher.start()
    threads = [threading.Thread(target=one, args=(n,)) for n in range(ARGS.limit_storm)]
    try:
        for n, t in enumerate(threads):
            t.start()
            if n == len(threads) // 2:
                os.kill(server.sm, signal.SIGSTOP)
                threading.Timer(5, os.kill, (server.sm, signal.SIGCONT)).start()
        for t in threads:
            t.join(300)
        time.sleep(6)
        if errors:
            log(f"  {len(errors)} logons failed otherwise: {errors[0]}")
        return most[0], len(clients), len(refused), max(refused, default=0.0)
    finally:
        done.set()
        watcher.join()
        for c in clients:
            c.close()


def on_qlnd(measure, extra=""):
    key = f"smbserver/server/shares/unix/disk/{SHARE}"
    server = h.Server(profile_extra=(
        f"[{key}/path={{({SHARE_ROOT})}}]\n[{key}/type={{(0)}}]\n[{key}/active={{(1)}}]\n"
        f"[{key}/privileges={{(*:*:1:*:*:rw)}}]\n[smbserver/server/authentication/names={{(*:0::0:)}}]\n" + extra))
    return _benchlib.with_qlnd(server, lambda: measure(server))


def on_smbd(measure):
    smbd = smbd_peer.Smbd(_benchlib.USER, _benchlib.PASSWORD, {SHARE: SHARE_ROOT}, address="127.0.0.1").start()
    try:
        return measure(smbd)
    finally:
        smbd.stop()


SHARE_ROOT = qlntest.workdir("engine-memory-")


def main():
    _benchlib.prepare("engine_memory", BUILD, (h.QLND,), "qlnd target", UID)
    os.chmod(SHARE_ROOT, 0o777)
    _benchlib.raise_descriptors()
    lines = (
        (f"logons' median Private_Dirty, {ARGS.held} held beside, KiB", lambda s: logons_private_dirty(ARGS.held)),
        ("logons' median Private_Dirty, none held beside, KiB", lambda s: logons_private_dirty(0)),
        (f"storm of {ARGS.storm} logons, total PSS, MiB",
         lambda s: storm_pss_mib(lambda: af.tree(s.cm if hasattr(s, "cm") else s.program.proc.pid))),
    )
    limits = []

    def limit_storm_run():
        limit = f"[smbserver/netbios/ip/sessionmanager/maxengines={{({ARGS.limit})}}]\n"
        limits.append(on_qlnd(limit_storm, limit))
        log(f"  limit storm: most engines, let in, refused, slowest refusal: {limits[-1]}")

    servers = {"qlnd": on_qlnd} if ARGS.qlnd_only else {"qlnd": on_qlnd, "smbd": on_smbd}
    try:
        sides = _benchlib.take_turns(ARGS.runs, lines, servers, ARGS.busy, 1, limit_storm_run)
    finally:
        qlntest.stop_all()
    busy_text = f", {ARGS.busy} busy loops a processor" if ARGS.busy else ""
    if ARGS.qlnd_only:
        print(f"Engines' memory, qlnd alone, median of {ARGS.runs} runs{busy_text}:")
        for name, figure in sides["qlnd"].items():
            print(f"  {name}: {figure:.1f}")
    else:
        _benchlib.print_table(f"Engines' memory, median of {ARGS.runs} runs{busy_text}; ratio < 1 means qlnd used "
                              "less", sides["qlnd"], sides["smbd"], 1)
    print(f"Storm of {ARGS.limit_storm} logons at \"maxengines\" {ARGS.limit}, the session manager stopped 5 s "
          f"(each run: most engines at once, let in, refused, slowest refusal in s):")
    for most, let_in, refused, slowest in limits:
        print(f"  {most}, {let_in}, {refused}, {slowest:.2f}")


if __name__ == "__main__":
    main()
