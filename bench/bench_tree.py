# Shared by the benchmark scripts that generate a server folder: seeded
# random contents, so every run of a script writes the same bytes.
# Import it (PYTHONPATH=bench); it defines the writer only.
import os
import random

REGION_FOLDERS = ["world/region", "world/region", "world/region", "world/DIM-1/region", "world/DIM1/region"]


class TreeWriter:
    """Writes files beneath `root` until about `size_mib` MiB are written;
    the counts of smaller files scale with that size."""

    def __init__(self, root, size_mib, seed=20261215):
        self.root = root
        self.total = int(size_mib) << 20
        self.rng = random.Random(seed)
        self.scale = self.total / (1 << 30)
        self.written = 0
        # Drawn first: every layout starts the generator at the same place.
        self.text_pool = "".join(
            f"[12:{i % 60:02}:{(i * 7) % 60:02}] [Server thread/INFO]: chunk {i * 31 % 4096},{i * 17 % 4096} "
            f"saved for player-{i % 97} value={self.rng.random():.6f}\n" for i in range(20000)).encode()

    def count(self, n):
        return max(1, int(n * self.scale))

    def put(self, rel, content):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        self.written += len(content)

    def sectors(self, size, header=0):
        """`header` zero bytes, then 4 KiB sectors of random (zlib-like)
        bytes padded with zeros, cut to `size`."""
        out = bytearray(header)
        while len(out) < size:
            used = self.rng.randint(2048, 4096)
            out += self.rng.randbytes(used)
            out += bytes(4096 - used)
        return bytes(out[:size])

    def text(self, size):
        """Log-like lines from the pool, cut to `size`."""
        out = bytearray()
        while len(out) < size:
            start = self.rng.randrange(len(self.text_pool) - 4096)
            out += self.text_pool[start:start + self.rng.randint(512, 4096)]
        return bytes(out[:size])

    def fill_with_regions(self, header=0, smallest=4096):
        """Region files across the dimensions until the total is written; the
        last is at least `smallest` bytes."""
        i = 0
        while self.written < self.total:
            size = min(self.rng.randint(256, 3072) << 12, max(self.total - self.written, smallest))
            self.put(f"{REGION_FOLDERS[i % len(REGION_FOLDERS)]}/r.{i % 24 - 12}.{i // 24 - 12}.mca",
                     self.sectors(size, header))
            i += 1
