# Stands in for the environment's zirkbase.dlog.
"""Debug log: each call is kept in `gRecords` for tests to read.

`Log(*args)` appends ("Log", args, None); `LogException(*args)` appends
("LogException", args, the exception being handled or None).
"""
import sys

gRecords = []


def Log(*args):
    gRecords.append(("Log", args, None))


def LogException(*args):
    gRecords.append(("LogException", args, sys.exc_info()[1]))


def Clear():
    del gRecords[:]
