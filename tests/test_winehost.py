"""The wine prefix of the Windows program tests: exit codes, the registry, drives."""
import pytest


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
