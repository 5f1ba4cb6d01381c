"""The bytes the traffic driver speaks, all on loopback: the game's
handshake, status and login frames, HTTP/1.1 with keep-alive, and a
WebSocket client. Standard library only."""
import asyncio
import base64
import json
import os
import socket
import struct

from panel_setup import scaled

# Bounds on a hang, stretched by the test suite's factor.
CONNECT_TIMEOUT = scaled(10.0)
REQUEST_TIMEOUT = scaled(30.0)


class TransportError(Exception):
    """A connection the panel refused, reset or left unanswered where an answer was due."""


# -- game frames ---------------------------------------------------------------------------------

def varint(value):
    value &= 0xFFFFFFFF
    out = bytearray()
    while True:
        if value < 0x80:
            out.append(value)
            return bytes(out)
        out.append((value & 0x7F) | 0x80)
        value >>= 7


def game_string(text):
    raw = text.encode()
    return varint(len(raw)) + raw


def frame(packet_id, body=b""):
    packet = varint(packet_id) + body
    return varint(len(packet)) + packet


def handshake(address, next_state, protocol=765, port=25565):
    return frame(0x00, varint(protocol) + game_string(address) + struct.pack(">H", port) + varint(next_state))


def login_start(name):
    # Name, then the UUID 1.19.3 and later send.
    return frame(0x00, game_string(name) + os.urandom(16))


async def read_varint(reader):
    value = 0
    for shift in range(0, 35, 7):
        byte = (await reader.readexactly(1))[0]
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value
    raise TransportError("varint longer than five bytes")


async def read_frame(reader):
    """(packet id, body) of the next frame."""
    length = await read_varint(reader)
    packet = await reader.readexactly(length)
    packet_id, used = 0, 0
    for shift in range(0, 35, 7):
        byte = packet[used]
        used += 1
        packet_id |= (byte & 0x7F) << shift
        if byte < 0x80:
            break
    return packet_id, packet[used:]


async def open_from(source, port, host="127.0.0.1"):
    """A stream to host:port whose local end is bound to `source` (a 127.0.0.0/8 address)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.bind((source, 0))
        loop = asyncio.get_running_loop()
        await asyncio.wait_for(loop.sock_connect(sock, (host, port)), CONNECT_TIMEOUT)
    except (OSError, asyncio.TimeoutError) as error:
        sock.close()
        raise TransportError(f"connect {source} -> {port}: {error!r}") from None
    return await asyncio.open_connection(sock=sock, limit=1 << 22)


def close_writer(writer):
    try:
        writer.close()
    except OSError:
        pass


# -- HTTP/1.1 --------------------------------------------------------------------------------------

class Http:
    """One keep-alive connection from `source`; reopened when the panel closed an idle one."""

    def __init__(self, port, source="127.0.0.1"):
        self.port = port
        self.source = source
        self.reader = None
        self.writer = None

    async def request(self, method, path, body=None, token=None, timeout=REQUEST_TIMEOUT):
        """(status, body bytes); TransportError when no whole answer came."""
        reused = self.writer is not None
        try:
            return await asyncio.wait_for(self._exchange(method, path, body, token), timeout)
        except (OSError, asyncio.IncompleteReadError, TransportError) as error:
            self.close()
            if not reused:
                raise TransportError(f"{method} {path}: {error!r}") from None
        except asyncio.TimeoutError:
            self.close()
            raise TransportError(f"{method} {path}: no answer in {timeout} s") from None
        # A kept connection the panel had closed meanwhile: once more on a new one.
        try:
            return await asyncio.wait_for(self._exchange(method, path, body, token), timeout)
        except (OSError, asyncio.IncompleteReadError, TransportError, asyncio.TimeoutError) as error:
            self.close()
            raise TransportError(f"{method} {path}: {error!r}") from None

    async def _exchange(self, method, path, body, token):
        if self.writer is None:
            self.reader, self.writer = await open_from(self.source, self.port)
        payload = b"" if body is None else json.dumps(body).encode()
        head = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{self.port}", f"Content-Length: {len(payload)}"]
        if body is not None:
            head.append("Content-Type: application/json")
        if token:
            head.append(f"Authorization: Bearer {token}")
        self.writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + payload)
        await self.writer.drain()
        status, headers = await read_head(self.reader)
        if headers.get("transfer-encoding", "").lower() == "chunked":
            content = await read_chunked(self.reader)
        elif "content-length" in headers:
            content = await self.reader.readexactly(int(headers["content-length"]))
        else:
            content = await self.reader.read()
            self.close()
        if headers.get("connection", "").lower() == "close":
            self.close()
        return status, content

    def close(self):
        if self.writer is not None:
            close_writer(self.writer)
        self.reader = self.writer = None


async def read_head(reader):
    raw = await reader.readuntil(b"\r\n\r\n")
    lines = raw.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/"):
        raise TransportError(f"not an HTTP answer: {lines[0]!r}")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return int(parts[1]), headers


async def read_chunked(reader):
    content = bytearray()
    while True:
        size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
        if size == 0:
            await reader.readuntil(b"\r\n")
            return bytes(content)
        content += await reader.readexactly(size)
        await reader.readexactly(2)


# -- WebSocket -------------------------------------------------------------------------------------

class WebSocket:
    """A client WebSocket: text frames out (masked), any frames in."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    @classmethod
    async def open(cls, port, path, source="127.0.0.1"):
        reader, writer = await open_from(source, port)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        await writer.drain()
        status, _ = await read_head(reader)
        if status != 101:
            close_writer(writer)
            raise TransportError(f"WebSocket {path}: status {status}")
        return cls(reader, writer)

    async def send(self, opcode, payload):
        mask = os.urandom(4)
        size = len(payload)
        if size < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | size)
        elif size < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, size)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, size)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.writer.write(head + mask + masked)
        await self.writer.drain()

    async def send_text(self, text):
        await self.send(0x1, text.encode())

    async def receive(self):
        """(opcode, payload) of the next frame."""
        first, second = await self.reader.readexactly(2)
        size = second & 0x7F
        if size == 126:
            size = struct.unpack("!H", await self.reader.readexactly(2))[0]
        elif size == 127:
            size = struct.unpack("!Q", await self.reader.readexactly(8))[0]
        mask = await self.reader.readexactly(4) if second & 0x80 else None
        payload = await self.reader.readexactly(size)
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        return first & 0x0F, payload

    async def close(self):
        try:
            await self.send(0x8, struct.pack("!H", 1000))
        except OSError:
            pass
        close_writer(self.writer)
