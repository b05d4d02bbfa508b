"""Shared plumbing of the table generators: read tab-separated rows, quote
C strings, and write or --check the outputs."""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def fail(where, msg):
    print(f"{where}: {msg}", file=sys.stderr)
    sys.exit(1)


def cstr(text, where, newlines=False):
    """A C string literal of printable ASCII (and line feeds when
    `newlines`); anything else fails, naming `where`."""
    out = []
    for ch in text:
        if ch == "\n" and newlines:
            out.append("\\n")
        elif ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= ord(ch) < 0x7F:
            out.append(ch)
        else:
            fail(where, f"character {ord(ch):#x} in {text!r}")
    return '"' + "".join(out) + '"'


def rows_of(path, width, what=None):
    """(line number, fields) of each row of a tab-separated file, skipping
    empty and '#' lines; a row of another width fails, saying `what` it
    expected (by default the count)."""
    for lineno, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != width:
            fail(path.name, f"line {lineno}: expected {what or f'{width} fields'}")
        yield lineno, fields


def emit(outputs):
    """outputs: {relative path: text}. Writes them, or with --check reports
    every committed file that differs and exits 1."""
    check = "--check" in sys.argv[1:]
    stale = []
    for rel, text in outputs.items():
        path = ROOT / rel
        if check:
            if not path.exists() or path.read_text(encoding="utf-8") != text:
                stale.append(rel)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
    if stale:
        for rel in stale:
            print(f"stale: {rel} (run /usr/bin/python3 {sys.argv[0]})", file=sys.stderr)
        sys.exit(1)
