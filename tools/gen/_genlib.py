"""Shared plumbing of the table generators: write or --check the outputs."""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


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
