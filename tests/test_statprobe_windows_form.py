"""The conversions of statprobe's Windows form (tests/ext/_statprobe_probe.cpp), over
made-up attribute data: mode, size, modification time, the specs, when a listed
directory is entered and the listing's cache of values."""
import datetime

import pytest

from _statprobe_probe import WinEntersDirectory, WinStoreInCache, WinValue

READONLY, HIDDEN, DIRECTORY, ARCHIVE, REPARSE = 0x1, 0x2, 0x10, 0x20, 0x400
EPOCH_TICKS = 116444736000000000  # 1970-01-01 in 100 ns units since 1601-01-01


def ticks(when):
    """(high, low) of a FILETIME for a UTC datetime, to the microsecond."""
    delta = when - datetime.datetime(1601, 1, 1, tzinfo=datetime.UTC)
    value = (delta.days * 86400 + delta.seconds) * 10 ** 7 + delta.microseconds * 10
    return value >> 32, value & 0xFFFFFFFF


def value(spec, attributes=0, size=(0, 0), mtime=(0, 0)):
    return WinValue(attributes, *size, *mtime, spec)


@pytest.mark.parametrize("attributes, mode", [
    (0, 0o100666),
    (ARCHIVE | HIDDEN, 0o100666),
    (READONLY, 0o100444),
    (DIRECTORY, 0o40777),
    (DIRECTORY | READONLY, 0o40555),
    (DIRECTORY | REPARSE, 0o40777),
    (REPARSE, 0o100666),
])
def test_mode(attributes, mode):
    assert value(0, attributes) == mode


@pytest.mark.parametrize("size, expected", [
    ((0, 0), 0), ((0, 12), 12), ((1, 0), 2 ** 32), ((0xFFFFFFFF, 0xFFFFFFFF), 2 ** 64 - 1),
])
def test_size(size, expected):
    assert value(6, size=size) == expected


@pytest.mark.parametrize("when", [
    datetime.datetime(1970, 1, 1, tzinfo=datetime.UTC),
    datetime.datetime(2026, 12, 27, 8, 30, 15, 250000, tzinfo=datetime.UTC),
    datetime.datetime(2038, 1, 19, 3, 14, 8, tzinfo=datetime.UTC),
    datetime.datetime(2100, 6, 1, 12, 0, 0, 500000, tzinfo=datetime.UTC),
    datetime.datetime(9999, 12, 31, 23, 59, 59, tzinfo=datetime.UTC),
    datetime.datetime(1900, 3, 1, 0, 0, 1, tzinfo=datetime.UTC),
])
def test_modification_time_in_64_bits(when):
    assert value(8, mtime=ticks(when)) == pytest.approx(when.timestamp(), abs=1e-6)


def test_modification_time_keeps_the_100ns_part():
    ticks_ = EPOCH_TICKS + 12345678
    assert value(8, mtime=(ticks_ >> 32, ticks_ & 0xFFFFFFFF)) == pytest.approx(1.2345678)


def test_tuple_specs():
    assert value((0, 6, 8, 0), DIRECTORY, (0, 5), (0, 0)) == (0o40777, 5, -11644473600.0, 0o40777)
    assert value(()) == ()


@pytest.mark.parametrize("spec, error, message", [
    (7, IndexError, "^Unsupported stat index$"),
    (-1, IndexError, "^Unsupported stat index$"),
    ((0, 1), IndexError, "^Unsupported stat index$"),
    ((6, (0, 8)), TypeError, "cannot be interpreted as an integer"),
    ("8", TypeError, "cannot be interpreted as an integer"),
    (8.0, TypeError, "cannot be interpreted as an integer"),
])
def test_bad_specs(spec, error, message):
    with pytest.raises(error, match=message):
        value(spec)


@pytest.mark.parametrize("attributes, entered", [
    (DIRECTORY, True),
    (DIRECTORY | READONLY | HIDDEN, True),
    (DIRECTORY | REPARSE, False),
    (REPARSE, False),
    (ARCHIVE, False),
])
def test_links_are_not_entered(attributes, entered):
    assert WinEntersDirectory(attributes) is entered


def test_cache_keys_are_lower_case():
    cache = {}
    WinStoreInCache(cache, (0, 6), "C:\\Dir\\File.TXT", 0, 0, 7, 0, 0)
    WinStoreInCache(cache, (0, 6), "C:\\DIR\\file.txt", READONLY, 0, 9, 0, 0)
    WinStoreInCache(cache, 6, "C:\\\u00c9t\u00e9", 0, 0, 1, 0, 0)
    assert cache == {"c:\\dir\\file.txt": (0o100444, 9), "c:\\\u00e9t\u00e9": 1}


@pytest.mark.parametrize("cache, spec", [(None, 6), ({}, None), (None, None)])
def test_cache_needs_both(cache, spec):
    WinStoreInCache(cache, spec, "C:\\x", 0, 0, 1, 0, 0)
    assert cache in (None, {})


@pytest.mark.parametrize("cache, spec, error", [
    ({}, 7, IndexError),
    ({}, (6, (0,)), TypeError),
    ([], 6, TypeError),
    (type("Refusing", (dict,), {"__setitem__": lambda *a: 1 / 0})(), 6, ZeroDivisionError),
])
def test_cache_errors_propagate(cache, spec, error):
    with pytest.raises(error):
        WinStoreInCache(cache, spec, "C:\\x", 0, 0, 1, 0, 0)
