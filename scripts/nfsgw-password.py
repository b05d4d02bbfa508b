#!/usr/bin/python3
"""Enciphers a server or share password for qlnmount's profiles.

    nfsgw-password.py USER PASSWORD [KEY]

prints the text to store as the "password" value of the gateway user USER's
machine or share entry (nfsserver/shares/smb/USER/...). KEY is the eight
hexadecimal digits of "nfsserver/server/passwordkey" when the profile sets
one. The text only hides the password from a casual look: keep the profile
readable by root alone, as qlnmount insists.
"""
import os
import sys

from Cryptodome.Cipher import DES

DEFAULT_KEY = 0x5E1A7C93
HEX = "0123456789ABCDEF"


def checksum(name):
    """The POSIX cksum CRC (no final complement) of the name's characters as
    UTF-16LE, then its length; 0-2 are kept for no name, "." and ".."."""
    if name in (".", ".."):
        return len(name)
    crc = 0

    def step(crc, byte):
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
        return crc

    for ch in name:
        code = ord(ch)
        crc = step(crc, code & 0xFF)
        crc = step(crc, code >> 8)
    n = len(name)
    while n:
        crc = step(crc, n & 0xFF)
        n >>= 8
    return crc + 3 if crc <= 2 else crc


def des_key(material):
    """The 8-byte DES key of 7 bytes of key material, seven bits a byte."""
    k = material
    bits = [k[0] >> 1, ((k[0] & 0x01) << 6) | (k[1] >> 2), ((k[1] & 0x03) << 5) | (k[2] >> 3),
            ((k[2] & 0x07) << 4) | (k[3] >> 4), ((k[3] & 0x0F) << 3) | (k[4] >> 5),
            ((k[4] & 0x1F) << 2) | (k[5] >> 6), ((k[5] & 0x3F) << 1) | (k[6] >> 7), k[6] & 0x7F]
    return bytes((b << 1) & 0xFE for b in bits)


def encipher(user, password, key=DEFAULT_KEY):
    plain = password.encode("latin-1")
    if len(plain) > 190:
        raise ValueError("password too long")
    block = bytes([65 + len(plain)]) + plain
    block += os.urandom((-len(block)) % 8)
    material = ("%07X" % (checksum(user) ^ key))[:7].encode()
    cipher = DES.new(des_key(material), DES.MODE_ECB).encrypt(block)
    return "".join(HEX[b & 0x0F] + HEX[b >> 4] for b in cipher)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.strip())
    key = int(sys.argv[3], 16) if len(sys.argv) == 4 else DEFAULT_KEY
    print(encipher(sys.argv[1], sys.argv[2], key))


if __name__ == "__main__":
    main()
