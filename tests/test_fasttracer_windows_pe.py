"""fasttracer's Windows builds as files: each exports exactly its module entries, the
host's four entries and CreateFDArray, for its machine, and imports nothing but Windows
and its C runtime.  No Windows interpreter runs here, so this is what is checked."""
import pytest

from winehost import ROOT, windows_build_missing

if windows_build_missing():
    pytest.skip(windows_build_missing(), allow_module_level=True)
pefile = pytest.importorskip("pefile")

HOST = {"XPy_DbgSetFailOnImport", "XPy_SetDPrintfFile", "XPy_SetDPrintfNativeFile",
        "XPy_SetDPrintfMask", "CreateFDArray"}
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll"}


@pytest.mark.parametrize("target, module, machine", [
    ("x86_64", "fasttracer_x64", "IMAGE_FILE_MACHINE_AMD64"),
    ("i686", "fasttracer", "IMAGE_FILE_MACHINE_I386"),
])
def test_the_module_of_each_target(target, module, machine):
    pe = pefile.PE(str(ROOT / "build" / ("win-" + target) / "python" / (module + ".pyd")))
    assert pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE[machine]
    assert pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]
    exported = {sym.name.decode() for sym in pe.DIRECTORY_ENTRY_EXPORT.symbols if sym.name}
    assert exported == HOST | {"PyInit_" + module, "init" + module}
    imported = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
    assert imported <= SYSTEM_DLLS, imported - SYSTEM_DLLS
