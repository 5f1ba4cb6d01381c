"""The clients of the soak and load runs. Each role runs in a process of
its own (so a busy game driver never delays the API timings) and returns a
JSON-able record: counters, the first few transport errors, latencies."""
import asyncio
import json
import os
import random
import re
import string
import time

from panel_setup import scaled
from traffic_wire import (Http, TransportError, WebSocket, close_writer, handshake, login_start, open_from, frame,
                          read_frame)

# Bounds on a hang, stretched by the test suite's factor.
GAME_TIMEOUT = scaled(15.0)
# A woken instance may take this long to accept the players it holds.
WAKE_TIMEOUT = scaled(60.0)
MAX_KEPT_ERRORS = 20


class Tally:
    def __init__(self):
        self.counts = {}
        self.errors = []
        self.transport_errors = 0
        self.server_errors = 0
        self.samples = []  # (monotonic time, seconds) of timed requests
        self.kinds = {}  # transport errors by their text without names and numbers

    def count(self, name, by=1):
        self.counts[name] = self.counts.get(name, 0) + by

    def transport(self, what):
        self.transport_errors += 1
        kind = re.sub(r"[0-9]+", "N", str(what))[:90]
        self.kinds[kind] = self.kinds.get(kind, 0) + 1
        if len(self.errors) < MAX_KEPT_ERRORS:
            self.errors.append(str(what))

    def status(self, what, status):
        self.count(f"{what} {status}")
        if status >= 500:
            self.server_errors += 1
            if len(self.errors) < MAX_KEPT_ERRORS:
                self.errors.append(f"{what}: {status}")

    def record(self):
        return {"counts": self.counts, "errors": self.errors, "transport_errors": self.transport_errors,
                "server_errors": self.server_errors, "samples": self.samples, "kinds": self.kinds}


def address(block, index):
    """The index-th address of 127.<block>.0.0/16, never .0 or .255 in the last place."""
    return f"127.{block}.{index // 250}.{index % 250 + 1}"


# Drawn once: each relay sends a slice of it starting at its own offset, so
# the driver spends its time on sockets rather than on making bytes.
PATTERN_ROOM = 1 << 16
PATTERN = os.urandom(4 * 1024 * 1024 + PATTERN_ROOM)


def pattern(size, seed):
    offset = random.Random(str(seed)).randrange(PATTERN_ROOM)
    return PATTERN[offset:offset + size]


async def sleep_until(deadline):
    delay = deadline - time.monotonic()
    if delay > 0:
        await asyncio.sleep(delay)


# -- game traffic ----------------------------------------------------------------------------------

class Game:
    def __init__(self, spec, tally):
        self.spec = spec
        self.tally = tally
        self.port = spec["public_port"]
        self.names = 0
        self.join_index = 0
        # The admin listener takes 1000 connections in all; the API clients hold some.
        self.join_slots = asyncio.Semaphore(spec.get("join_concurrency", 64))

    def player_name(self, prefix):
        self.names += 1
        return f"{prefix}{os.getpid() % 1000}x{self.names}"[:16]

    async def ticket(self, name, host):
        """A join ticket for `name` through the join intent, from the rotating pool of 127.4/16."""
        self.join_index = (self.join_index + 1) % self.spec.get("join_sources", 200)
        http = Http(self.spec["web_port"], address(4, self.join_index))
        async with self.join_slots:
            try:
                status, body = await http.request("POST", "/api/join-intent", {"username": name, "hostname": host})
            finally:
                http.close()
        self.tally.status("join-intent", status)
        if status != 200:
            raise TransportError(f"join-intent {name}: {status} {body[:200]!r}")

    async def login(self, source, host, name, timeout=GAME_TIMEOUT):
        """A relayed connection past Login Success: (reader, writer)."""
        reader, writer = await open_from(source, self.port)
        try:
            writer.write(handshake(host, 2) + login_start(name))
            await writer.drain()
            packet_id, body = await asyncio.wait_for(read_frame(reader), timeout)
            if packet_id != 0x02:
                raise TransportError(f"login {name} to {host}: packet {packet_id:#x} {body[:200]!r}")
        except BaseException:
            close_writer(writer)
            raise
        return reader, writer

    async def echo_check(self, reader, writer, size, seed):
        """Sends `size` bytes and expects exactly them back (the fake echoes)."""
        sent = pattern(size, seed)

        async def send():
            for start in range(0, size, 65536):
                writer.write(sent[start:start + 65536])
                await writer.drain()

        sender = asyncio.ensure_future(send())
        try:
            got = await asyncio.wait_for(reader.readexactly(size), GAME_TIMEOUT + size / (8 << 20))
        finally:
            await asyncio.wait_for(sender, GAME_TIMEOUT)
        if got != sent:
            first = next(i for i in range(size) if got[i] != sent[i])
            self.tally.count("relay bytes differ")
            raise TransportError(f"relay echo differs from byte {first} of {size}")
        self.tally.count("relay bytes checked", 2 * size)

    async def relay(self, source, host, size, seed):
        name = self.player_name("r")
        await self.ticket(name, host)
        reader, writer = await self.login(source, host, name)
        try:
            await self.echo_check(reader, writer, size, seed)
        finally:
            close_writer(writer)
        self.tally.count("relays")

    async def status(self, source, host, then):
        """A status request to `host`, its answer checked, then `then(reader, writer)`."""
        reader, writer = await open_from(source, self.port)
        try:
            writer.write(handshake(host, 1) + frame(0x00))
            await writer.drain()
            packet_id, body = await asyncio.wait_for(read_frame(reader), GAME_TIMEOUT)
            if packet_id != 0x00 or b"version" not in body:
                raise TransportError(f"status from {host}: {packet_id:#x} {body[:100]!r}")
            await then(reader, writer)
        finally:
            close_writer(writer)

    async def ping(self, source, host):
        """Status and ping through the relay to the running fake."""
        async def pong(reader, writer):
            token = os.urandom(8)
            writer.write(frame(0x01, token))
            await writer.drain()
            packet_id, body = await asyncio.wait_for(read_frame(reader), GAME_TIMEOUT)
            if packet_id != 0x01 or body != token:
                raise TransportError(f"pong from {host}: {packet_id:#x} {body!r}")
        await self.status(source, host, pong)
        self.tally.count("pings")

    async def sleeping_status(self, source, host):
        """The status the panel answers itself for a sleeping instance; then it closes."""
        async def closed(reader, _):
            await asyncio.wait_for(reader.read(), GAME_TIMEOUT)
        await self.status(source, host, closed)
        self.tally.count("sleeping statuses")

    async def until_closed(self, source, opening):
        """Sends `opening` (junk, or nothing at all) and waits for the panel to drop the connection."""
        reader, writer = await open_from(source, self.port)
        try:
            if opening:
                writer.write(opening)
                await writer.drain()
            await asyncio.wait_for(reader.read(), GAME_TIMEOUT)
        except ConnectionResetError:
            pass  # dropped with our bytes unread: a reset is a close here
        except asyncio.TimeoutError:
            raise TransportError(f"{'junk' if opening else 'silent'} connection still open after {GAME_TIMEOUT} s")
        finally:
            close_writer(writer)
        self.tally.count("junk dropped" if opening else "silent dropped")


def junk():
    # A length prefix no frame can have, or random bytes that may take the deadline to refuse.
    if random.random() < 0.5:
        return b"\xff\xff\xff\xff\xff" + os.urandom(59)
    return bytes([random.randrange(0x80, 0xFF)]) + os.urandom(63)


async def guarded(tally, what, step):
    try:
        await step
    except (TransportError, OSError, asyncio.IncompleteReadError, asyncio.TimeoutError) as error:
        tally.transport(f"{what}: {error!r}")
        await asyncio.sleep(0.5)


async def soak_game(spec):
    """Held connections on the game port, each a slot repeating its kind until the end."""
    tally = Tally()
    game = Game(spec, tally)
    end = spec["end"]
    per_address = spec["per_address"]
    kinds = ["ping", "sleeping", "ping", "sleeping", "relay", "junk", "junk", "silent", "silent", "silent"]

    async def slot(index):
        source = address(2, index // per_address)
        kind = kinds[index % len(kinds)]
        cycle = 0
        # Spread the first connections over a second.
        await asyncio.sleep(random.random())
        while time.monotonic() < end:
            cycle += 1
            if kind == "ping":
                await guarded(tally, kind, game.ping(source, spec["running_host"]))
                await asyncio.sleep(1.0)
            elif kind == "sleeping":
                await guarded(tally, kind, game.sleeping_status(source, spec["sleeping_host"]))
                await asyncio.sleep(1.0)
            elif kind == "relay":
                await guarded(tally, kind, game.relay(source, spec["running_host"], spec["relay_bytes"], (index, cycle)))
                await asyncio.sleep(1.0)
            elif kind == "junk":
                await guarded(tally, kind, game.until_closed(source, junk()))
                await asyncio.sleep(0.2)
            else:
                await guarded(tally, kind, game.until_closed(source, b""))

    await asyncio.gather(*(slot(i) for i in range(spec["connections"])))
    return tally.record()


async def load_game(spec):
    """Rounds of held relays and a login burst waking a sleeper; status pings throughout.

    Signals through files in spec["signals"]: writes held-<round> once every
    connection of the round is up (or failed), closes them on release-<round>,
    then writes closed-<round>."""
    tally = Tally()
    game = Game(spec, tally)
    signals = spec["signals"]
    stop = asyncio.Event()
    per_address = spec["per_address"]

    async def pinger(index):
        source = address(3, index)
        while not stop.is_set():
            await guarded(tally, "ping", game.ping(source, spec["running_host"]))
            await asyncio.sleep(0.2)

    async def wait_file(name):
        while not os.path.exists(os.path.join(signals, name)):
            await asyncio.sleep(0.1)

    def signal(name, content=""):
        with open(os.path.join(signals, name + ".tmp"), "w") as f:
            f.write(content)
        os.rename(os.path.join(signals, name + ".tmp"), os.path.join(signals, name))

    async def holder(source, host, name, opened, wake):
        stage = "ticket"
        try:
            await game.ticket(name, host)
            stage = "login"
            reader, writer = await game.login(source, host, name, WAKE_TIMEOUT if wake else GAME_TIMEOUT)
            stage = "echo"
            await game.echo_check(reader, writer, spec["relay_bytes"], name)
            opened.append((reader, writer, name))
        except (TransportError, OSError, asyncio.IncompleteReadError, asyncio.TimeoutError) as error:
            tally.transport(f"{'burst' if wake else 'held'} {stage} {name}: {error!r}")

    pingers = [asyncio.ensure_future(pinger(i)) for i in range(spec["pingers"])]
    for number, sleeper in enumerate(spec["sleepers"], start=1):
        await wait_file(f"open-{number}")
        opened = []
        started = time.monotonic()
        tasks = []
        # The burst: every player's join intent, then every login, at once.
        for i in range(spec["burst"]):
            source = address(5 + number, i // per_address)
            tasks.append(holder(source, sleeper, game.player_name(f"b{number}"), opened, True))
        for i in range(spec["held"]):
            source = address(7 + number, i // per_address)
            tasks.append(holder(source, spec["running_host"], game.player_name(f"h{number}"), opened, False))
        await asyncio.gather(*tasks)
        open_seconds = time.monotonic() - started
        tally.count(f"round {number} held", len(opened))
        signal(f"held-{number}", json.dumps({"held": len(opened), "seconds": open_seconds}))
        # Once more while all are held: every relay still carries its bytes.
        await asyncio.gather(*(guarded(tally, "recheck", game.echo_check(r, w, 4096, name + "again"))
                               for r, w, name in opened))
        await wait_file(f"release-{number}")
        for _, writer, _ in opened:
            close_writer(writer)
        signal(f"closed-{number}")
    stop.set()
    await asyncio.gather(*pingers)
    return tally.record()


# -- API clients -----------------------------------------------------------------------------------

async def api_clients(spec):
    """Clients reusing tokens: instances, who am I, a file listing; each holding a console WebSocket."""
    tally = Tally()
    end = spec["end"]
    tokens = spec["tokens"]
    instance = spec["instance"]
    paths = ["/api/instances", "/api/auth/me", f"/api/instances/{instance}/files?path="]

    async def console(source, token):
        while time.monotonic() < end:
            try:
                socket = await WebSocket.open(spec["web_port"], f"/api/instances/{instance}/console", source)
            except (TransportError, OSError, asyncio.IncompleteReadError) as error:
                tally.transport(f"console open: {error!r}")
                await asyncio.sleep(1.0)
                continue
            try:
                await socket.send_text("AUTH " + token)
                until = min(end, time.monotonic() + spec.get("console_seconds", 60))
                while time.monotonic() < until:
                    try:
                        opcode, payload = await asyncio.wait_for(socket.receive(),
                                                                 max(0.1, until - time.monotonic()))
                    except asyncio.TimeoutError:
                        break
                    if opcode == 0x8:
                        tally.transport("console closed by the panel")
                        break
                    if opcode == 0x9:
                        # As a browser does: the panel's keep-alive pings are answered.
                        await socket.send(0xA, payload)
                        tally.count("console pings answered")
                        continue
                    tally.count("console frames")
            except (OSError, asyncio.IncompleteReadError) as error:
                tally.transport(f"console: {error!r}")
            finally:
                await socket.close()
            tally.count("console sessions")

    async def client(index):
        source = address(1, index // spec.get("per_address", 50))
        token = tokens[index % len(tokens)]
        http = Http(spec["web_port"], source)
        await asyncio.sleep(random.random() * spec["pause"])
        step = index
        while time.monotonic() < end:
            path = paths[step % len(paths)] if spec["files"] else paths[step % 2]
            step += 1
            began = time.monotonic()
            try:
                status, _ = await http.request("GET", path, token=token)
            except TransportError as error:
                tally.transport(error)
                await asyncio.sleep(spec["pause"])
                continue
            tally.samples.append((began, time.monotonic() - began))
            tally.status("api", status)
            if status != 200 and status < 500 and len(tally.errors) < MAX_KEPT_ERRORS:
                tally.errors.append(f"api {path}: {status}")
            await asyncio.sleep(spec["pause"])
        http.close()

    jobs = [client(i) for i in range(spec["clients"])]
    if spec.get("consoles"):
        jobs += [console(address(1, 200 + i // 50), tokens[i % len(tokens)]) for i in range(spec["clients"])]
    await asyncio.gather(*jobs)
    return tally.record()


# -- sign-ins --------------------------------------------------------------------------------------

async def failed_logins(spec):
    """Random names at a fixed rate; each moment from a pair of addresses that moves on every 10 s."""
    tally = Tally()
    end = spec["end"]
    interval = 1.0 / spec["rate"]
    pending = set()

    async def attempt(source):
        name = "".join(random.choices(string.ascii_lowercase, k=10))
        http = Http(spec["web_port"], source)
        try:
            status, _ = await http.request("POST", "/api/auth/login", {"username": name, "password": "wrong-" + name})
            tally.status("failed login", status)
            if status not in (401, 429) and status < 500 and len(tally.errors) < MAX_KEPT_ERRORS:
                tally.errors.append(f"failed login answered {status}")
        except TransportError as error:
            tally.transport(error)
        finally:
            http.close()

    began = time.monotonic()
    sent = 0
    while time.monotonic() < end:
        window = int((time.monotonic() - began) // 10)
        source = address(5, (window * spec["sources"] + sent % spec["sources"]) % 60000)
        task = asyncio.ensure_future(attempt(source))
        pending.add(task)
        task.add_done_callback(pending.discard)
        sent += 1
        await sleep_until(began + sent * interval)
    if pending:
        await asyncio.gather(*pending)
    tally.count("sent", sent)
    return tally.record()


async def admin_sign_ins(spec):
    """The administrator signing in on a new connection every `every` seconds, timed."""
    tally = Tally()
    end = spec["end"]
    # Half a period after the failed sign-ins move to their next address: at
    # that moment the old address's checks still run beside the new one's.
    await asyncio.sleep(spec["every"] / 2)
    while time.monotonic() < end:
        began = time.monotonic()
        http = Http(spec["web_port"])
        try:
            status, _ = await http.request("POST", "/api/auth/login",
                                           {"username": "admin", "password": spec["password"]})
            tally.samples.append((began, time.monotonic() - began))
            tally.status("admin sign-in", status)
            if status != 200 and len(tally.errors) < MAX_KEPT_ERRORS:
                tally.errors.append(f"admin sign-in answered {status}")
        except TransportError as error:
            tally.transport(error)
        finally:
            http.close()
        await sleep_until(min(end, began + spec["every"]))
    return tally.record()


ROLES = {"soak_game": soak_game, "load_game": load_game, "api": api_clients, "failed_logins": failed_logins,
         "admin": admin_sign_ins}
