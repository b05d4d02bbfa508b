#!/usr/bin/python3
"""Builds SMB1 requests with python3-impacket's packet classes and prints one
line per message: name|hex bytes|field=value;field=value, the fields being
what the request engine must decode from it."""

from impacket import smb
from impacket.smb import SMB, NewSMBPacket, SMBCommand

TID, PID, UID, MID = 7, 0x1234, 100, 0x4321


def packet(flags2=0):
    p = NewSMBPacket()
    p['Flags1'] = SMB.FLAGS1_PATHCASELESS | SMB.FLAGS1_CANONICALIZED_PATHS
    p['Flags2'] = SMB.FLAGS2_LONG_NAMES | flags2
    p['Tid'], p['Pid'], p['Uid'], p['Mid'] = TID, PID, UID, MID
    return p


def emit(name, p, fields):
    text = ';'.join('%s=%s' % kv for kv in fields.items())
    print('%s|%s|%s' % (name, p.getData().hex(), text))


def negotiate():
    p = packet()
    cmd = SMBCommand(SMB.SMB_COM_NEGOTIATE)
    cmd['Data'] = b'\x02NT LM 0.12\x00\x02LANMAN1.0\x00'
    p.addCommand(cmd)
    emit('negotiate', p, {'dialects': 'NT LM 0.12,LANMAN1.0'})


def session_setup_and_tree_connect():
    # impacket's own login sends this request without Unicode.
    p = packet()
    setup = SMBCommand(SMB.SMB_COM_SESSION_SETUP_ANDX)
    setup['Parameters'] = smb.SMBSessionSetupAndX_Parameters()
    setup['Data'] = smb.SMBSessionSetupAndX_Data(flags=p['Flags2'])
    lm = bytes(range(1, 25))
    nt = bytes(range(101, 125))
    setup['Parameters']['MaxBuffer'] = 61440
    setup['Parameters']['MaxMpxCount'] = 2
    setup['Parameters']['VCNumber'] = 1
    setup['Parameters']['SessionKey'] = 0x11223344
    setup['Parameters']['AnsiPwdLength'] = len(lm)
    setup['Parameters']['UnicodePwdLength'] = len(nt)
    setup['Parameters']['Capabilities'] = SMB.CAP_UNICODE | SMB.CAP_NT_SMBS
    setup['Data']['AnsiPwd'] = lm
    setup['Data']['UnicodePwd'] = nt
    setup['Data']['Account'] = 'alice'
    setup['Data']['PrimaryDomain'] = 'WORKGROUP'
    setup['Data']['NativeOS'] = 'Unix'
    setup['Data']['NativeLanMan'] = 'Samba'
    p.addCommand(setup)

    tree = SMBCommand(SMB.SMB_COM_TREE_CONNECT_ANDX)
    tree['Parameters'] = smb.SMBTreeConnectAndX_Parameters()
    tree['Data'] = smb.SMBTreeConnectAndX_Data(flags=p['Flags2'])
    tree['Parameters']['PasswordLength'] = 1
    tree['Data']['Password'] = b'\x00'
    tree['Data']['Path'] = '\\\\SERVER\\SHARE'
    tree['Data']['Service'] = '?????'
    p.addCommand(tree)
    emit('sessionsetup', p, {
        'maxbuffer': 61440, 'mpx': 2, 'vc': 1, 'sessionkey': 0x11223344,
        'capabilities': SMB.CAP_UNICODE | SMB.CAP_NT_SMBS, 'lm': lm.hex(), 'nt': nt.hex(),
        'account': 'alice', 'domain': 'WORKGROUP', 'os': 'Unix', 'lanman': 'Samba',
        'treepath': '\\\\SERVER\\SHARE', 'service': '?????', 'password': '00'})


def tree_connect_unicode():
    p = packet(SMB.FLAGS2_UNICODE)
    tree = SMBCommand(SMB.SMB_COM_TREE_CONNECT_ANDX)
    tree['Parameters'] = smb.SMBTreeConnectAndX_Parameters()
    tree['Data'] = smb.SMBTreeConnectAndX_Data(flags=p['Flags2'])
    tree['Parameters']['PasswordLength'] = 1
    tree['Data']['Password'] = b'\x00'
    tree['Data']['Path'] = '\\\\SERVER\\IPC$'.encode('utf-16le')
    tree['Data']['Service'] = '?????'
    p.addCommand(tree)
    emit('treeconnect', p, {'treepath': '\\\\SERVER\\IPC$', 'service': '?????', 'password': '00'})


def read_and_close():
    p = packet()
    read = SMBCommand(SMB.SMB_COM_READ_ANDX)
    read['Parameters'] = smb.SMBReadAndX_Parameters()
    read['Parameters']['Fid'] = 0x4001
    read['Parameters']['Offset'] = 0x10
    read['Parameters']['HighOffset'] = 1
    read['Parameters']['MaxCount'] = 5
    read['Parameters']['MinCount'] = 5
    read['Parameters']['Remaining'] = 0
    read['Data'] = b''
    p.addCommand(read)
    close = SMBCommand(SMB.SMB_COM_CLOSE)
    close['Parameters'] = smb.SMBClose_Parameters()
    close['Parameters']['FID'] = 0x4001
    close['Parameters']['Time'] = 0
    p.addCommand(close)
    emit('readclose', p, {'fid': 0x4001, 'offset': (1 << 32) | 0x10, 'maxcount': 5, 'closefid': 0x4001})


def write():
    p = packet()
    w = SMBCommand(SMB.SMB_COM_WRITE_ANDX)
    w['Parameters'] = smb.SMBWriteAndX_Parameters()
    w['Parameters']['Fid'] = 0x4002
    w['Parameters']['Offset'] = 0x200
    w['Parameters']['HighOffset'] = 3
    w['Parameters']['WriteMode'] = 0
    w['Parameters']['Remaining'] = 0
    w['Parameters']['DataLength'] = 5
    w['Parameters']['DataOffset'] = 64
    w['Data'] = smb.SMBWriteAndX_Data()
    w['Data']['DataLength'] = 5
    w['Data']['DataOffset'] = 64
    w['Data']['Pad'] = b'\x00'
    w['Data']['Data'] = b'hello'
    p.addCommand(w)
    emit('write', p, {'fid': 0x4002, 'offset': (3 << 32) | 0x200, 'data': b'hello'.hex()})


def query_path():
    p = packet(SMB.FLAGS2_UNICODE)
    t = SMBCommand(SMB.SMB_COM_TRANSACTION2)
    t['Parameters'] = smb.SMBTransaction2_Parameters()
    t['Data'] = smb.SMBTransaction2_Data()
    name = 'dir\\file.txt'.encode('utf-16le') + b'\x00\x00'
    params = b'\x07\x01' + b'\x00' * 4 + name
    t['Parameters']['Setup'] = b'\x05\x00'
    t['Parameters']['TotalParameterCount'] = len(params)
    t['Parameters']['ParameterCount'] = len(params)
    t['Parameters']['MaxDataCount'] = 4000
    t['Parameters']['MaxParameterCount'] = 2
    t['Parameters']['TotalDataCount'] = 0
    t['Parameters']['DataCount'] = 0
    # header 32 + word count 1 + 15 words + byte count 2 = 65; one pad byte.
    t['Parameters']['ParameterOffset'] = 66
    t['Parameters']['DataOffset'] = 66 + len(params)
    t['Data']['Pad1'] = b'\x00'
    t['Data']['Trans_Parameters'] = params
    t['Data']['Pad2'] = b''
    t['Data']['Trans_Data'] = b''
    p.addCommand(t)
    emit('qpathinfo', p, {'level': 0x107, 'maxdata': 4000, 'name': 'dir\\file.txt'})


def find_first():
    # Built by impacket's own trans2 sender, which puts the parameter block at
    # an odd offset (65): the name's alignment counts from the block.
    client = SMB.__new__(SMB)
    client._dialects_parameters = {'MaxBufferSize': 16644}
    sent = []
    client.sendSMB = sent.append
    params = smb.SMBFindFirst2_Parameters(SMB.FLAGS2_UNICODE)
    params['SearchAttributes'] = 0x16
    params['SearchCount'] = 512
    params['Flags'] = smb.SMB_FIND_RETURN_RESUME_KEYS | smb.SMB_FIND_CLOSE_AT_EOS
    params['InformationLevel'] = smb.SMB_FIND_FILE_BOTH_DIRECTORY_INFO
    params['SearchStorageType'] = 0
    params['FileName'] = 'dir\\*.txt'.encode('utf-16le') + b'\x00\x00'
    client.send_trans2(TID, SMB.TRANS2_FIND_FIRST2, '\x00', params, '')
    p = sent[0]
    p['Flags1'] = SMB.FLAGS1_PATHCASELESS | SMB.FLAGS1_CANONICALIZED_PATHS
    p['Flags2'] = SMB.FLAGS2_LONG_NAMES | SMB.FLAGS2_UNICODE
    p['Pid'], p['Uid'], p['Mid'] = PID, UID, MID
    emit('findfirst', p, {'attributes': 0x16, 'count': 512, 'level': smb.SMB_FIND_FILE_BOTH_DIRECTORY_INFO,
                          'pattern': 'dir\\*.txt'})


def echo():
    p = packet()
    e = SMBCommand(SMB.SMB_COM_ECHO)
    e['Parameters'] = smb.SMBEcho_Parameters()
    e['Data'] = smb.SMBEcho_Data()
    e['Parameters']['EchoCount'] = 1
    e['Data']['Data'] = b'ping'
    p.addCommand(e)
    emit('echo', p, {'count': 1, 'data': b'ping'.hex()})


def query_information():
    p = packet()
    q = SMBCommand(SMB.SMB_COM_QUERY_INFORMATION)
    q['Data'] = b'\x04\\missing.txt\x00'
    p.addCommand(q)
    emit('queryinfo', p, {})


def ioctl():
    p = packet()
    q = SMBCommand(SMB.SMB_COM_IOCTL)
    q['Parameters'] = b'\x00' * 28
    q['Data'] = b''
    p.addCommand(q)
    emit('ioctl', p, {})


for build in (negotiate, session_setup_and_tree_connect, tree_connect_unicode, read_and_close, write, query_path, find_first, echo,
              query_information, ioctl):
    build()
