#!/usr/bin/python3
"""Writes examples/wells.dbf, a small dBASE IV table with a float (F) field, with Python's struct."""
import os
import struct

FIELDS = [('NAME', 'C', 14, 0), ('DEPTH', 'F', 10, 2), ('DRILLED', 'D', 8, 0)]
ROWS = [('Hollow Farm', 42.5, '19980412'),
        ('Mill Lane', 118.25, '20031107'),
        ('Church Green', 7.0, '18890301'),
        ('Top Field', 64.75, '20150520'),
        ('Quarry', 203.1, '19720915')]

header_length = 32 + 32 * len(FIELDS) + 1
record_length = 1 + sum(width for _, _, width, _ in FIELDS)
table = struct.pack('<B3BIHH20x', 0x03, 126, 1, 1, len(ROWS), header_length, record_length)
for name, kind, width, decimals in FIELDS:
    table += struct.pack('<11sc4xBB14x', name.encode(), kind.encode(), width, decimals)
table += b'\r'
for name, depth, drilled in ROWS:
    table += b' ' + name.encode().ljust(14) + b'%10.2f' % depth + drilled.encode()
table += b'\x1a'

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'wells.dbf')
with open(path, 'wb') as f:
    f.write(table)
