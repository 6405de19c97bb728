"""The Windows x64 build of the monitoring-callback module as a file.  No Windows
interpreter exists here, so it cannot be imported: what is checked is that it was built
for its machine and exports exactly its two entries and the host's four."""
import pytest

from winehost import ROOT, windows_build_missing

if windows_build_missing():
    pytest.skip(windows_build_missing(), allow_module_level=True)
pefile = pytest.importorskip("pefile")

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll"}


def test_the_x64_module_exports_its_entries_only():
    pe = pefile.PE(str(ROOT / "build" / "win-x86_64" / "python" / "quickmonitor_x64.pyd"))
    assert pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
    exported = {sym.name.decode() for sym in pe.DIRECTORY_ENTRY_EXPORT.symbols if sym.name}
    assert exported == {"PyInit_quickmonitor_x64", "initquickmonitor_x64",
                        "XPy_DbgSetFailOnImport", "XPy_SetDPrintfFile",
                        "XPy_SetDPrintfNativeFile", "XPy_SetDPrintfMask"}
    imported = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
    assert imported <= SYSTEM_DLLS, imported - SYSTEM_DLLS
