"""Long listings resumed as Java clients resume them: from the entry that
the reply's last_name_offset points at, by its resume key and name. 2000
names come back once each, resumed by key and name, by name alone or with
the continue flag; tshark finds the field on the first byte of the last
entry's name in every reply; jcifs lists the directory exactly; paged by
the last name as pysmb pages, every name comes back once, also when another
client moves the file each request resumes after out of the way."""
import collections
import os
import shutil
import struct

from impacket import smb

import disk_shares as d
import name_paging
import qlntest

NAMES = [f"listed file {i:04}.txt" for i in range(2000)]
BOTH_DIRECTORY = 0x104
NAME_AT = 94  # where a level-0x104 entry's name starts
CONTINUE = 0x08
JCIFS = "/usr/share/java/jcifs.jar"
JAVA_LISTER = """
import jcifs.smb.SmbFile;

public class Lister {
    public static void main(String[] args) throws Exception {
        for (String name : new SmbFile(args[0]).list()) {
            System.out.println(name);
        }
    }
}
"""


def entries(block, count):
    """(offset, name, resume key, size) of each level-0x104 entry."""
    found, at = [], 0
    for _ in range(count):
        record = smb.SMBFindFileBothDirectoryInfo(flags=0, data=block[at:])
        found.append((at, record["FileName"].decode("cp437"), record["FileIndex"], record["NextEntryOffset"]))
        at += record["NextEntryOffset"]
    return found


def resume_point(block, count, offset):
    """The entry whose bytes hold the offset, found as jcifs finds it; the
    offset must be its name's first byte."""
    hit = [e for e in entries(block, count) if e[0] <= offset < e[0] + e[3]]
    assert len(hit) == 1, (offset, count)
    at, name, key, _ = hit[0]
    assert offset == at + NAME_AT, (offset, at)
    return name, key


def list_resuming_at_last_name(raw, what, flags, by_key, count, max_data):
    first = struct.pack("<HHHHI", 0x16, count, smb.SMB_FIND_CLOSE_AT_EOS, BOTH_DIRECTORY, 0) + b"\\*\0"
    error, params, block = raw.trans2(smb.SMB.TRANS2_FIND_FIRST2, first, max_data=max_data)
    assert error == (0, 0), (what, error)
    sid, got, end, _, offset = struct.unpack("<HHHHH", params[:10])
    seen = [e[1] for e in entries(block, got)]
    replies = 1
    while not end:
        # More than a reply per name means the search is not moving on.
        assert got > 0 and replies < 100, (what, got, replies)
        name, key = resume_point(block, got, offset)
        nxt = struct.pack("<HHHIH", sid, count, BOTH_DIRECTORY, key if by_key else 0, flags | smb.SMB_FIND_CLOSE_AT_EOS)
        error, params, block = raw.trans2(smb.SMB.TRANS2_FIND_NEXT2, nxt + name.encode() + b"\0", max_data=max_data)
        assert error == (0, 0), (what, error)
        got, end, _, offset = struct.unpack("<HHHH", params[:8])
        seen += [e[1] for e in entries(block, got)]
        replies += 1
    return [n for n in seen if n not in (".", "..")], replies


def test_resumed_from_the_entry_at_last_name_offset():
    root = d.share_dir()
    for name in NAMES:
        (root / name).write_text("x")
    server = d.start(d.share("share", root))
    pcap = qlntest.workdir("qln-find-") / "find.pcap"
    tshark = qlntest.capture("lo", pcap, "tcp port 139")
    c = d.connect("root", "rootpw")
    raw = d.Raw(c, "share")
    # Replies cut by the count asked for and by the client's data limit.
    modes = (("key and name", 0, True, 200, 16000), ("name alone", 0, False, 150, 60000),
             ("continue flag, key and name", CONTINUE, True, 200, 16000))
    replies = 0
    for what, flags, by_key, count, max_data in modes:
        seen, n = list_resuming_at_last_name(raw, what, flags, by_key, count, max_data)
        repeated = [name for name, times in collections.Counter(seen).items() if times > 1]
        assert not repeated, (what, len(seen), repeated[:5])
        assert sorted(seen) == NAMES, (what, len(seen), sorted(set(NAMES) - set(seen))[:5])
        replies += n
    c.close()
    tshark.stop()

    # tshark's own reading: in every search reply the offset is the last
    # entry's start (the sum of the others' sizes) plus where its name starts.
    fields = qlntest.run(["tshark", "-n", "-r", pcap, "-Y", "smb.last_name_offset && smb.search_count > 0",
                          "-T", "fields", "-E", "occurrence=a", "-e", "smb.search_count",
                          "-e", "smb.last_name_offset", "-e", "smb.next_entry_offset"], timeout=120)
    lines = fields.stdout.split("\n")[:-1]
    assert len(lines) == replies, (len(lines), replies, fields.stderr[-500:])
    for line in lines:
        count, offset, sizes = line.split("\t")
        sizes = [int(s) for s in sizes.split(",")]
        assert len(sizes) == int(count), line[:200]
        assert int(offset) == sum(sizes[:-1]) + NAME_AT, (offset, sum(sizes[:-1]))
    bad = qlntest.run(["tshark", "-n", "-r", pcap, "-Y", '_ws.malformed || _ws.expert.severity >= "Error"'],
                      timeout=120)
    assert bad.stdout.strip() == "", bad.stdout[:1000]
    assert server.stop() == []


def test_jcifs_lists_every_name_once():
    java = shutil.which("java")
    if java is None or not os.path.exists(JCIFS):
        print(f"SKIP: jcifs needs java and {JCIFS} (default-jdk-headless, libjcifs-java)")
        return
    root = d.share_dir()
    for name in NAMES:
        (root / name).write_text("x")
    server = d.start(d.share("share", root))
    source = qlntest.workdir("qln-jcifs-") / "Lister.java"
    source.write_text(JAVA_LISTER)
    r = qlntest.run([java, "-cp", JCIFS, "-Djcifs.smb.lmCompatibility=0", "-Djcifs.resolveOrder=DNS", source,
                     "smb://root:rootpw@127.0.0.1/share/"], timeout=180)
    assert r.returncode == 0, (r.stdout[-500:], r.stderr[-2000:])
    seen = r.stdout.split("\n")[:-1]
    # A search that resumes from the first entry of each reply lists about
    # 180 times as many names.
    known = set(NAMES)
    repeated = [name for name, times in collections.Counter(seen).items() if times > 1 or name not in known]
    assert len(seen) == len(NAMES), (len(seen), repeated[:5], r.stderr[-500:])
    assert sorted(seen) == NAMES, sorted(known - set(seen))[:5]
    assert server.stop() == []


def test_paged_by_name_while_resume_files_move():
    root = d.share_dir()
    (root / "big").mkdir()
    (root / "away").mkdir()
    for name in NAMES:
        (root / "big" / name).write_text("x")
    server = d.start(d.share("share", root))
    pager = name_paging.Pager(d.connect("root", "rootpw"), "share")
    seen, requests = pager.listing("\\big")
    assert requests == 21, requests
    assert sorted(seen) == NAMES, (len(seen), sorted(set(NAMES) - set(seen))[:5])

    # Before each request another client moves the file it resumes after:
    # into another directory, or to a new name in the same one (which the
    # listing may then show once, and whose file then moves away in turn
    # when a request resumes after it).
    other = d.connect("root", "rootpw")
    moved = {}

    def move_away(last):
        assert last not in moved, last
        inside = len(moved) % 2 == 1 and last in NAMES
        target = f"big\\zz moved {last}" if inside else f"away\\{last}"
        other.rename("share", f"big\\{last}", target)
        moved[last] = target.split("\\")[-1]

    seen, requests = pager.listing("\\big", move_away)
    assert len(moved) >= 19, len(moved)
    counts = collections.Counter(seen)
    renamed = {n for n in moved.values() if n.startswith("zz moved ")}
    once = [n for n in NAMES if n not in moved] + list(moved)
    assert [n for n in once if counts[n] != 1] == [], sorted(n for n in once if counts[n] != 1)[:5]
    assert set(counts) <= set(NAMES) | renamed, sorted(set(counts) - set(NAMES) - renamed)[:5]
    assert all(counts[n] <= 1 for n in renamed), [n for n in renamed if counts[n] > 1]
    assert server.stop() == []


if __name__ == "__main__":
    qlntest.main([test_resumed_from_the_entry_at_last_name_offset, test_jcifs_lists_every_name_once,
                  test_paged_by_name_while_resume_files_move])
