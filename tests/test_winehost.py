"""The wine prefix of the Windows program tests: exit codes, the registry, drives, the
prefix's server."""
import subprocess

import pytest

from winehost import WineHost, reg_ran


def cmd(winehost, line):
    # None of these command lines ends with 1, which is wine failing to start cmd.
    return winehost.run("cmd", "/c", line, started=lambda done: done.returncode != 1).returncode


@pytest.mark.parametrize("code, shown", [(0, 0), (3, 3), (-1, 255)])
def test_exit_codes_come_back(winehost, code, shown):
    assert cmd(winehost, "exit %d" % code) == shown


@pytest.mark.parametrize("hive", ["HKCU", "HKLM"])
def test_registry_values_round_trip(winehost, hive):
    key = hive + "\\Software\\ZkWineHostSmoke"
    winehost.reg_delete_key(key)
    try:
        winehost.reg_set(key, "Probe", "C:\\some dir\\é")
        out = winehost.reg("query", key, "/v", "Probe").stdout
        assert b"Probe" in out and b"REG_SZ" in out
    finally:
        winehost.reg_delete_key(key)
    done = winehost.run("reg", "query", key, started=reg_ran)
    assert done.returncode == 1 and reg_ran(done), (done.returncode, done.stdout)


def test_a_drive_letter_names_a_host_folder(winehost, tmp_path):
    (tmp_path / "marker.txt").write_text("x")
    drive = winehost.drive("q", tmp_path)
    assert cmd(winehost, "if exist %s\\marker.txt exit 7" % drive) == 7


def test_a_server_left_on_the_prefix_serves_the_session_and_ends_with_it(winehost, tmp_path):
    # `winehost` only skips the test where wine is missing.
    other = WineHost(tmp_path / "prefix")
    other.prefix.mkdir()
    (other.prefix / ".zk-ready").touch()  # kept as made, not made anew
    subprocess.run([other.wineserver, "-p"], env=other.env, check=True, timeout=60)
    try:
        host = WineHost(other.prefix)
        host.start()
        assert cmd(host, "exit 3") == 3
        host.stop()
        # Ended: a new server starts on the prefix.
        assert subprocess.run([other.wineserver, "-p"], env=other.env, timeout=60).returncode == 0
    finally:
        subprocess.run([other.wineserver, "-k"], env=other.env, timeout=60)
