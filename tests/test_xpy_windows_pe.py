"""The tracer runtime's Windows builds as files: the probe module of each target exports
the module entry and the host's entries, for its machine, and imports nothing but
Windows and its C runtime.  The x86 build cannot run here (wine64 runs 64-bit programs
only), so this is what is checked of it."""
import pytest

from winehost import ROOT, windows_build_missing

if windows_build_missing():
    pytest.skip(windows_build_missing(), allow_module_level=True)
pefile = pytest.importorskip("pefile")

EXPORTS = {"PyInit__xpy_probe", "init_xpy_probe", "XPy_DbgSetFailOnImport",
           "XPy_SetDPrintfFile", "XPy_SetDPrintfNativeFile", "XPy_SetDPrintfMask"}
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll"}


@pytest.mark.parametrize("target, machine", [
    ("x86_64", "IMAGE_FILE_MACHINE_AMD64"),
    ("i686", "IMAGE_FILE_MACHINE_I386"),
])
def test_the_probe_module_of_each_target(target, machine):
    pe = pefile.PE(str(ROOT / "build" / ("win-" + target) / "xpy" / "_xpy_probe.pyd"))
    assert pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE[machine]
    assert pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]
    exported = {sym.name.decode() for sym in pe.DIRECTORY_ENTRY_EXPORT.symbols if sym.name}
    # The runtime's own functions stay hidden: each module binds its own table.
    assert exported == EXPORTS
    imported = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
    assert imported <= SYSTEM_DLLS, imported - SYSTEM_DLLS
