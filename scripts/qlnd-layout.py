#!/usr/bin/python3
"""Writes server/qlnd.order, the order in which the linker lays out qlnd's
functions: first those an idle session engine runs after its fork (negotiate,
logon, tree connect), then those a working engine adds, then the rest of what
qlnd's processes run. The kernel maps a program's pages in blocks of up to 64
KiB around each page touched, so an engine whose code lies together keeps a
few blocks of the program resident instead of pages all over it.

Run as root: python3 scripts/qlnd-layout.py [--build build/layout] [--idle 4] [--jobs 4]

It builds qlnd and qlnlockd with -finstrument-functions in --build, loads
scripts/qlnd-layout-hook.c into them, and runs qlnd with qlnlockd in a
private namespace: --idle logged-on connections with a tree each, then one
smbclient session that puts, lists, gets and deletes a file. The list only
moves code about; a stale one costs memory, never behaviour.
"""
import argparse
import os
import pathlib
import struct
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "bench"))
import _benchlib  # noqa: E402
from _benchlib import PASSWORD, USER  # noqa: E402

ORDER = REPO / "server" / "qlnd.order"
HOOK = REPO / "scripts" / "qlnd-layout-hook.c"
UID = 47693
SHARE = "layout"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build/layout", help="build directory for the instrumented programs")
    p.add_argument("--idle", type=int, default=4, help="idle connections whose engines come first")
    p.add_argument("--jobs", type=int, default=4, help="parallel build jobs")
    p.add_argument("--target", default="build/default",
                   help="the usual build, whose bin/qlnd names the clones the compiler made of functions")
    args = _benchlib.parse_counts(p, ("idle", "jobs"), most=64)
    args.build = (pathlib.Path.cwd() / args.build).resolve()
    args.target = (pathlib.Path.cwd() / args.target).resolve() / "bin" / "qlnd"
    if not args.target.exists():
        p.error(f"{args.target} is missing: build qlnd there first")
    return args


def build(args):
    """The instrumented qlnd and qlnlockd, and the hook beside them."""
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(args.build), "-G", "Ninja", "-DQLN_WERROR=OFF",
                    "-DCMAKE_CXX_FLAGS=-finstrument-functions"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(args.build), "-j", str(args.jobs), "--target", "qlnd", "qlnlockd"],
                   check=True)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(args.build / "layout-hook.so"), str(HOOK)],
                   check=True)


def symbols(program):
    """Function names by their offset in `program`."""
    out = subprocess.run(["nm", "-S", "--defined-only", str(program)], capture_output=True, text=True,
                         check=True).stdout
    names = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[2] in "tTwW":
            names.setdefault(int(fields[0], 16), fields[3])
    return names


def clones(program):
    """The specialised copies the compiler made of functions (name.isra.0,
    name.constprop.0, name.part.0...) by the name they were made of; an
    instrumented build reports the function, the usual build runs its copy.
    Cold parts stay where they are."""
    out = subprocess.run(["nm", "--defined-only", str(program)], capture_output=True, text=True,
                         check=True).stdout
    copies = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "tTwW" and "." in fields[2] and not fields[2].endswith(".cold"):
            copies.setdefault(fields[2].split(".", 1)[0], []).append(fields[2])
    return copies


def offsets(path):
    data = path.read_bytes()
    return [struct.unpack_from("<Q", data, i)[0] for i in range(0, len(data) - 7, 8)]


def run_server(traces, idle_engines):
    """qlnd under the hook: the idle connections, then the working session;
    the pids of the engines that served the idle ones go to idle_engines."""
    import qlntest

    work = qlntest.workdir("qln-layout-")
    os.chmod(work, 0o755)
    share = work / "share"
    share.mkdir()
    os.chown(share, UID, UID)
    local = work / "file.bin"
    local.write_bytes(os.urandom(256 << 10))
    key = f"smbserver/server/shares/unix/disk/{SHARE}"
    extra = ("[smbserver/server/authentication/names={(*:0::0:)}]\n"
             f"[{key}/path={{({share})}}]\n[{key}/type={{(0)}}]\n"
             f"[{key}/privileges={{(*:*:1:*:*:rw)}}]\n")

    def measure():
        with _benchlib.IdleConnections(ARGS.idle, SHARE) as idle:
            idle_engines.update(idle.owners)
        r = subprocess.run(["smbclient", f"//SERVER/{SHARE}", "-I", "127.0.0.1", "-p", "139", "-U",
                            f"{USER}%{PASSWORD}", "-m", "NT1", "--option=client min protocol=NT1",
                            "--option=client ntlmv2 auth=no", "-c",
                            f"put {local} f.bin; ls; allinfo f.bin; get f.bin {work / 'back.bin'}; del f.bin"],
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError(f"smbclient failed:\n{r.stdout}{r.stderr}")

    os.environ["LD_PRELOAD"] = str(BUILD / "layout-hook.so")
    os.environ["QLN_LAYOUT_DIR"] = str(traces)
    try:
        _benchlib.with_qlnd_and_lockd(work, extra, measure)
    finally:
        del os.environ["LD_PRELOAD"]
        qlntest.stop_all()


def write_order(traces, idle_engines):
    """Idle engines' functions first, then the other engines', then the rest,
    each in the order first run."""
    import qlnd_helpers as h
    names = symbols(h.QLND)
    copies = clones(ARGS.target)
    files = list(traces.glob("qlnd.*.*"))
    parent = {int(f.suffix[1:]): int(f.stem.split(".")[1]) for f in files}
    managers = {parent[pid] for pid in idle_engines if pid in parent}

    def rank(f):
        pid = int(f.suffix[1:])
        if pid in idle_engines:
            return (0, pid)
        return (1 if parent[pid] in managers else 2, pid)

    order, seen = [], set()
    for f in sorted(files, key=rank):
        for offset in offsets(f):
            name = names.get(offset)
            if name is None or name in seen:
                continue
            for each in [name] + copies.get(name, []):
                if each not in seen:
                    seen.add(each)
                    order.append(each)
    if not order or not managers:
        raise SystemExit("qlnd-layout: no engine's functions were recorded")
    ORDER.write_text("\n".join(order) + "\n")
    print(f"qlnd-layout: {len(order)} functions written to {ORDER.relative_to(REPO)}")


if os.environ.get(_benchlib.INNER) != "1":
    build(parse_args())
_benchlib.reexec_in_namespace("qlnd-layout")
ARGS = parse_args()
BUILD = _benchlib.use_build(str(ARGS.build))


def main():
    import lockd_helpers
    import qlnd_helpers as h
    import qlntest
    _benchlib.prepare("qlnd-layout", BUILD, (h.QLND, lockd_helpers.LOCKD), "qlnd and qlnlockd targets", UID)
    traces = qlntest.workdir("qln-layout-traces-")
    idle_engines = set()
    run_server(traces, idle_engines)
    write_order(traces, idle_engines)


if __name__ == "__main__":
    main()
