import tarnwick_mesher


def test_module_imports():
    assert tarnwick_mesher.__doc__ == ""


def defined_dynamic_symbols(path):
    """The names of the global and weak symbols an ELF64 file defines for the
    dynamic linker (its .dynsym table), or None when it is no ELF64 file."""
    import struct

    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return None
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = set()
    for sh in sections:
        if sh[1] != 11:  # SHT_DYNSYM
            continue
        strtab = sections[sh[6]]
        for off in range(sh[4], sh[4] + sh[5], sh[9]):
            st_name, st_info, _, st_shndx = struct.unpack_from("<IBBH", data, off)
            if st_shndx == 0 or st_info >> 4 == 0:  # undefined or local
                continue
            end = data.index(b"\0", strtab[4] + st_name)
            names.add(data[strtab[4] + st_name:end].decode())
    return names


def test_module_file_exports_only_its_init_function():
    import pytest

    names = defined_dynamic_symbols(tarnwick_mesher.__file__)
    if names is None:
        pytest.skip("not an ELF64 module file")
    assert names == {"PyInit_tarnwick_mesher"}
