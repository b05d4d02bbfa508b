#!/usr/bin/env python3
"""Prints, for each test that failed in a build's last ctest run, the lines
that say why: the test harness's FAIL lines and the end of each traceback,
a GoogleTest failure, or else the end of the test's output. CI may keep
only the end of a long log, so this goes last and stays short.

usage: ctest-failures.py BUILD_DIR"""
import pathlib
import re
import sys

WIDTH = 300          # characters of one line
PER_TEST = 24        # lines of one test
TAIL = 12            # lines of an output with nothing recognised in it


def tests(log):
    """(name, output lines, passed) of each test in a LastTest.log."""
    for block in re.split(r"\n-{58}\n\n", log):
        name = re.search(r"^\d+/\d+ Test: (.+)$", block, re.M)
        output = re.search(r"\nOutput:\n-{58}\n(.*?)<end of output>\n", block, re.S)
        if name and output:
            yield name.group(1), output.group(1).splitlines(), "\nTest Passed." in block


def why(lines):
    """The lines of an output that say why the test failed."""
    picked = []
    for i, line in enumerate(lines):
        if line.startswith("FAIL ") or re.search(r"^\[  FAILED  \]|ERROR: \w+Sanitizer", line):
            picked.append(i)
        elif line.endswith(": Failure"):
            # GoogleTest's expectation follows, up to a blank line.
            end = i + 1
            while end < len(lines) and end - i <= 4 and lines[end].strip():
                end += 1
            picked += range(i, end)
        elif line.startswith("Traceback (most recent call last)"):
            # The innermost frame, its line of code and the exception.
            end = i + 1
            while end < len(lines) and (lines[end].startswith(" ") or not lines[end].strip()):
                end += 1
            frames = [j for j in range(i + 1, end) if lines[j].lstrip().startswith('File "')]
            innermost = frames[-1] if frames else end
            picked += [j for j in range(innermost, min(end + 1, len(lines)))
                       if lines[j].strip() and not re.fullmatch(r"[\s^~]+", lines[j])]
    if not picked:
        picked = range(max(0, len(lines) - TAIL), len(lines))
    return [lines[i][:WIDTH] for i in dict.fromkeys(picked)][:PER_TEST]


def main(build):
    log = pathlib.Path(build) / "Testing" / "Temporary" / "LastTest.log"
    if not log.exists():
        print(f"no test log in {build}")
        return
    failed = [(name, lines) for name, lines, passed in tests(log.read_text(errors="replace")) if not passed]
    if not failed:
        return
    print(f"\nWhy each test failed ({log}):")
    for name, lines in failed:
        print(f"== {name}")
        for line in why(lines):
            print(f"   {line}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
