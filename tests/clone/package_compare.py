"""Compares a clone the pipeline wrote with the reference written the extract-and-walk way.

    package_compare.py zip NEW REF SOURCE CARRY CHANGED...
    package_compare.py tar NEW REF

Prints "same" or one line per difference. Read only with Python's zipfile and tarfile and plain
byte parsing, never with the program's own readers.

ZIP: the two must hold the same entries in the same order with the same local headers, central
records (apart from offsets and compressed sizes), data descriptors (apart from the compressed
size) and contents, laid out back to back. An entry's compressed bytes must equal the reference's
when the entry is one of CHANGED or the source stores it uncompressed; an unchanged entry that
the source stores deflated must carry the source's own compressed bytes when CARRY is "carry",
and may carry either those or the reference's when it is "either".

TAR: byte for byte the same except the modification times, which come from two extractions made
moments apart (compared within two seconds) and the header checksums that cover them.
"""

import struct
import sys
import tarfile
import zipfile


def local_parts(data, info):
    """(local header bytes, compressed bytes, descriptor bytes, end offset) of one entry."""
    off = info.header_offset
    sig, = struct.unpack_from("<I", data, off)
    assert sig == 0x04034B50, f"{info.filename}: no local header at {off}"
    name_len, extra_len = struct.unpack_from("<HH", data, off + 26)
    start = off + 30 + name_len + extra_len
    header = data[off:start]
    end = start + info.compress_size
    zip64 = info.file_size >= 0xFFFFFFFF or info.compress_size >= 0xFFFFFFFF or extra_len > 0
    desc_len = 24 if zip64 else 16
    return header, data[start:end], data[end:end + desc_len], end + desc_len


def source_entries(path):
    """The last entry of each name in the source, as the extraction leaves it."""
    out = {}
    with zipfile.ZipFile(path) as z:
        raw = open(path, "rb").read()
        for info in z.infolist():
            if info.is_dir():
                continue
            name = clean(info.filename)
            if name:
                out[name] = (info, local_parts(raw, info)[1])
    return out


def clean(name):
    parts = []
    for p in name.split("/"):
        if p in ("", "."):
            continue
        if p == "..":
            if parts:
                parts.pop()
            continue
        parts.append(p)
    return "/".join(parts)


FIELDS = ("filename", "flag_bits", "create_version", "create_system", "extract_version",
          "external_attr", "internal_attr", "date_time", "compress_type", "extra", "comment",
          "CRC", "file_size", "volume", "reserved")


def compare_zip(new_path, ref_path, source_path, carry, changed):
    problems = []
    new_raw = open(new_path, "rb").read()
    ref_raw = open(ref_path, "rb").read()
    source = source_entries(source_path)
    with zipfile.ZipFile(new_path) as new, zipfile.ZipFile(ref_path) as ref:
        if new.testzip() is not None:
            problems.append("new: bad CRC in " + new.testzip())
        ni, ri = new.infolist(), ref.infolist()
        if [i.filename for i in ni] != [i.filename for i in ri]:
            problems.append(f"entries differ: {[i.filename for i in ni]} != "
                            f"{[i.filename for i in ri]}")
            return problems
        expected_offset = 0
        for a, b in zip(ni, ri):
            for f in FIELDS:
                if getattr(a, f) != getattr(b, f):
                    problems.append(f"{a.filename}: {f} {getattr(a, f)!r} != {getattr(b, f)!r}")
            if new.read(a) != ref.read(b):
                problems.append(f"{a.filename}: contents differ")
            if a.header_offset != expected_offset:
                problems.append(f"{a.filename}: gap before its header ({a.header_offset} != "
                                f"{expected_offset})")
            nh, nd, ndesc, nend = local_parts(new_raw, a)
            rh, rd, rdesc, _ = local_parts(ref_raw, b)
            expected_offset = nend
            if nh != rh:
                problems.append(f"{a.filename}: local headers differ")
            size_len = (len(rdesc) - 8) // 2  # sizes after the signature and CRC-32
            if ndesc[:8] != rdesc[:8] or ndesc[-size_len:] != rdesc[-size_len:]:
                problems.append(f"{a.filename}: data descriptors differ beyond the compressed size")
            src = source.get(a.filename)
            if a.filename in changed or src is None or src[0].compress_type == zipfile.ZIP_STORED:
                if nd != rd:
                    problems.append(f"{a.filename}: compressed bytes differ from the reference")
            elif carry == "carry":
                if nd != src[1]:
                    problems.append(f"{a.filename}: not the source's compressed bytes")
            elif nd != src[1] and nd != rd:
                problems.append(f"{a.filename}: compressed bytes neither the source's nor the "
                                "reference's")
        cd_new = new_raw.rfind(b"PK\x05\x06")
        if new_raw[expected_offset:expected_offset + 4] != b"PK\x01\x02" and ni:
            problems.append("central directory does not follow the last entry")
        if len(new_raw) - cd_new != 22:
            problems.append("end record is not the last 22 bytes")
    return problems


def compare_tar(new_path, ref_path):
    problems = []
    new_raw = open(new_path, "rb").read()
    ref_raw = open(ref_path, "rb").read()
    if len(new_raw) != len(ref_raw):
        problems.append(f"sizes differ: {len(new_raw)} != {len(ref_raw)}")
        return problems
    with tarfile.open(new_path) as new, tarfile.open(ref_path) as ref:
        nm, rm = new.getmembers(), ref.getmembers()
        if [m.name for m in nm] != [m.name for m in rm]:
            return [f"entries differ: {[m.name for m in nm]} != {[m.name for m in rm]}"]
        for a, b in zip(nm, rm):
            if abs(a.mtime - b.mtime) > 2:
                problems.append(f"{a.name}: mtime {a.mtime} far from {b.mtime}")
            for f in ("type", "mode", "uid", "gid", "uname", "gname", "size", "pax_headers"):
                va, vb = getattr(a, f), getattr(b, f)
                if f == "pax_headers":
                    va = {k: v for k, v in va.items() if k != "mtime"}
                    vb = {k: v for k, v in vb.items() if k != "mtime"}
                if va != vb:
                    problems.append(f"{a.name}: {f} {va!r} != {vb!r}")
            if a.isfile() and new.extractfile(a).read() != ref.extractfile(b).read():
                problems.append(f"{a.name}: contents differ")
    # Every byte outside the time and checksum fields of the header blocks is the same.
    for block in range(0, len(new_raw), 512):
        x, y = new_raw[block:block + 512], ref_raw[block:block + 512]
        if x == y:
            continue
        mask = lambda b: b[:136] + b[156:] if len(b) == 512 else b
        if mask(x) != mask(y):
            problems.append(f"block at {block} differs beyond time and checksum")
            break
    return problems


def main():
    kind = sys.argv[1]
    if kind == "zip":
        problems = compare_zip(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5],
                               set(sys.argv[6:]))
    else:
        problems = compare_tar(sys.argv[2], sys.argv[3])
    print("\n".join(problems) if problems else "same")


if __name__ == "__main__":
    main()
