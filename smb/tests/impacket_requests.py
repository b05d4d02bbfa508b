#!/usr/bin/python3
"""Writes impacket_requests.inc: SMB requests built with impacket's SMB1
packet classes, an encoder independent of the server, for the handler tests.

Run from this directory: /usr/bin/python3 impacket_requests.py
"""

import struct

from impacket import smb
from impacket.structure import Structure

TID = 7
UID = 100
PID = 0x1234
FID = 1
HIGH = 1  # offset high half of the sparse-file requests
FLAGS2 = smb.SMB.FLAGS2_LONG_NAMES


class LockingAndX_Parameters(smb.SMBAndXCommand_Parameters):
    structure = (
        ('Fid', '<H'),
        ('LockType', 'B=0'),
        ('OplockLevel', 'B=0'),
        ('Timeout', '<L=0'),
        ('NumberOfUnlocks', '<H=0'),
        ('NumberOfLocks', '<H=0'),
    )


class LockRange(Structure):
    structure = (('Pid', '<H'), ('Offset', '<L'), ('Length', '<L'))


class LargeLockRange(Structure):
    structure = (('Pid', '<H'), ('Pad', '<H=0'), ('OffsetHigh', '<L'), ('OffsetLow', '<L'),
                 ('LengthHigh', '<L'), ('LengthLow', '<L'))


def packet(mid, flags2=FLAGS2, pid=PID):
    p = smb.NewSMBPacket()
    p['Tid'] = TID
    p['Uid'] = UID
    p['Pid'] = pid
    p['Mid'] = mid
    p['Flags2'] = flags2
    return p


def open_andx(mid, name, open_mode, unicode=False):
    flags2 = FLAGS2 | (smb.SMB.FLAGS2_UNICODE if unicode else 0)
    p = packet(mid, flags2)
    cmd = smb.SMBCommand(smb.SMB.SMB_COM_OPEN_ANDX)
    cmd['Parameters'] = smb.SMBOpenAndX_Parameters()
    cmd['Parameters']['Flags'] = 0x0001  # additional information
    cmd['Parameters']['DesiredAccess'] = 0x0042  # read/write, deny none
    cmd['Parameters']['SearchAttributes'] = 0x0016
    cmd['Parameters']['FileAttributes'] = 0x0020
    cmd['Parameters']['OpenMode'] = open_mode
    cmd['Data'] = smb.SMBOpenAndX_Data(flags=flags2)
    if unicode:
        cmd['Data']['Pad'] = 0
        cmd['Data']['FileName'] = (name + '\x00').encode('utf-16le')
    else:
        cmd['Data']['FileName'] = name
    p.addCommand(cmd)
    return p


def write_andx(mid, offset, data):
    p = packet(mid)
    cmd = smb.SMBCommand(smb.SMB.SMB_COM_WRITE_ANDX)
    cmd['Parameters'] = smb.SMBWriteAndX_Parameters()
    cmd['Parameters']['Fid'] = FID
    cmd['Parameters']['Offset'] = offset & 0xFFFFFFFF
    cmd['Parameters']['HighOffset'] = offset >> 32
    cmd['Parameters']['WriteMode'] = 0
    cmd['Parameters']['DataLength'] = len(data)
    cmd['Parameters']['DataOffset'] = 32 + 1 + 28 + 2 + 1
    cmd['Data'] = b'\x00' + data
    p.addCommand(cmd)
    return p


def read_andx(offset, max_count):
    cmd = smb.SMBCommand(smb.SMB.SMB_COM_READ_ANDX)
    cmd['Parameters'] = smb.SMBReadAndX_Parameters()
    cmd['Parameters']['Fid'] = FID
    cmd['Parameters']['Offset'] = offset & 0xFFFFFFFF
    cmd['Parameters']['HighOffset'] = offset >> 32
    cmd['Parameters']['MaxCount'] = max_count
    cmd['Parameters']['MinCount'] = 0
    cmd['Parameters']['Remaining'] = 0
    cmd['Data'] = b''
    return cmd


def close():
    cmd = smb.SMBCommand(smb.SMB.SMB_COM_CLOSE)
    cmd['Parameters'] = smb.SMBClose_Parameters()
    cmd['Parameters']['FID'] = FID
    cmd['Parameters']['Time'] = 0xFFFFFFFF
    cmd['Data'] = b''
    return cmd


def locking(mid, pid, lock_type, unlocks, locks):
    p = packet(mid, pid=pid)
    cmd = smb.SMBCommand(smb.SMB.SMB_COM_LOCKING_ANDX)
    cmd['Parameters'] = LockingAndX_Parameters()
    cmd['Parameters']['Fid'] = FID
    cmd['Parameters']['LockType'] = lock_type
    cmd['Parameters']['NumberOfUnlocks'] = len(unlocks)
    cmd['Parameters']['NumberOfLocks'] = len(locks)
    data = b''
    for (rpid, offset, length) in unlocks + locks:
        if lock_type & 0x10:
            r = LargeLockRange()
            r['Pid'] = rpid
            r['OffsetHigh'] = offset >> 32
            r['OffsetLow'] = offset & 0xFFFFFFFF
            r['LengthHigh'] = length >> 32
            r['LengthLow'] = length & 0xFFFFFFFF
        else:
            r = LockRange()
            r['Pid'] = rpid
            r['Offset'] = offset
            r['Length'] = length
        data += r.getData()
    cmd['Data'] = data
    p.addCommand(cmd)
    return p


def read_raw(mid, offset, max_count, min_count):
    p = packet(mid)
    cmd = smb.SMBCommand(smb.SMB.SMB_COM_READ_RAW)
    cmd['Parameters'] = smb.SMBReadRaw_Parameters()
    cmd['Parameters']['Fid'] = FID
    cmd['Parameters']['Offset'] = offset
    cmd['Parameters']['MaxCount'] = max_count
    cmd['Parameters']['MinCount'] = min_count
    cmd['Data'] = b''
    p.addCommand(cmd)
    return p


def write_raw(mid, offset, count, initial, write_mode):
    p = packet(mid)
    cmd = smb.SMBCommand(smb.SMB.SMB_COM_WRITE_RAW)
    cmd['Parameters'] = smb.SMBWriteRaw_Parameters()
    cmd['Parameters']['Fid'] = FID
    cmd['Parameters']['Count'] = count
    cmd['Parameters']['Offset'] = offset
    cmd['Parameters']['WriteMode'] = write_mode
    cmd['Parameters']['DataLength'] = len(initial)
    cmd['Parameters']['DataOffset'] = 32 + 1 + 24 + 2 + 1 if initial else 0
    cmd['Data'] = (b'\x00' + initial) if initial else b''
    p.addCommand(cmd)
    return p


def chain(mid, *commands):
    p = packet(mid)
    for c in commands:
        p.addCommand(c)
    return p


REQUESTS = [
    ('OpenXCreate', open_andx(1, 'data.bin', 0x0012)),
    ('OpenXUnicode', open_andx(2, 'data.bin', 0x0001, unicode=True)),
    ('WriteXHello', write_andx(3, 0, b'hello, world')),
    ('ReadXClose', chain(4, read_andx(0, 64), close())),
    ('WriteXHigh', write_andx(5, (HIGH << 32) + 5, b'far away')),
    ('ReadXHigh', chain(6, read_andx((HIGH << 32) + 5, 100))),
    ('LockTen', locking(7, PID, 0x00, [], [(PID, 10, 5)])),
    ('LockOtherPid', locking(8, 0x9999, 0x00, [], [(0x9999, 12, 2)])),
    ('UnlockTen', locking(9, PID, 0x00, [(PID, 10, 5)], [])),
    ('LockLarge', locking(10, PID, 0x10, [], [(PID, (HIGH << 32) + 0x80000000, 0x100000000)])),
    ('LockThree', locking(11, PID, 0x00, [], [(PID, 0, 1), (PID, 12, 1), (PID, 20, 1)])),
    ('ReadRaw', read_raw(12, 7, 5, 5)),
    ('ReadRawShort', read_raw(13, 7, 100, 50)),
    ('WriteRawThrough', write_raw(14, 100, 10, b'ABCD', 0x0001)),
    ('WriteRawQuiet', write_raw(15, 200, 6, b'', 0x0000)),
]


def main():
    out = ['// Generated by impacket_requests.py from impacket\'s SMB1 packet classes;',
           '// do not edit.', '', '#pragma once', '', '#include <cstdint>', '#include <vector>', '']
    for name, p in REQUESTS:
        data = p.getData()
        out.append('inline const std::vector<uint8_t> kImpacket%s{' % name)
        for i in range(0, len(data), 16):
            out.append('    ' + ' '.join('0x%02x,' % b for b in data[i:i + 16]))
        out.append('};')
    with open('impacket_requests.inc', 'w') as f:
        f.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
