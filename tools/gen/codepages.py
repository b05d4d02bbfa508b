"""Writes the mapping tables of the single-byte code pages and of JIS X 0208
(Shift-JIS form) into foundation/generated/.

Reads codepages.tsv (the published byte-to-Unicode mappings, transcribed once
with --import from the codec tables of /usr/bin/python3) and
codepages-deviations.tsv (where this system departs from them).

  /usr/bin/python3 tools/gen/codepages.py            rewrite the C++ tables
  /usr/bin/python3 tools/gen/codepages.py --check    fail when they are stale
  /usr/bin/python3 tools/gen/codepages.py --import   re-transcribe codepages.tsv
"""
import pathlib
import sys

from _genlib import ROOT, emit

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE / "codepages.tsv"
DEVIATIONS = HERE / "codepages-deviations.tsv"

# number, suffix, source codec, identity flag, direct from-table
PAGES = [
    (1, "CP037", "cp037", 0, False),
    (2, "CP1026", "cp1026", 0, False),
    (3, "CP1250", "cp1250", 1, False),
    (4, "CP1251", "cp1251", 1, False),
    (5, "CP1252", "cp1252", 1, False),
    (6, "CP1253", "cp1253", 1, False),
    (7, "CP1254", "cp1254", 1, False),
    (8, "CP1255", "cp1255", 1, False),
    (9, "CP1256", "cp1256", 1, False),
    (10, "CP1257", "cp1257", 1, False),
    (11, "CP1258", "cp1258", 1, False),
    (12, "CP437", "cp437", 1, True),
    (13, "CP500", "cp500", 0, False),
    (14, "CP737", "cp737", 1, True),
    (15, "CP775", "cp775", 1, True),
    (16, "CP850", "cp850", 1, True),
    (17, "CP852", "cp852", 1, True),
    (18, "CP855", "cp855", 1, True),
    (19, "CP857", "cp857", 1, False),
    (20, "CP860", "cp860", 1, True),
    (21, "CP861", "cp861", 1, True),
    (22, "CP862", "cp862", 1, True),
    (23, "CP863", "cp863", 1, True),
    (24, "CP864", "cp864", 0, False),
    (25, "CP865", "cp865", 1, True),
    (26, "CP866", "cp866", 1, True),
    (27, "CP869", "cp869", 1, False),
    (28, "CP874", "cp874", 1, False),
    (29, "CP875", "cp875", 0, False),
    (31, "ISO885914", "iso8859_14", 0, False),
    (32, "ISO885915", "iso8859_15", 0, False),
    (33, "ISO88592", "iso8859_2", 1, False),
    (34, "ISO88593", "iso8859_3", 1, False),
    (35, "ISO88594", "iso8859_4", 1, False),
    (36, "ISO88595", "iso8859_5", 1, False),
    (37, "ISO88596", "iso8859_6", 0, False),
    (38, "ISO88597", "iso8859_7", 1, False),
    (39, "ISO88598", "iso8859_8", 1, False),
    (40, "ISO88599", "iso8859_9", 1, False),
]
JIS_CODEC = "shift_jis"
JIS_LEADS = list(range(0x81, 0xA0)) + list(range(0xE0, 0xF0))


def transcribe():
    """The published mappings as the local codecs give them: one block of
    16 rows of 16 per page, and Shift-JIS rows of 16 codes per JIS lead byte."""
    out = ["# Published byte-to-Unicode mappings, transcribed by"
           " 'codepages.py --import'.",
           "# 'page SUFFIX' starts a page: 16 rows of 16 characters for the"
           " bytes ROW0 to ROWF; '----' is unassigned.",
           "# 'jis' starts the JIS X 0208 table in Shift-JIS form: rows of 16"
           " two-byte codes from the code given.", ""]
    for _, suffix, codec, _, _ in PAGES:
        out.append(f"page\t{suffix}")
        for row in range(0, 256, 16):
            cells = []
            for b in range(row, row + 16):
                try:
                    u = bytes([b]).decode(codec)
                except UnicodeDecodeError:
                    u = ""
                cells.append(f"{ord(u):04X}" if len(u) == 1 else "----")
            out.append(f"{row:02X}\t" + " ".join(cells))
    out.append("jis")
    for lead in JIS_LEADS:
        for start in range((lead << 8) + 0x40, (lead << 8) + 0x100, 16):
            cells = []
            for code in range(start, start + 16):
                try:
                    u = bytes([code >> 8, code & 0xFF]).decode(JIS_CODEC)
                except UnicodeDecodeError:
                    u = ""
                cells.append(f"{ord(u):04X}" if len(u) == 1 else "----")
            if any(c != "----" for c in cells):
                out.append(f"{start:04X}\t" + " ".join(cells))
    DATA.write_text("\n".join(out) + "\n", encoding="utf-8")


def read_data():
    pages, jis, current = {}, {}, None
    for line in DATA.read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        if line.startswith("page\t"):
            current = pages.setdefault(line.split("\t")[1], {})
            continue
        if line == "jis":
            current = jis
            continue
        start, cells = line.split("\t")
        for i, cell in enumerate(cells.split(" ")):
            if cell != "----":
                current[int(start, 16) + i] = int(cell, 16)
    return pages, jis


def apply_deviations(pages, jis):
    """Rows: TABLE FIRST LAST VALUE REASON. VALUE '-' unassigns the range;
    a hexadecimal VALUE maps FIRST to it, FIRST+1 to VALUE+1 and so on."""
    for line in DEVIATIONS.read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        table, first, last, value = line.split("\t")[:4]
        target = jis if table == "JIS" else pages[table]
        for i, key in enumerate(range(int(first, 16), int(last, 16) + 1)):
            if value == "-":
                target.pop(key, None)
            else:
                target[key] = int(value, 16) + i


def rows(values, fmt, per_line=16):
    out = []
    for i in range(0, len(values), per_line):
        out.append("  " + ", ".join(fmt.format(v) for v in values[i:i + per_line]) + ",")
    return "\n".join(out)


def c_array(kind, name, values, fmt):
    return f"const {kind} {name}[{len(values)}] = {{\n{rows(values, fmt)}\n}};\n"


HEADER = """// Generated by tools/gen/codepages.py from tools/gen/codepages.tsv and
// tools/gen/codepages-deviations.tsv. Do not edit.
"""


def page_source(pages):
    out = [HEADER, '#include "foundation/ZnCodePages.h"\n', "namespace {\n"]
    descriptors = []
    for number, suffix, _, identity, direct in PAGES:
        mapping = pages[suffix]
        if identity:
            for b in range(0x80):
                if mapping.get(b) != b:
                    sys.exit(f"{suffix}: byte {b:02X} is not identity")
            mapping = {b: u for b, u in mapping.items() if b >= 0x80}
        # Ties (875's U+001A) keep their bytes in ascending order.
        to = sorted(mapping.items(), key=lambda bu: (bu[1], bu[0]))
        n = len(mapping)
        out.append(f"// {number} {suffix}: {n} entries, identity {identity}")
        out.append(c_array("uint16_t", f"k{suffix}ToChars", [u for _, u in to], "0x{:04X}"))
        out.append(c_array("uint8_t", f"k{suffix}ToBytes", [b for b, _ in to], "0x{:02X}"))
        if direct:
            if n != 128:
                sys.exit(f"{suffix}: a direct page needs all 128 upper bytes")
            chars = [mapping[b] for b in range(0x80, 0x100)]
            out.append(c_array("uint16_t", f"k{suffix}FromChars", chars, "0x{:04X}"))
            descriptors.append((suffix, "nullptr", n, identity))
        else:
            keys = sorted(mapping)
            out.append(c_array("uint8_t", f"k{suffix}FromBytes", keys, "0x{:02X}"))
            out.append(c_array("uint16_t", f"k{suffix}FromChars", [mapping[b] for b in keys], "0x{:04X}"))
            descriptors.append((suffix, f"k{suffix}FromBytes", n, identity))
    out.append("}  // namespace\n")
    for suffix, from_bytes, n, identity in descriptors:
        out.append(f"const ZnCodePageTables kZnCodePage{suffix} = {{k{suffix}ToChars, k{suffix}ToBytes, "
                   f"{from_bytes}, k{suffix}FromChars, {n}, {identity}}};")
    return "\n".join(out) + "\n"


def jis_source(jis):
    if len(jis) != 6879:
        sys.exit(f"JIS X 0208 has {len(jis)} codes, 6879 expected")
    one_byte = {b: 0xFF61 + b - 0xA1 for b in range(0xA1, 0xE0)}
    to = sorted([(u, code) for code, u in jis.items()] + [(u, b) for b, u in one_byte.items()])
    if len({u for u, _ in to}) != len(to):
        sys.exit("JIS X 0208: a character has two codes")
    from_codes = sorted(jis)
    out = [HEADER, '#include "foundation/ZnJapanese.h"\n',
           c_array("uint16_t", "kZnJisToChars", [u for u, _ in to], "0x{:04X}"),
           c_array("uint16_t", "kZnJisToCodes", [c for _, c in to], "0x{:04X}"),
           c_array("uint16_t", "kZnJisFromCodes", from_codes, "0x{:04X}"),
           c_array("uint16_t", "kZnJisFromChars", [jis[c] for c in from_codes], "0x{:04X}"),
           c_array("uint8_t", "kZnJisOneByteKeys", sorted(one_byte), "0x{:02X}"),
           c_array("uint16_t", "kZnJisOneByteChars", [one_byte[b] for b in sorted(one_byte)], "0x{:04X}")]
    return "\n".join(out)


def main():
    if "--import" in sys.argv[1:]:
        transcribe()
    pages, jis = read_data()
    apply_deviations(pages, jis)
    emit({
        "foundation/generated/codepages_tables.cpp": page_source(pages),
        "foundation/generated/codepages_jis.cpp": jis_source(jis),
    })


if __name__ == "__main__":
    main()
