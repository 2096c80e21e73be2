"""PNG fixtures and an independent PNG reader for the icon tests (standard library only).

  make DIR KIND:W:H...       for the n-th item (from 0) write DIR/n.png, a PNG of the given kind
                             with a fixed pattern, and DIR/n.rgba, the straight 8-bit RGBA
                             pixels a decoder must produce from it
  header DIR W:H...          for the n-th size write DIR/n.png, a PNG whose IHDR declares W x H
                             (RGBA8), with a tiny IDAT
  damage IN.png DIR MODE...  write DIR/MODE.png, IN.png damaged by MODE: truncate | noiend |
                             crc | zlib | short
  read IN.png...             check each file chunk by chunk, write its pixels as RGBA8 to
                             IN.png.rgba and print "file IN.png" and a summary, one
                             "key value..." line each: chunks, colorType, filters, height,
                             width, zlibHeader

KIND is rgb8, rgba8, rgb16, rgba16, grey1/2/4/8/16, greya8, greya16, pal1/2/4/8, pal8opaque,
grey8trns, grey16trns, rgb8trns, rgb16trns, transparent, sample; a trailing "i" (e.g. "pal4i")
writes it Adam7-interlaced.
"""
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def pack_samples(samples, depth):
    if depth == 8:
        return bytes(samples)
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    out, acc, bits = bytearray(), 0, 0
    for s in samples:
        acc, bits = (acc << depth) | s, bits + depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def predict(kind, a, b, c):
    if kind == 0:
        return 0
    if kind == 1:
        return a
    if kind == 2:
        return b
    if kind == 3:
        return (a + b) // 2
    return paeth(a, b, c)


def filter_row(kind, row, prev, bpp):
    prev = prev or bytes(len(row))
    out = bytearray(len(row))
    for i, x in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        c = prev[i - bpp] if i >= bpp else 0
        out[i] = (x - predict(kind, a, prev[i], c)) & 0xFF
    return bytes([kind]) + bytes(out)


def encode(width, height, ctype, depth, rows, interlace, extra=b""):
    """rows: per row a flat list of samples. Rows use filters 0..4 in turn."""
    channels = CHANNELS[ctype]
    bpp = max(1, channels * depth // 8)
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    raw = bytearray()
    n = 0
    for xs, ys, dx, dy in passes:
        if xs >= width or ys >= height:
            continue
        prev = None
        for y in range(ys, height, dy):
            sub = []
            for x in range(xs, width, dx):
                sub += rows[y][x * channels:(x + 1) * channels]
            packed = pack_samples(sub, depth)
            raw += filter_row(n % 5, packed, prev, bpp)
            prev = packed
            n += 1
    ihdr = struct.pack(">IIBBBBB", width, height, depth, ctype, 0, 0, 1 if interlace else 0)
    data = zlib.compress(bytes(raw))
    # Two IDAT chunks, to make sure the stream is joined across chunks.
    half = len(data) // 2
    return (SIGNATURE + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", data[:half]) +
            chunk(b"IDAT", data[half:]) + chunk(b"IEND", b""))


def base(x, y):
    """A pattern with no opaque white, so every drawn block shows."""
    return ((x * 37 + y * 11) % 250, (x * 5 + y * 29 + 100) % 250, (x * x + 3 * y) % 250)


def alpha(x, y):
    return (x * 13 + y * 7) % 256


def low(x, y, c):
    """A low byte of at least 0x80: rounding to 8 bits would differ from keeping the high byte."""
    return 0x80 | ((x * 91 + y * 53 + c * 17) & 0x7F)


def sample_icon(x, y, w, h):
    """A rounded square with a diagonal blue-violet gradient on a transparent background."""
    r, inset = w // 6, w // 16
    cx = min(max(x, inset + r), w - 1 - inset - r)
    cy = min(max(y, inset + r), h - 1 - inset - r)
    d2 = (x - cx) ** 2 + (y - cy) ** 2
    if d2 > r * r:
        return (0, 0, 0, 0)
    t = (x + y) / (w + h)
    return (int(40 + 120 * t), int(90 + 40 * t), int(200 - 40 * t), 255)


def make(kind, width, height):
    """Returns (png bytes, expected RGBA8 bytes)."""
    interlace = kind.endswith("i")
    if interlace:
        kind = kind[:-1]
    rows, want = [], bytearray()
    extra = b""

    def put(r, g, b, a=255):
        want.extend((r, g, b, a))

    if kind in ("rgb8", "rgba8", "transparent", "rgb8trns", "sample"):
        ctype = 6 if kind in ("rgba8", "transparent", "sample") else 2
        key = base(3, 2)
        for y in range(height):
            row = []
            for x in range(width):
                if kind == "sample":
                    px = sample_icon(x, y, width, height)
                else:
                    px = base(x, y)
                    if kind == "rgba8":
                        px += (alpha(x, y),)
                    elif kind == "transparent":
                        px += (0,)
                row += px
                a = px[3] if ctype == 6 else (0 if kind == "rgb8trns" and px == key else 255)
                put(px[0], px[1], px[2], a)
            rows.append(row)
        depth = 8
        if kind == "rgb8trns":
            extra = chunk(b"tRNS", struct.pack(">HHH", *key))
    elif kind in ("rgb16", "rgba16", "rgb16trns"):
        ctype, depth = (6 if kind == "rgba16" else 2), 16
        key = [(v << 8) | low(3, 2, c) for c, v in enumerate(base(3, 2))]
        for y in range(height):
            row = []
            for x in range(width):
                hi = list(base(x, y))
                if kind == "rgba16":
                    hi.append(alpha(x, y))
                samples = [(v << 8) | low(x, y, c) for c, v in enumerate(hi)]
                if kind == "rgb16trns" and tuple(hi) == base(3, 2) and (x, y) != (3, 2):
                    samples = [s ^ 1 for s in samples]  # same high bytes, not the key
                row += samples
                a = hi[3] if kind == "rgba16" else 255
                if kind == "rgb16trns" and samples == key:
                    a = 0
                put(hi[0], hi[1], hi[2], a)
            rows.append(row)
        if kind == "rgb16trns":
            extra = chunk(b"tRNS", struct.pack(">HHH", *key))
    elif kind.startswith("grey") and not kind.startswith("greya"):
        trns = kind.endswith("trns")
        depth = int(kind[4:-4] if trns else kind[4:])
        ctype, top = 0, (1 << depth) - 1
        keyv = (base(3, 2)[0] % (top + 1))
        if depth == 16:
            keyv = (base(3, 2)[0] << 8) | low(3, 2, 0)
        for y in range(height):
            row = []
            for x in range(width):
                v = (base(x, y)[0] + base(x, y)[2]) % (top + 1)
                if depth == 16:
                    v = (base(x, y)[0] << 8) | low(x, y, 0)
                    if trns and (x, y) != (3, 2) and v >> 8 == keyv >> 8:
                        v ^= 1
                if trns and (x, y) == (3, 2):
                    v = keyv
                row.append(v)
                g = v >> 8 if depth == 16 else v * 255 // top
                put(g, g, g, 0 if trns and v == keyv else 255)
            rows.append(row)
        if trns:
            extra = chunk(b"tRNS", struct.pack(">H", keyv))
    elif kind in ("greya8", "greya16"):
        ctype, depth = 4, int(kind[5:])
        for y in range(height):
            row = []
            for x in range(width):
                g, a = base(x, y)[1], alpha(x, y)
                if depth == 16:
                    row += [(g << 8) | low(x, y, 0), (a << 8) | low(x, y, 1)]
                else:
                    row += [g, a]
                put(g, g, g, a)
            rows.append(row)
    elif kind.startswith("pal"):
        opaque = kind.endswith("opaque")
        depth = int(kind[3:-6] if opaque else kind[3:])
        ctype, entries = 3, 1 << depth
        palette = [base(i * 3, i) for i in range(entries)]
        # tRNS shorter than the palette: the entries past its end are opaque.
        alphas = [(i * 97) % 256 for i in range(max(1, entries // 2 + 1))]
        alphas[0] = 0
        if len(alphas) > 1:
            alphas[1] = 128
        for y in range(height):
            row = []
            for x in range(width):
                i = (x * 3 + y * 5) % entries
                row.append(i)
                a = 255 if opaque or i >= len(alphas) else alphas[i]
                put(*palette[i], a)
            rows.append(row)
        extra = chunk(b"PLTE", bytes(v for p in palette for v in p))
        if not opaque:
            extra += chunk(b"tRNS", bytes(alphas))
    else:
        raise SystemExit("unknown kind " + kind)
    return encode(width, height, ctype, depth, rows, interlace, extra), bytes(want)


def read(data):
    """A strict reader for 8-bit RGB/RGBA, non-interlaced files. Returns (summary, RGBA8 bytes)."""
    assert data[:8] == SIGNATURE, "bad signature"
    pos, chunks, idat = 8, [], b""
    ihdr = None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF, "bad CRC in " + kind.decode()
        chunks.append(kind.decode("latin-1"))
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
        if kind == b"IEND":
            break
    assert pos == len(data), "bytes after IEND"
    width, height, depth, ctype, _, _, interlace = ihdr
    assert depth == 8 and ctype in (2, 6) and interlace == 0, "unexpected IHDR %r" % (ihdr,)
    bpp = CHANNELS[ctype]
    stride = width * bpp
    raw = zlib.decompress(idat)
    assert len(raw) == height * (stride + 1), "wrong image data length"
    prev = bytearray(stride)
    out = bytearray()
    filters = set()
    for y in range(height):
        f = raw[y * (stride + 1)]
        filters.add(f)
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if f != 0:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                c = prev[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + predict(f, a, prev[i], c)) & 0xFF
        for x in range(width):
            px = line[x * bpp:(x + 1) * bpp]
            out += px if bpp == 4 else px + b"\xff"
        prev = line
    summary = {"chunks": chunks, "width": width, "height": height, "colorType": ctype,
               "filters": sorted(filters), "zlibHeader": idat[:2].hex()}
    return summary, bytes(out)


def damage(mode, data):
    first_idat = data.index(b"IDAT") - 4
    (length,) = struct.unpack(">I", data[first_idat:first_idat + 4])
    body_at = first_idat + 8
    if mode == "truncate":
        return data[:body_at + length // 2]
    if mode == "noiend":
        return data[:-12]
    if mode == "crc":
        d = bytearray(data)
        d[body_at + length] ^= 0x55  # the first byte of the chunk's CRC
        return bytes(d)
    if mode == "zlib":
        # A deflate block of the reserved type 3, with a correct CRC.
        body = b"\x78\x01\x07" + b"\x00" * 16
        return data[:first_idat] + chunk(b"IDAT", body) + chunk(b"IEND", b"")
    if mode == "short":
        # A stored block claiming more data than there is, with a correct CRC.
        body = b"\x78\x01\x00\xff\x7f\x00\x80" + b"\x00" * 16
        return data[:first_idat] + chunk(b"IDAT", body) + chunk(b"IEND", b"")
    raise SystemExit("unknown damage " + mode)


def main(argv):
    cmd, args = argv[1], argv[2:]
    if cmd == "make":
        for n, item in enumerate(args[1:]):
            kind, width, height = item.split(":")
            png, want = make(kind, int(width), int(height))
            open("%s/%d.png" % (args[0], n), "wb").write(png)
            open("%s/%d.rgba" % (args[0], n), "wb").write(want)
    elif cmd == "header":
        for n, item in enumerate(args[1:]):
            width, height = (int(v) for v in item.split(":"))
            ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
            png = (SIGNATURE + chunk(b"IHDR", ihdr) +
                   chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b""))
            open("%s/%d.png" % (args[0], n), "wb").write(png)
    elif cmd == "damage":
        data = open(args[0], "rb").read()
        for mode in args[2:]:
            open("%s/%s.png" % (args[1], mode), "wb").write(damage(mode, data))
    elif cmd == "read":
        for path in args:
            summary, pixels = read(open(path, "rb").read())
            open(path + ".rgba", "wb").write(pixels)
            print("file", path)
            for key in sorted(summary):
                value = summary[key]
                print(key, *(value if isinstance(value, list) else [value]))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
