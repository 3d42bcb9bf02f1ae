#!/usr/bin/python3
"""Writes examples/people.dbf, a small dBASE III table, with the python3-dbf package."""
import datetime
import os

import dbf

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'people.dbf')
table = dbf.Table(path, 'name C(16); salary N(9,2); born D; active L', dbf_type='db3')
table.open(dbf.READ_WRITE)
for row in [('Wren, Jenny', 41250.00, datetime.date(1987, 3, 14), True),
            ('Abbot, Paul', 38900.50, datetime.date(1962, 11, 2), False),
            ('Morrow, Alice', 52000.00, datetime.date(1975, 6, 30), True),
            ('Baker, Tom', 29999.99, datetime.date(1990, 1, 9), True),
            ('Chen, Li', 61000.00, datetime.date(1983, 8, 21), False)]:
    table.append(row)
table.close()
