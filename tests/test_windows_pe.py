"""What the Windows programs' files declare: subsystem, manifest, icon group, imports."""
import struct

import pytest

from winehost import ROOT, WIN_BUILD, windows_build_missing

if windows_build_missing():
    pytest.skip(windows_build_missing(), allow_module_level=True)
pefile = pytest.importorskip("pefile")

PROGRAMS = WIN_BUILD / "launcher"
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "advapi32.dll", "shell32.dll", "msvcrt.dll"}
GUI, CONSOLE = 2, 3  # IMAGE_SUBSYSTEM_WINDOWS_GUI, _CUI


def load(name):
    return pefile.PE(str(PROGRAMS / name))


def resources(pe, kind):
    """{name or id: [the data of each language]} of the resources of type `kind`."""
    found = {}
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for entry in root.entries if root else []:
        if entry.id != kind:
            continue
        for named in entry.directory.entries:
            key = str(named.name) if named.name is not None else named.id
            found[key] = [pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
                          for lang in named.directory.entries]
    return found


@pytest.mark.parametrize("name, subsystem", [
    ("zirk-tyro.exe", GUI), ("console_zirk-tyro.exe", CONSOLE), ("stubpatch.exe", CONSOLE),
])
def test_subsystem_and_x64(name, subsystem):
    pe = load(name)
    assert pe.OPTIONAL_HEADER.Subsystem == subsystem
    assert pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]


@pytest.mark.parametrize("name", ["zirk-tyro.exe", "console_zirk-tyro.exe", "stubpatch.exe"])
def test_only_system_libraries_are_imported(name):
    pe = load(name)
    imported = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
    assert imported <= SYSTEM_DLLS, imported - SYSTEM_DLLS


@pytest.mark.parametrize("name", ["zirk-tyro.exe", "console_zirk-tyro.exe"])
def test_the_manifest_asks_for_the_invokers_rights(name):
    manifests = resources(load(name), pefile.RESOURCE_TYPE["RT_MANIFEST"])
    assert list(manifests) == [1]
    text = manifests[1][0].decode("utf-8")
    assert 'level="asInvoker"' in text and 'uiAccess="false"' in text


@pytest.mark.parametrize("name", ["zirk-tyro.exe", "console_zirk-tyro.exe"])
def test_the_icon_group_has_four_images(name):
    pe = load(name)
    groups = resources(pe, pefile.RESOURCE_TYPE["RT_GROUP_ICON"])
    assert list(groups) == ["ZIRKIDE"]
    data = groups["ZIRKIDE"][0]
    reserved, kind, count = struct.unpack_from("<HHH", data)
    assert (reserved, kind, count) == (0, 1, 4)
    entries = [struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i) for i in range(count)]
    assert sorted(e[0] or 256 for e in entries) == [16, 32, 48, 256]
    icons = resources(pe, pefile.RESOURCE_TYPE["RT_ICON"])
    for width, _h, _c, _r, _p, bits, size, icon_id in entries:
        assert bits == 32
        image = icons[icon_id][0]
        assert len(image) == size
        assert struct.unpack_from("<Iii", image) == (40, width or 256, 2 * (width or 256))


def test_the_stubpatch_has_no_icon():
    assert resources(load("stubpatch.exe"), pefile.RESOURCE_TYPE["RT_GROUP_ICON"]) == {}


# The extension modules for the Windows interpreter.  No Windows CPython runs here, so
# they are never imported: their files show what they export and import.
MODULES = WIN_BUILD / "python"
DEF_FILE = ROOT / "cmake" / "winpython" / "python314.def"
EXTENSIONS = [
    ("zirkbase/statprobe.cp314-win_amd64.pyd", "PyInit_statprobe", set()),
    ("zirkutils/winextras.cp314-win_amd64.pyd", "PyInit_winextras",
     {"shell32.dll", "user32.dll", "advapi32.dll", "iphlpapi.dll"}),
]


def def_names():
    """The names of the import library's list."""
    lines = DEF_FILE.read_text().splitlines()
    return {line.split()[0] for line in lines[lines.index("EXPORTS") + 1:] if line.strip()}


@pytest.mark.parametrize("path, init, system", EXTENSIONS)
def test_extension_exports_only_its_init_function(path, init, system):
    pe = pefile.PE(str(MODULES / path))
    assert pe.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]
    assert pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_DLL"]
    assert [s.name.decode() for s in pe.DIRECTORY_ENTRY_EXPORT.symbols] == [init]


@pytest.mark.parametrize("path, init, system", EXTENSIONS)
def test_extension_imports_the_interpreter_and_windows_only(path, init, system):
    pe = pefile.PE(str(MODULES / path))
    imports = {entry.dll.decode().lower(): {i.name.decode() for i in entry.imports}
               for entry in pe.DIRECTORY_ENTRY_IMPORT}
    assert set(imports) == {"python314.dll", "kernel32.dll", "msvcrt.dll"} | system
    # Every name comes from the list the import library was made of.
    listed = def_names()
    assert imports["python314.dll"] <= listed, imports["python314.dll"] - listed
    assert {"PyModuleDef_Init", "_Py_Dealloc", "_Py_NoneStruct"} <= imports["python314.dll"]

