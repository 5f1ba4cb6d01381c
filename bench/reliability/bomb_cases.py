"""The hostile archives every archive, image and NBT reader of the panel must
refuse, in one table used by bombs.sh (release build, with the memory goal)
and by the reliability_bombs ctest (sanitizer build).

A case names the operation that hands the bytes to the panel (see
bomb_runner.py), a generator of the bytes, the status the panel must answer
and words of the sentence it must give. Names planted to escape carry
ESCAPE_MARK, so any file of that name outside staging is an escape."""

import hashlib
import json
import random
import tarfile
from dataclasses import dataclass
from typing import Callable, Optional

from archive_bytes import (GiB, MiB, TarMember, ZipEntry, deflated_entry, gzip_zeros, honest_chunk,
                           lz4_frame, lz4_of_tar_with_zeros, nbt_level, nbt_long_array_lie, nbt_name,
                           nbt_nested_lists, png, region_file, simple_zip, stored_entry, symlink_entry,
                           tar_archive, zeros_entry, zip_archive, zlib_zeros)

ESCAPE_MARK = "bomb-escaped"

# The restore's byte ceiling while the table runs: its default (10 GiB) would
# have the zero bomb below write 10 GiB before it is stopped.
RESTORE_CEILING = 256 * MiB


@dataclass
class Case:
    name: str
    route: str                 # import | pack | mod | mrpack | restore | icon | level | tile
    make: Callable[[], bytes]
    status: int
    says: Optional[str]        # words of the reply's sentence; None: any text
    note: str = ""
    at_once: int = 1           # the same request sent this many times at once


# --- shared parts of archives ------------------------------------------------------------

def server_folder(extra):
    """A small server folder the import accepts, plus `extra` entries."""
    base = [deflated_entry("server.properties", b"level-name=world\nserver-port=25565\n"),
            deflated_entry("eula.txt", b"eula=true\n")]
    return zip_archive(base + extra)


def fabric_json(mod_id):
    return json.dumps({"schemaVersion": 1, "id": mod_id, "version": "1.0.0", "name": mod_id}).encode()


def good_jar(mod_id="bombmod"):
    return simple_zip({"fabric.mod.json": fabric_json(mod_id), "bomb/Main.class": b"\xca\xfe\xba\xbe" + bytes(64)})


def pack_zip(extra):
    meta = deflated_entry("pack.mcmeta", b'{"pack":{"pack_format":15,"description":"bomb"}}')
    return zip_archive([meta] + extra)


def mrpack(index_entry_or_bytes):
    if isinstance(index_entry_or_bytes, ZipEntry):
        return zip_archive([index_entry_or_bytes])
    return zip_archive([deflated_entry("modrinth.index.json", index_entry_or_bytes)])


def mrpack_index(paths):
    files = [{"path": p, "hashes": {"sha1": hashlib.sha1(MRPACK_MOD).hexdigest(),
                                    "sha512": hashlib.sha512(MRPACK_MOD).hexdigest()},
              "env": {"server": "required"}, "downloads": [f"https://cdn.modrinth.com/{MRPACK_MOD_PATH}"],
              "fileSize": len(MRPACK_MOD)}
             for p in paths]
    return json.dumps({"formatVersion": 1, "game": "minecraft", "versionId": "1", "name": "bomb",
                       "files": files, "dependencies": {"minecraft": "1.20.1"}}).encode()


# The mod a modpack's index lists, served by the fake upstream with the
# index's hashes, so only the listed path can stop it.
MRPACK_MOD = good_jar("listed")
MRPACK_MOD_PATH = f"data/bombjar/versions/v1/{ESCAPE_MARK}.jar"


def backup(members, end=True):
    return lz4_frame(tar_archive(members, end=end))


def deep_json(depth):
    return b'{"files":' + b"[" * depth + b"]" * depth + b"}"


def level_dat_entry(content):
    return stored_entry("world/level.dat", content)


# --- the table ------------------------------------------------------------------

TEN_GIB = 10 * GiB
REG = tarfile.REGTYPE

CASES = [
    # Server import: the whole upload is unpacked into staging, then analysed.
    Case("import slip ../", "import", lambda: server_folder([deflated_entry(f"../{ESCAPE_MARK}", b"x")]),
         400, "Zip slip directory traversal blocked: ../" + ESCAPE_MARK),
    Case("import slip deep ../", "import",
         lambda: server_folder([deflated_entry(f"world/../../../{ESCAPE_MARK}", b"x")]),
         400, "Zip slip directory traversal blocked"),
    Case("import slip absolute", "import", lambda: server_folder([deflated_entry(f"/tmp/{ESCAPE_MARK}", b"x")]),
         400, "Zip slip directory traversal blocked: /tmp/" + ESCAPE_MARK),
    Case("import slip backslash", "import",
         lambda: server_folder([deflated_entry(f"..\\..\\{ESCAPE_MARK}", b"x")]),
         200, None, "a backslash is part of a name: the file stays in staging"),
    Case("import symlink entry", "import", lambda: server_folder([symlink_entry("world/link", "/etc/passwd")]),
         200, None, "written as a plain file holding the link's text; no link is made"),
    Case("import 10 GiB zeros (ratio)", "import", lambda: server_folder([zeros_entry("world/zeros.bin", TEN_GIB)]),
         400, "potential zip bomb"),
    Case("import 20000 entries of 64 KiB - 1 zeros", "import",
         lambda: server_folder([zeros_entry(f"world/z{i}.bin", 65535) for i in range(20000)]),
         400, "potential zip bomb", "each entry is under the per-entry floor; the archive's totals catch it"),
    Case("import size lie (1 KiB declared, 1 GiB inflates)", "import",
         lambda: server_folder([zeros_entry("world/zeros.bin", GiB).claiming(1024)]),
         400, "holds more than the 1024 bytes"),
    Case("import ZIP64 size 2^63", "import",
         lambda: server_folder([deflated_entry("world/big.bin", b"x" * 100).claiming(1 << 63, zip64=True)]),
         400, "breaches uncompressed ceiling"),
    Case("import entry count lie", "import",
         lambda: zip_archive([deflated_entry("server.properties", b"a=b\n")], count=0xFFFFFFFF), 400, "the archive claims 4294967295"),
    Case("import central directory past the end", "import",
         lambda: zip_archive([deflated_entry("server.properties", b"a=b\n")], cd_offset=1 << 40), 400, "the central directory lies out"),
    Case("import truncated", "import",
         lambda: server_folder([stored_entry("world/data.bin", noise(300000))])[:150000],
         400, "no end of central directory"),
    Case("import local header disagrees", "import",
         lambda: server_folder([deflated_entry("world/a.txt", b"hello " * 1000, local_csize=7)]), 200, None,
         "the central directory's sizes are the ones read"),
    Case("import NUL in a name", "import",
         lambda: server_folder([deflated_entry(f"world/a\0/../../../{ESCAPE_MARK}".encode(), b"x")]),
         400, "Zip slip directory traversal blocked"),
    Case("import file then folder of one name", "import",
         lambda: server_folder([deflated_entry("world/x", b"file"), deflated_entry("world/x/y", b"inside")]),
         400, "Archive I/O fault: world/x is not a folder"),
    Case("import 32000 folders deep", "import",
         lambda: server_folder([deflated_entry("d/" * 32000 + "f", b"deep")]), 400, "Archive I/O fault"),
    Case("import 65535-byte name", "import",
         lambda: server_folder([deflated_entry("a" * 65535, b"long")]), 400, "Archive I/O fault: Cannot create"),
    Case("import ops.json and whitelist.json nested 100k deep", "import",
         lambda: server_folder([stored_entry("ops.json", b"[" * 100000), stored_entry("whitelist.json", b"[" * 100000),
                                stored_entry("usercache.json", b"{\"a\":" * 50000)]), 200, None),
    Case("import nested jar bomb", "import",
         lambda: server_folder([stored_entry("mods/bomb.jar", zip_archive([zeros_entry("fabric.mod.json", GiB)]))]),
         200, None, "the jar is a file of the folder; its metadata read stays capped"),
    Case("import 40 jars of 6 nested 50 MiB zero jars", "import",
         lambda: server_folder([stored_entry(f"mods/bomb{j}.jar", zip_archive(
             [zeros_entry(f"META-INF/jars/n{i}.jar", 50 * MiB) for i in range(6)])) for j in range(40)]),
         200, None),
    Case("import level.dat gzip bomb", "import",
         lambda: server_folder([level_dat_entry(gzip_zeros(GiB))]), 200, None, "the analysis leaves the world's summary out"),
    Case("import level.dat gzip bomb, 8 at once", "import",
         lambda: server_folder([level_dat_entry(gzip_zeros(GiB))]), 200, None, at_once=8),
    Case("import level.dat nested lists", "import",
         lambda: server_folder([level_dat_entry(nbt_nested_lists(200000))]), 200, None),
    Case("import level.dat array length lie", "import",
         lambda: server_folder([level_dat_entry(nbt_long_array_lie(0x7FFFFFFF))]), 200, None),

    # Resource packs: checked as archives before they are kept.
    Case("pack slip ../", "pack", lambda: pack_zip([deflated_entry(f"../{ESCAPE_MARK}.png", b"x")]),
         400, "Security violation in pack entry '../bomb-escaped.png': Path traversal"),
    Case("pack slip absolute", "pack", lambda: pack_zip([deflated_entry(f"/tmp/{ESCAPE_MARK}.png", b"x")]),
         400, "Security violation in pack entry '/tmp/bomb-escaped.png': Path traversal"),
    Case("pack slip backslash", "pack", lambda: pack_zip([deflated_entry(f"..\\{ESCAPE_MARK}.png", b"x")]),
         400, "Security violation in pack entry"),
    Case("pack symlink entry", "pack", lambda: pack_zip([symlink_entry("assets/link.png", "/etc/passwd")]),
         201, None, "the pack is kept as one file, never unpacked by the panel"),
    Case("pack 10 GiB zeros (ratio)", "pack", lambda: pack_zip([zeros_entry("assets/zeros.png", TEN_GIB)]),
         400, "potential zip bomb"),
    Case("pack.mcmeta 1 GiB of zeros", "pack", lambda: zip_archive([zeros_entry("pack.mcmeta", GiB)]),
         400, "potential zip bomb"),
    Case("pack 60000 entries", "pack",
         lambda: pack_zip([stored_entry(f"assets/{i}.png", b"") for i in range(60000)]),
         400, "exceeds maximum allowance of 50000 entries"),
    Case("pack size lie", "pack", lambda: pack_zip([zeros_entry("assets/z.png", GiB).claiming(1024)]),
         201, None, "only recorded sizes are checked; the panel never inflates a pack (reported)"),
    Case("pack truncated", "pack", lambda: pack_zip([stored_entry("assets/a.bin", noise(200000))])[:100000],
         400, "no end of central directory"),

    # Mod jars: their metadata (and that of jars nested in them) is read.
    # A jar is kept as it came; a metadata read that fails leaves its fields empty.
    Case("mod fabric.mod.json 1 GiB zeros", "mod", lambda: zip_archive([zeros_entry("fabric.mod.json", GiB)]),
         201, None),
    Case("mod nested jar bomb", "mod", lambda: zip_archive([
        deflated_entry("fabric.mod.json", fabric_json("outer")),
        stored_entry("META-INF/jars/inner.jar", zip_archive([zeros_entry("fabric.mod.json", GiB)]))]),
         201, None),
    Case("mod nested jars 3 deep", "mod", lambda: nested_jars(3), 201, None),
    Case("mod 200 nested jars of 50 MiB zeros", "mod",
         lambda: zip_archive([zeros_entry(f"META-INF/jars/n{i}.jar", 50 * MiB) for i in range(200)]), 201, None),
    Case("mod truncated jar", "mod", lambda: good_jar()[:60], 201, None),
    Case("mod ZIP64 size lie", "mod", lambda: zip_archive([
        deflated_entry("fabric.mod.json", fabric_json("lie")).claiming(1 << 62, zip64=True)]), 201, None),

    # Modrinth modpacks, downloaded from the fake upstream.
    Case("mrpack index path ../", "mrpack", lambda: mrpack(mrpack_index([f"mods/../../{ESCAPE_MARK}.jar"])),
         201, "Installed modpack (1 mods)", "kept in mods/ under its last name"),
    Case("mrpack index 1 GiB zeros", "mrpack",
         lambda: mrpack(zeros_entry("modrinth.index.json", GiB)), 400, "Invalid modrinth.index.json"),
    Case("mrpack index nested 100k deep", "mrpack", lambda: mrpack(deep_json(100000)), 400,
         "Invalid modrinth.index.json: recursion limit exceeded"),
    Case("mrpack truncated", "mrpack", lambda: mrpack(mrpack_index(["mods/a.jar"]))[:40], 400, "Invalid .mrpack: Corrupt or malformed archive format"),

    # Backup restore: the archive is unpacked over the instance's folder; a
    # failed extraction is rolled back and answered 500 (the backup is the
    # panel's own file, so its damage is the server's fault, not the request's).
    Case("restore slip ../", "restore", lambda: backup([TarMember(f"../{ESCAPE_MARK}", b"x")]),
         500, "Zip slip path traversal rejected: ../" + ESCAPE_MARK),
    Case("restore slip absolute", "restore", lambda: backup([TarMember(f"/tmp/{ESCAPE_MARK}", b"x")]),
         500, "Zip slip path traversal rejected"),
    # A link comes back as a link; nothing is written through it.
    Case("restore through a symlink", "restore",
         lambda: backup([TarMember("world", kind=tarfile.SYMTYPE, link="/"),
                         TarMember(f"world/tmp/{ESCAPE_MARK}", b"x")]),
         500, f"Refusing to extract world/tmp/{ESCAPE_MARK}: it would pass through the link world"),
    Case("restore hard link", "restore",
         lambda: backup([TarMember("hard", kind=tarfile.LNKTYPE, link=f"../../{ESCAPE_MARK}")]),
         500, "Refusing to extract symlink/hardlink entry: hard"),
    Case("restore 1 GiB zeros over the ceiling", "restore", lambda: lz4_of_tar_with_zeros("zeros.bin", GiB),
         500, "TAR-LZ4 payload exceeded byte ceiling"),
    Case("restore header size 2^40, no data", "restore",
         lambda: backup([TarMember("big.bin", b"x" * 512, size=1 << 40)]), 500, "TAR-LZ4 payload exceeded byte ceiling"),
    Case("restore 60000 entries", "restore",
         lambda: backup([TarMember(f"f{i}", b"") for i in range(60000)]), 500, "entry count exceeded ceiling"),
    Case("restore 40000 folders deep", "restore", lambda: backup([TarMember("d/" * 40000 + "f", b"deep")]),
         500, "Restore failed; instance state has been rolled back"),
    Case("restore frame cut", "restore", lambda: backup([TarMember("a.bin", noise(100000))])[:2000],
         500, "ends in the middle of its LZ4 frame"),
    Case("restore tar cut", "restore",
         lambda: lz4_frame(tar_archive([TarMember("a.bin", noise(100000))])[:5000]), 500,
         "does not hold a readable tar archive"),

    # Branding: the icon is decoded to make server-icon.png.
    Case("icon 65535x65535 pixels", "icon", lambda: png(65535, 65535, zlib_zeros(8 * MiB)), 400,
         "Image of 65535x65535 pixels exceeds the maximum of 4096x4096"),
    Case("icon 4096x4096 RGBA", "icon", lambda: png(4096, 4096, zlib_zeros(4096 * (1 + 4096 * 4))), 200, None),
    Case("icon 4096x4096 RGBA 16-bit", "icon",
         lambda: png(4096, 4096, zlib_zeros(4096 * (1 + 4096 * 8)), depth=16), 400,
         "Image is too large to process: 4096×4096 needs 128 MiB, the limit is 64 MiB"),
    Case("icon IDAT 1 GiB zeros at 64x64", "icon", lambda: png(64, 64, zlib_zeros(GiB)), 200, None,
         "an icon that does not decode is kept without a server-icon.png"),
    Case("icon truncated", "icon", lambda: png(64, 64, zlib_zeros(64 * 64 * 4 + 64))[:40], 200, None),

    # level.dat: a tile of a world without region files looks up its seed.
    Case("level.dat gzip 1 GiB zeros", "level", lambda: gzip_zeros(GiB), 204, None),
    Case("level.dat nested lists", "level", lambda: gzip_bytes(nbt_nested_lists(200000)), 204, None),
    Case("level.dat array length lie", "level", lambda: gzip_bytes(nbt_long_array_lie(0x7FFFFFFF)), 204, None),
    Case("level.dat truncated", "level", lambda: gzip_bytes(nbt_level())[:30], 204, None),

    # Region files: the map tile reads and inflates the chunks; one it cannot
    # read leaves the tile empty (204).
    Case("region chunk 512 MiB zlib zeros", "tile",
         lambda: region_file({0: honest_chunk(zlib_zeros(512 * MiB)[: 250 * 4096])}), 204, None),
    Case("region chunk 512 MiB zlib zeros, 4 at once", "tile",
         lambda: region_file({0: honest_chunk(zlib_zeros(512 * MiB)[: 250 * 4096])}), 204, None, at_once=4),
    Case("region chunk length lie", "tile",
         lambda: region_file({0: (0x7FFFFFFF, 2, zlib_zeros(4096)[:100], 1)}), 204, None),
    Case("region sector past the end", "tile",
         lambda: bytes(region_file({})[:0]) + _region_pointing_past_end(), 204, None),
    Case("region chunk NBT nested lists", "tile",
         lambda: region_file({0: honest_chunk(zlib_compress(nbt_nested_lists(200000)))}), 204, None),
    Case("region chunk gzip 1 GiB", "tile",
         lambda: region_file({0: honest_chunk(gzip_zeros(GiB)[: 250 * 4096], kind=1)}), 204, None),
]


def gzip_bytes(data):
    import gzip
    return gzip.compress(data)


def zlib_compress(data):
    import zlib
    return zlib.compress(data, 9)


def _region_pointing_past_end():
    import struct
    locations = bytearray(8192)
    struct.pack_into(">I", locations, 0, (100000 << 8) | 200)
    return bytes(locations)


def nested_jars(depth):
    inner = zip_archive([zeros_entry("fabric.mod.json", GiB)])
    for level in range(depth):
        inner = zip_archive([deflated_entry("fabric.mod.json", fabric_json(f"level{level}")),
                             stored_entry(f"META-INF/jars/level{level}.jar", inner)])
    return inner


def noise(n):
    return random.Random(n).randbytes(n)


