"""The wine prefix of the Windows program tests: exit codes, the registry, drives, the
prefix's server."""
import subprocess

import pytest

from winehost import WineHost


@pytest.mark.parametrize("code, shown", [(0, 0), (3, 3), (-1, 255)])
def test_exit_codes_come_back(winehost, code, shown):
    assert winehost.run("cmd", "/c", "exit %d" % code).returncode == shown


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
    assert winehost.run("reg", "query", key).returncode != 0


def test_a_drive_letter_names_a_host_folder(winehost, tmp_path):
    (tmp_path / "marker.txt").write_text("x")
    drive = winehost.drive("q", tmp_path)
    assert winehost.run("cmd", "/c", "if exist %s\\marker.txt exit 7" % drive).returncode == 7


def test_a_server_already_on_the_prefix_fails_the_start_and_is_left_running(winehost, tmp_path):
    # `winehost` only skips the test where wine is missing.
    other = WineHost(tmp_path / "prefix")
    other.prefix.mkdir()
    (other.prefix / ".zk-ready").touch()  # kept as made, not made anew
    subprocess.run([other.wineserver, "-p"], env=other.env, check=True, timeout=60)
    try:
        host = WineHost(other.prefix)
        with pytest.raises(RuntimeError, match="another server runs on it"):
            host.start()
        host.stop()
        assert subprocess.run([other.wineserver, "-p"], env=other.env, timeout=60).returncode == 2
    finally:
        subprocess.run([other.wineserver, "-k"], env=other.env, timeout=60)
