"""The build as `make build` runs it: once it is up to date, another run compiles,
links and warns of nothing."""
import os
import subprocess

import pytest

from conftest import BUILD, ROOT

# What a run that does work, or a configuration that warns, prints.
NOISE = ("Building", "Linking", "Warning", "warning:", "note:", "Manually-specified")


@pytest.mark.skipif(not os.environ.get("DEVROOT"), reason="make build runs in the development root")
@pytest.mark.skipif(BUILD != ROOT / "build", reason="the sanitizer build has no make build")
def test_a_second_build_does_nothing():
    def build():
        r = subprocess.run(["make", "--no-print-directory", "build", "JOBS=4"], cwd=ROOT,
                           capture_output=True, text=True, timeout=1800)
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
        return r.stdout + r.stderr

    build()  # up to date after this, whatever the test run started from
    noise = [line for line in build().splitlines() if any(w in line for w in NOISE)]
    assert noise == []
