"""xquickmonitor's Windows x64 build as a file: it exports the module entry under the
x64 name, its companion, and the host's four entries, and imports only Windows and its
C runtime.  No Windows interpreter runs here, so the module is compiled and checked,
never imported."""
import pytest

from winehost import WIN_BUILD, windows_build_missing

if windows_build_missing():
    pytest.skip(windows_build_missing(), allow_module_level=True)
pefile = pytest.importorskip("pefile")

EXPORTS = {"PyInit_xquickmonitor_x64", "initxquickmonitor_x64", "XPy_DbgSetFailOnImport",
           "XPy_SetDPrintfFile", "XPy_SetDPrintfNativeFile", "XPy_SetDPrintfMask"}
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll"}


def test_exports_and_imports_of_the_x64_module():
    pe = pefile.PE(str(WIN_BUILD / "python" / "tserver" / "xquickmonitor_x64.pyd"))
    assert pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
    assert pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]
    exported = {sym.name.decode() for sym in pe.DIRECTORY_ENTRY_EXPORT.symbols if sym.name}
    assert exported == EXPORTS
    imported = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
    assert imported <= SYSTEM_DLLS, imported - SYSTEM_DLLS
