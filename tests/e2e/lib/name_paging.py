"""A directory listing paged the way pysmb pages it over SMB1, sent with
impacket's structures: FIND_FIRST2 for `path\\*` with read-only, hidden,
system, directory and archive entries, level 0x104, 100 entries a request,
flags 0x06 (close at end, resume keys) and a data limit of 16644 bytes;
then FIND_NEXT2 with resume key 0 and the name of the last entry received,
the same flags, until the end of the search."""
import struct

from impacket import smb

import qlnd_helpers

SEARCH_ATTRIBUTES = 0x37
COUNT = 100
FLAGS = smb.SMB_FIND_CLOSE_AT_EOS | smb.SMB_FIND_RETURN_RESUME_KEYS
LEVEL = smb.SMB_FIND_FILE_BOTH_DIRECTORY_INFO
MAX_DATA = 16644
UNICODE = smb.SMB.FLAGS2_UNICODE


class Pager:
    """Lists directories of one share on an impacket SMB1 connection."""

    def __init__(self, conn, share):
        self.s = conn.getSMBServer()
        flags1, flags2 = self.s.get_flags()
        self.s.set_flags(flags2=flags2 | UNICODE)
        self.tid = conn.connectTree(share)

    def trans2(self, subcommand, parameters):
        return qlnd_helpers.trans2(self.s, self.tid, subcommand, parameters, max_data=MAX_DATA)

    @staticmethod
    def names(block, count):
        """The names of a level-0x104 block, read by the entries' next
        offsets and name lengths (cheaper than impacket's records, so that
        the client's own time disturbs the servers' less)."""
        found, at = [], 0
        for _ in range(count):
            step, = struct.unpack_from("<I", block, at)
            length, = struct.unpack_from("<I", block, at + 60)
            found.append(block[at + 94:at + 94 + length].decode("utf-16le"))
            at += step
        return found

    def listing(self, path, before_next=None):
        """Every name of the directory `path` (without "." and ".."), in the
        order sent, and the number of requests; before_next(last name) runs
        before each FIND_NEXT2."""
        first = smb.SMBFindFirst2_Parameters(UNICODE)
        first["SearchAttributes"] = SEARCH_ATTRIBUTES
        first["SearchCount"] = COUNT
        first["Flags"] = FLAGS
        first["InformationLevel"] = LEVEL
        first["SearchStorageType"] = 0
        first["FileName"] = (path.rstrip("\\") + "\\*").encode("utf-16le")
        error, params, block = self.trans2(smb.SMB.TRANS2_FIND_FIRST2, first.getData())
        if error != (0, 0):
            raise AssertionError(f"FIND_FIRST2 {path}: error {error}")
        sid, count, end = struct.unpack("<HHH", params[:6])
        seen = self.names(block, count)
        requests = 1
        while not end:
            if count == 0 or requests > 100000:
                raise AssertionError(f"the search stands still after {len(seen)} names")
            last = seen[-1]
            if before_next is not None:
                before_next(last)
            nxt = smb.SMBFindNext2_Parameters(UNICODE)
            nxt["SID"] = sid
            nxt["SearchCount"] = COUNT
            nxt["InformationLevel"] = LEVEL
            nxt["ResumeKey"] = 0
            nxt["Flags"] = FLAGS
            nxt["FileName"] = last.encode("utf-16le")
            error, params, block = self.trans2(smb.SMB.TRANS2_FIND_NEXT2, nxt.getData())
            if error != (0, 0):
                raise AssertionError(f"FIND_NEXT2 after {last!r}: error {error}")
            count, end = struct.unpack("<HH", params[:4])
            seen += self.names(block, count)
            requests += 1
        return [n for n in seen if n not in (".", "..")], requests
