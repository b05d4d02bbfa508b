#!/usr/bin/python3
"""How fast new connections get in, qlnd against Samba's smbd: a logon
queued behind a flood of silent connections, and a burst of clients from
as many addresses.

Run as root: python3 bench/accept_chain.py [--build build/default]
[--flood 1100] [--addresses 22,110] [--burst 256] [--runs 3] [--busy 0]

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
The median of `--runs` runs is kept for each line. Nothing here is
asserted by the tests.
"""
import argparse
import time

import _benchlib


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
    args = _benchlib.parse_counts(p, ("flood", "burst", "runs"), most=4000)
    try:
        args.addresses = [int(n) for n in args.addresses.split(",")]
    except ValueError:
        p.error("--addresses takes counts separated by commas")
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
        h.wait_for(lambda: len(h.children(server.sm)) == 1, 60, "the first engine")
        return line()

    server = h.Server(maxconnects=1)
    return _benchlib.with_qlnd(server, measured)


def run_smbd(line):
    smbd = smbd_peer.Smbd(_benchlib.USER, _benchlib.PASSWORD, {}, address="127.0.0.1").start()
    try:
        return line()
    finally:
        smbd.stop()


def main():
    _benchlib.prepare("accept_chain", BUILD, (h.QLND,), "qlnd target", UID)
    _benchlib.raise_descriptors()
    try:
        sides = _benchlib.take_turns(ARGS.runs, LINES, {"qlnd": run_qlnd, "smbd": run_smbd}, ARGS.busy)
    finally:
        qlntest.stop_all()
    busy_text = f", {ARGS.busy} busy loops a processor" if ARGS.busy else ""
    _benchlib.print_table(f"New connections, median of {ARGS.runs} runs{busy_text}; ratio < 1 means qlnd was faster",
                          sides["qlnd"], sides["smbd"], 3)


if __name__ == "__main__":
    main()
