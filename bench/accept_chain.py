#!/usr/bin/python3
"""How fast new connections get in, qlnd against Samba's smbd: a logon
queued behind a flood of silent connections, and a burst of clients from
as many addresses; or, with `--past-full`, qlnd alone: the engines a flood
past a full holding engine leaves.

Run as root: python3 bench/accept_chain.py [--build build/default]
[--flood 1100] [--addresses 22,110] [--burst 256] [--runs 3] [--busy 0]
[--past-full 2120/40,3000/80,4000/80 [--silent request] [--ends close,timeout]]

Both servers listen on port 139 of 127.0.0.1, one connection a process
each, and take turns, each started afresh for every run. Lines:

- flood, one line for each count of `--addresses`: `--flood` connections
  from that many addresses (127.0.0.10 on) are opened at once and stay
  silent; one anonymous logon with a tree connect to IPC$ from 127.0.0.3
  follows behind them; its seconds, from its connect to the tree
  connect's answer.
- burst: `--burst` connections from as many addresses (127.0.1.1 on) open
  at once, each sends its session request and a negotiate; the seconds
  until every one is answered.

With `--busy N`, N busy loops per processor run during the measurements.
The median of `--runs` runs is kept for each line.

`--past-full COUNT/ADDRESSES,...` measures instead, `--runs` times for each
flood and each of `--ends`, qlnd started afresh each time: COUNT
connections from ADDRESSES addresses (127.0.0.10 on) opened at once, each
silent after its session request (`--silent request`) or right after its
connect (`--silent connect`). Once the engines' holdings have not changed
for 3 s, each run prints the engines (each one's count of held
connections, from its descriptors), the seconds until the flood was
taken, the most engines seen at once meanwhile (sampled every 0.1 s), and
the seconds until the server is back to its engines at rest (the
accepting engine and those forked ahead), counted from the client's close
of every connection (`close`) or from the flood's taking, the server's
request time-out closing them (`timeout`). Nothing here is asserted by
the tests.
"""
import argparse
import os
import pathlib
import socket
import time

import _benchlib
from _benchlib import log


UID = 47693


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/default", help="build directory holding bin/qlnd")
    p.add_argument("--flood", type=int, default=1100, help="silent connections in the flood")
    p.add_argument("--addresses", default="22,110",
                   help="addresses the flood comes from, a line for each count of the list (each at most 200)")
    p.add_argument("--burst", type=int, default=256, help="clients in the burst, each from its own address")
    p.add_argument("--runs", type=int, default=3, help="runs per server; the median is reported")
    p.add_argument("--busy", type=int, default=0, help="busy loops per processor while measuring")
    p.add_argument("--past-full", default="",
                   help="qlnd alone, instead of the lines above: floods COUNT/ADDRESSES separated by commas")
    p.add_argument("--silent", choices=("request", "connect"), default="request",
                   help="past-full: the last thing each connection sends, its session request or nothing")
    p.add_argument("--ends", default="close,timeout",
                   help="past-full: how each flood ends, closed by the client or left to the request time-out")
    args = _benchlib.parse_counts(p, ("flood", "burst", "runs"), most=4000)
    try:
        args.addresses = [int(n) for n in args.addresses.split(",")]
        args.past_full = [tuple(int(n) for n in case.split("/")) for case in args.past_full.split(",") if case]
    except ValueError:
        p.error("--addresses takes counts separated by commas, --past-full COUNT/ADDRESSES pairs")
    args.ends = args.ends.split(",")
    if not set(args.ends) <= {"close", "timeout"}:
        p.error("--ends takes close, timeout")
    # Each address within "maxstartupspersource" (64), all within "maxstartups" (4096).
    if not all(len(c) == 2 and 1 <= c[1] <= 200 and 1 <= c[0] <= min(4096, 64 * c[1]) for c in args.past_full):
        p.error("--past-full takes COUNT/ADDRESSES, at most 64 an address, 4096 in all, 200 addresses")
    if not all(1 <= n <= 200 for n in args.addresses) or not 0 <= args.busy <= 8:
        p.error("--addresses takes 1 to 200, --busy 0 to 8")
    return args


_benchlib.reexec_in_namespace("accept_chain")
ARGS = parse_args()
BUILD = _benchlib.use_build(ARGS.build)

import connection_limits as cl  # noqa: E402
import qlnd_helpers as h  # noqa: E402
import qlntest  # noqa: E402
import smbd_peer  # noqa: E402


def flood_then_logon(spread):
    sources = [f"127.0.0.{10 + n % spread}" for n in range(ARGS.flood)]
    crowd = cl.Crowd(sources, negotiate=False)
    try:
        c, took = cl.log_on("127.0.0.3", timeout=120)
        if not c:
            raise AssertionError(f"the logon behind the flood failed: {took}")
        c.close()
        crowd.run(60)
        return took
    finally:
        crowd.close()


def burst():
    sources = [f"127.0.{1 + n // 200}.{1 + n % 200}" for n in range(ARGS.burst)]
    crowd = cl.Crowd(sources, negotiate=True)
    started = time.monotonic()
    try:
        if not crowd.run(120) or crowd.served != len(sources):
            raise AssertionError(f"{crowd.served} of {len(sources)} answered")
        return time.monotonic() - started
    finally:
        crowd.close()


LINES = tuple((f"logon behind {ARGS.flood} silent from {n} addresses, s", lambda n=n: flood_then_logon(n))
              for n in ARGS.addresses) + ((f"burst of {ARGS.burst} from {ARGS.burst} addresses answered, s", burst),)


def run_qlnd(line):
    def measured():
        h.wait_for(lambda: len(server.engines()) == AT_REST, 60, "the engines at rest")
        return line()

    server = h.Server(maxconnects=1)
    return _benchlib.with_qlnd(server, measured)


def run_smbd(line):
    smbd = smbd_peer.Smbd(_benchlib.USER, _benchlib.PASSWORD, {}, address="127.0.0.1").start()
    try:
        return line()
    finally:
        smbd.stop()


AT_REST = 1 + h.SPARE_ENGINES
SETTLED = 3.0


def server_sides():
    """The socket inodes of the server's side of every connection on port 139."""
    inodes = set()
    for line in pathlib.Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        if int(fields[1].split(":")[1], 16) == 139 and fields[3] == "01":
            inodes.add(f"socket:[{fields[9]}]")
    return inodes


def holdings(server):
    """Each engine's count of connections on port 139, largest first."""
    sides = server_sides()
    counts = []
    for pid in server.engines():
        try:
            fds = pathlib.Path(f"/proc/{pid}/fd")
            counts.append(sum(1 for fd in fds.iterdir() if os.readlink(fd) in sides))
        except (FileNotFoundError, ProcessLookupError):
            continue
    return sorted(counts, reverse=True)


def open_flood(count, spread):
    """count connections from spread addresses, opened without waiting;
    with --silent request each sends its session request once connected."""
    socks = []
    for n in range(count):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
        sock.bind((f"127.0.0.{10 + n % spread}", 0))
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", 139))
        socks.append(sock)
    if ARGS.silent == "request":
        waiting = list(socks)
        deadline = time.monotonic() + 60
        while waiting and time.monotonic() < deadline:
            left = []
            for sock in waiting:
                try:
                    sock.send(h.session_request(calling=f"P{sock.getsockname()[1]}"))
                except (BlockingIOError, OSError):
                    left.append(sock)
            waiting = left
            if waiting:
                time.sleep(0.05)
        if waiting:
            log(f"  {len(waiting)} connections never got to send their session request")
    return socks


def until_settled(server, started, bound=180):
    """Polls the holdings until they have not changed for SETTLED seconds:
    (holdings, seconds from `started` to their last change, most engines
    seen at once)."""
    last, changed, most = None, time.monotonic(), 0
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        now = holdings(server)
        most = max(most, len(now))
        if now != last:
            last, changed = now, time.monotonic()
        elif time.monotonic() - changed >= SETTLED:
            break
        time.sleep(0.1)
    return last, changed - started, most


def at_rest_after(server, started, bound=180):
    """Seconds from `started` until the engines are back to AT_REST, none
    holding a connection (checked to stay so for SETTLED seconds)."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        now = holdings(server)
        if len(now) == AT_REST and not any(now):
            back = time.monotonic() - started
            time.sleep(SETTLED)
            if len(holdings(server)) == AT_REST:
                return back
        time.sleep(0.1)
    return float("inf")


def past_full(count, spread, end):
    """One run: (holdings once settled, seconds the flood took, most engines
    at once, seconds back at rest, the engines' RLIMIT_NOFILE)."""
    def measured():
        h.wait_for(lambda: len(server.engines()) == AT_REST, 60, "the engines at rest")
        limit = next(line.split()[3] for line in open(f"/proc/{server.engines()[0]}/limits")
                     if line.startswith("Max open files"))
        started = time.monotonic()
        socks = open_flood(count, spread)
        try:
            held, took, most = until_settled(server, started)
            if end == "close":
                for sock in socks:
                    sock.close()
                socks.clear()
                back = at_rest_after(server, time.monotonic())
            else:
                back = at_rest_after(server, started + took)
            return held, took, most, back, limit
        finally:
            for sock in socks:
                sock.close()

    server = h.Server(maxconnects=1)
    return _benchlib.with_qlnd(server, measured)


def describe(held):
    busy = [n for n in held if n]
    return f"{len(held)} engines; holding {', '.join(map(str, busy)) or 'none'}; {len(held) - len(busy)} holding none"


def past_full_main():
    print(f"Floods past a full holding engine ({ARGS.silent} then silent); at rest: {AT_REST} engines")
    for count, spread in ARGS.past_full:
        for end in ARGS.ends:
            for i in range(ARGS.runs):
                log(f"{count} from {spread} addresses, {end}, run {i + 1} of {ARGS.runs}")
                held, took, most, back, limit = past_full(count, spread, end)
                since = "the close" if end == "close" else "the flood taken"
                print(f"  {count} from {spread}, {end}, run {i + 1}: {describe(held)} ({sum(held)} held); "
                      f"taken in {took:.1f} s; at most {most} engines; at rest {back:.1f} s after {since}; "
                      f"RLIMIT_NOFILE {limit}", flush=True)


def main():
    _benchlib.prepare("accept_chain", BUILD, (h.QLND,), "qlnd target", UID)
    _benchlib.raise_descriptors()
    if ARGS.past_full:
        try:
            past_full_main()
        finally:
            qlntest.stop_all()
        return
    try:
        sides = _benchlib.take_turns(ARGS.runs, LINES, {"qlnd": run_qlnd, "smbd": run_smbd}, ARGS.busy)
    finally:
        qlntest.stop_all()
    busy_text = f", {ARGS.busy} busy loops a processor" if ARGS.busy else ""
    _benchlib.print_table(f"New connections, median of {ARGS.runs} runs{busy_text}; ratio < 1 means qlnd was faster",
                          sides["qlnd"], sides["smbd"], 3)


if __name__ == "__main__":
    main()
