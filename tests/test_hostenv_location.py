"""The location stand-in's hash, read by its C base: the URL's hash, kept from the
first hash on, with the URL's errors for a location without one."""
import gc
import weakref

import pytest

from zirkbase import location


@pytest.mark.parametrize("make", [
    lambda url: location.CreateFromUrl(url),
    lambda url: location.CResourceLocation(url),
    lambda url: location.CLocalFileLocation(url),
])
@pytest.mark.parametrize("url", ["file:///w/a.py", "zk-async://host/b", ""])
def test_hash_is_the_urls(make, url):
    loc = make(url)
    assert hash(loc) == hash(url) == hash(loc)
    # An equal location made apart finds the same entry.
    assert {location.CResourceLocation(url): 1}[loc] == 1


def test_a_new_url_is_hashed_anew():
    loc = location.CResourceLocation("zk-async://one")
    hash(loc)
    loc.fUrl = "zk-async://two"
    assert hash(loc) == hash("zk-async://two")


def test_without_a_url():
    bare = location.CResourceLocation.__new__(location.CResourceLocation)
    with pytest.raises(AttributeError, match="fUrl"):
        hash(bare)
    with pytest.raises(AttributeError, match="fUrl"):
        bare.fUrl
    with pytest.raises(AttributeError, match="deleted"):
        del location.CResourceLocation("zk-async://x").fUrl
    # An unhashable URL gives its own error, and nothing is kept.
    odd = location.CResourceLocation(["not", "hashable"])
    for _ in range(2):
        with pytest.raises(TypeError, match="unhashable"):
            hash(odd)


def test_a_location_in_a_cycle_is_collected():
    loc = location.CResourceLocation("zk-async://cycle")
    loc.fUrl = [loc]
    gone = weakref.ref(loc)
    del loc
    gc.collect()
    assert gone() is None


def test_a_file_url_the_parser_refuses_still_makes_a_location():
    # A bracket in the host: no path to read, so a symbol search falls back on its name.
    from pysource.symsearch import CFragmentMatcher
    loc = location.CreateFromUrl("file://h]/o.py")
    assert not hasattr(loc, "fFilename")
    assert CFragmentMatcher((), 0, 1).GetPathForLoc(loc) == loc.fName
