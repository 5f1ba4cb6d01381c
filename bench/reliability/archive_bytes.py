"""Byte-level writers for hostile archives: ZIP (with ZIP64 and lying
headers), gzip/zlib streams of zeros built without compressing their whole
length, tar streams, LZ4 frames (the lz4 command), NBT, region files and PNG.

Everything here writes exactly what it is told, so a header can claim sizes,
counts and offsets its data does not have."""

import dataclasses
import functools
import io
import struct
import subprocess
import tarfile
import zlib
from dataclasses import dataclass, field
from typing import Optional

MiB = 1 << 20
GiB = 1 << 30


# --- CRC-32 of runs of zeros (zlib's crc32_combine, in GF(2)) --------------

def _gf2_times(mat, vec):
    total, i = 0, 0
    while vec:
        if vec & 1:
            total ^= mat[i]
        vec >>= 1
        i += 1
    return total


def _gf2_square(mat):
    return [_gf2_times(mat, mat[n]) for n in range(32)]


def crc32_combine(crc1, crc2, len2):
    """The CRC-32 of two runs from theirs: crc1 moved past len2 zero bytes."""
    op = [0xEDB88320] + [1 << n for n in range(31)]  # one zero bit
    for _ in range(3):
        op = _gf2_square(op)  # then one zero byte
    while len2 > 0:
        if len2 & 1:
            crc1 = _gf2_times(op, crc1)
        len2 >>= 1
        op = _gf2_square(op)
    return crc1 ^ crc2


@functools.lru_cache(maxsize=64)
def crc32_of_zeros(n):
    """CRC-32 of n zero bytes, by doubling instead of reading them."""
    crc, block, block_crc = 0, 1, zlib.crc32(b"\0")
    while n:
        if n & 1:
            crc = crc32_combine(crc, block_crc, block)
        block_crc = crc32_combine(block_crc, block_crc, block)
        block *= 2
        n >>= 1
    return crc


# --- Deflate streams of zeros ----------------------------------------------

_CHUNK = 16 * MiB
_zero_blocks = {}


@functools.lru_cache(maxsize=16)
def deflated_zeros(n):
    """A raw deflate stream inflating to n zero bytes. After a full flush the
    compressor starts afresh, so one 16 MiB chunk's bytes repeat verbatim."""
    if "repeat" not in _zero_blocks:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        c.compress(bytes(_CHUNK))
        c.flush(zlib.Z_FULL_FLUSH)
        repeat = c.compress(bytes(_CHUNK)) + c.flush(zlib.Z_FULL_FLUSH)
        _zero_blocks["repeat"] = repeat
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    first = c.compress(bytes(min(n, _CHUNK))) + c.flush(zlib.Z_FULL_FLUSH)
    rest = n - min(n, _CHUNK)
    whole, tail = divmod(rest, _CHUNK)
    return first + _zero_blocks["repeat"] * whole + _finish(tail)


def _finish(tail):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(bytes(tail)) + c.flush(zlib.Z_FINISH)


def gzip_zeros(n):
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff" + deflated_zeros(n)
            + struct.pack("<II", crc32_of_zeros(n), n & 0xFFFFFFFF))


def zlib_zeros(n):
    adler = ((n % 65521) << 16) | 1
    return b"\x78\xda" + deflated_zeros(n) + struct.pack(">I", adler)


def _deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


# --- ZIP -------------------------------------------------------------------

S_IFLNK = 0o120000
S_IFREG = 0o100000


@dataclass
class ZipEntry:
    name: object                      # str or bytes, written as given
    data: bytes = b""                 # the stored bytes (already compressed)
    method: int = 8
    crc: int = 0
    usize: int = 0                    # the central directory's sizes
    csize: Optional[int] = None       # None: len(data)
    local_usize: Optional[int] = None  # the local header's, when they differ
    local_csize: Optional[int] = None
    mode: int = S_IFREG | 0o644
    zip64: bool = False               # force ZIP64 extras
    flags: int = 0x800

    def claiming(self, usize, zip64=False):
        """The same data under headers that state another uncompressed size."""
        return dataclasses.replace(self, usize=usize, local_usize=usize, zip64=zip64 or self.zip64)


def deflated_entry(name, content, **kw):
    return ZipEntry(name, _deflate(content), 8, zlib.crc32(content), len(content), **kw)


def stored_entry(name, content, **kw):
    return ZipEntry(name, content, 0, zlib.crc32(content), len(content), **kw)


def zeros_entry(name, n, **kw):
    return ZipEntry(name, deflated_zeros(n), 8, crc32_of_zeros(n), n, **kw)


def symlink_entry(name, target):
    return stored_entry(name, target.encode(), mode=S_IFLNK | 0o777)


def _name_bytes(name):
    return name if isinstance(name, bytes) else name.encode("utf-8")


def zip_archive(entries, *, count=None, cd_offset=None, cut=None):
    """The archive's bytes; `count` and `cd_offset` replace the end record's
    values, `cut` keeps only that many leading bytes."""
    out = bytearray()
    central = bytearray()
    any64 = False
    for e in entries:
        name = _name_bytes(e.name)
        csize = len(e.data) if e.csize is None else e.csize
        lu = e.usize if e.local_usize is None else e.local_usize
        lc = csize if e.local_csize is None else e.local_csize
        offset = len(out)
        big = e.zip64 or max(lu, lc, e.usize, csize) >= 0xFFFFFFFF
        cbig = e.zip64 or max(e.usize, csize, offset) >= 0xFFFFFFFF
        any64 |= big or cbig
        lextra = struct.pack("<HHQQ", 1, 16, lu, lc) if big else b""
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45 if big else 20, e.flags, e.method, 0, 0x21,
                           e.crc, 0xFFFFFFFF if big else lc, 0xFFFFFFFF if big else lu, len(name), len(lextra))
        out += name + lextra + e.data
        cextra = struct.pack("<HHQQQ", 1, 24, e.usize, csize, offset) if cbig else b""
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 63, 45 if cbig else 20, e.flags,
                               e.method, 0, 0x21, e.crc, 0xFFFFFFFF if cbig else csize,
                               0xFFFFFFFF if cbig else e.usize, len(name), len(cextra), 0, 0, 0,
                               (e.mode << 16) & 0xFFFFFFFF, 0xFFFFFFFF if cbig else offset)
        central += name + cextra
    start = len(out) if cd_offset is None else cd_offset
    n = len(entries) if count is None else count
    out += central
    if any64 or n >= 0xFFFF or start >= 0xFFFFFFFF:
        eocd64 = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, (3 << 8) | 63, 45, 0, 0, n, n, len(central), start)
        out += struct.pack("<IIQI", 0x07064B50, 0, eocd64, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(central), start, 0)
    data = bytes(out)
    return data[:cut] if cut is not None else data


def simple_zip(files):
    """A plain deflated ZIP of {name: bytes}."""
    return zip_archive([deflated_entry(name, content) for name, content in files.items()])


# --- tar and LZ4 -----------------------------------------------------------

@dataclass
class TarMember:
    name: str
    data: bytes = b""
    kind: bytes = tarfile.REGTYPE
    link: str = ""
    size: Optional[int] = None        # the header's size, when it lies


def tar_archive(members, *, end=True):
    out = bytearray()
    for m in members:
        info = tarfile.TarInfo(m.name)
        info.type = m.kind
        info.linkname = m.link
        info.mode = 0o644
        info.size = len(m.data) if m.size is None else m.size
        out += info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")
        out += m.data + bytes((-len(m.data)) % 512)
    if end:
        out += bytes(1024)
    return bytes(out)


def lz4_frame(data):
    return subprocess.run(["lz4", "-q", "-c", "-9"], input=data, stdout=subprocess.PIPE, check=True).stdout


def lz4_of_tar_with_zeros(name, n):
    """A tar holding n zero bytes under `name`, streamed through lz4."""
    info = tarfile.TarInfo(name)
    info.size = n
    info.mode = 0o644
    header = info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")
    proc = subprocess.Popen(["lz4", "-q", "-c", "-1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    import threading
    result = []
    reader = threading.Thread(target=lambda: result.append(proc.stdout.read()))
    reader.start()
    proc.stdin.write(header)
    block = bytes(16 * MiB)
    left = n
    while left:
        step = min(left, len(block))
        proc.stdin.write(block[:step])
        left -= step
    proc.stdin.write(bytes((-n) % 512) + bytes(1024))
    proc.stdin.close()
    reader.join()
    proc.wait()
    return result[0]


# --- NBT, level.dat and region files -----------------------------------------

def nbt_name(tag, name):
    raw = name.encode()
    return struct.pack(">bH", tag, len(raw)) + raw


def nbt_level(extra=b""):
    data = (nbt_name(10, "Data") + nbt_name(8, "LevelName") + struct.pack(">H", 5) + b"world"
            + nbt_name(3, "DataVersion") + struct.pack(">i", 3465) + nbt_name(4, "RandomSeed")
            + struct.pack(">q", 42) + extra + b"\0")
    return nbt_name(10, "") + data + b"\0"


def nbt_nested_lists(depth):
    """A root compound holding `depth` lists of lists: a stack-depth bomb."""
    return (nbt_name(10, "") + nbt_name(9, "x") + struct.pack(">bi", 9, 1) * (depth - 1)
            + struct.pack(">bi", 0, 0) + b"\0")


def nbt_long_array_lie(count):
    """A compound whose long array claims `count` elements and holds none."""
    return nbt_name(10, "") + nbt_name(10, "Data") + nbt_name(12, "big") + struct.pack(">i", count) + b"\0\0"


def region_file(chunks):
    """chunks: {index: (declared length, compression type, payload, sectors)}."""
    locations = bytearray(4096)
    body = bytearray()
    for index, (length, kind, payload, sectors) in sorted(chunks.items()):
        sector = 2 + len(body) // 4096
        struct.pack_into(">I", locations, index * 4, (sector << 8) | sectors)
        blob = struct.pack(">Ib", length, kind) + payload
        blob += bytes((-len(blob)) % 4096)
        body += blob
    return bytes(locations) + bytes(4096) + bytes(body)


def honest_chunk(payload, kind=2):
    return (len(payload) + 1, kind, payload, max(1, (len(payload) + 5 + 4095) // 4096))


# --- PNG -------------------------------------------------------------------

def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width, height, idat, depth=8):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", idat) + png_chunk(b"IEND", b"")
