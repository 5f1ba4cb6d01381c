#!/usr/bin/env python3
"""Drives a panel through sign-in, password changes, two-factor, token use,
settings, an instance with RCON on the fake game server and its console,
captures every reply, the panel's output, audit.log and the game's logs, and
checks that no known secret is in any of them (secrets_check.py).

  secrets_capture.py --exe dravik-server --java-home <fake java home> [--keep DIR]

Loopback only; every wait has a deadline. Exits 1 when a secret is found or
a step fails.
"""

import argparse
import base64
import hashlib
import hmac
import http.client
import json
import os
import secrets as random_source
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import secrets_check  # noqa: E402
from panel_setup import free_port, scaled, start_panel_on_free_ports  # noqa: E402

READY_LINE = b"Server manager ready."
# A bound on a hang, stretched by the test suite's factor.
DEADLINE = scaled(60.0)


def closed_port():
    return free_port()


def totp(secret_base32, step):
    key = base64.b32decode(secret_base32)
    mac = hmac.new(key, struct.pack(">Q", step), hashlib.sha1).digest()
    offset = mac[-1] & 0x0F
    code = (struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF) % 1_000_000
    return f"{code:06d}"


class Capture:
    """HTTP calls to the panel, each reply kept as a file named after its step."""

    def __init__(self, port, folder):
        self.port = port
        self.folder = folder
        self.count = 0
        os.makedirs(folder, exist_ok=True)

    def call(self, name, method, path, token=None, body=None, expect=None, raw=None):
        headers = {"Content-Type": "application/json", "Host": f"127.0.0.1:{self.port}"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        if raw is None and body is not None:
            raw = json.dumps(body)
        connection.request(method, path, body=raw, headers=headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        self.count += 1
        with open(os.path.join(self.folder, f"{self.count:03d}-{name}.http"), "wb") as out:
            out.write(f"{method} {path}\n{response.status} {response.reason}\n".encode())
            for key, value in response.getheaders():
                out.write(f"{key}: {value}\n".encode())
            out.write(b"\n" + data)
        if expect is not None and response.status != expect:
            raise RuntimeError(f"{method} {path}: {response.status} {data[:300]!r}, expected {expect}")
        try:
            return response.status, json.loads(data) if data else None
        except ValueError:
            return response.status, data.decode(errors="replace")

    def keep(self, name, text):
        self.count += 1
        with open(os.path.join(self.folder, f"{self.count:03d}-{name}"), "w", encoding="utf-8") as out:
            out.write(text)


class Console:
    """A minimal WebSocket client (RFC 6455) for the console route."""

    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=scaled(10))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n")
                          .encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise RuntimeError(f"console upgrade refused: {head!r}")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError(f"console upgrade refused: {head!r}")

    def send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        else:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def frames(self, seconds, until=None):
        """Text frames for `seconds` at most, or until one contains `until`."""
        texts = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.sock.settimeout(max(0.05, end - time.monotonic()))
            try:
                first, second = self._exact(2)
                length = second & 0x7F
                if length == 126:
                    length = struct.unpack(">H", self._exact(2))[0]
                elif length == 127:
                    length = struct.unpack(">Q", self._exact(8))[0]
                payload = self._exact(length)
            except (socket.timeout, EOFError, OSError):
                break
            if first & 0x0F == 0x8:
                break
            if first & 0x0F == 0x1:
                texts.append(payload.decode(errors="replace"))
                if until and until in texts[-1]:
                    break
        return texts

    def close(self):
        self.sock.close()


def wait_for(predicate, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.2)
    raise RuntimeError(f"timed out waiting for {what}")


def run(args, work):
    data = os.path.join(work, "data")
    replies = os.path.join(work, "captured", "replies")
    os.makedirs(data)
    secrets = {
        "curseforge_key": "cf-" + random_source.token_hex(20),
        "curseforge_key_2": "cf2-" + random_source.token_hex(20),
        "rcon_password": "rcon-" + random_source.token_urlsafe(18),
        "password_1": "Pw1-" + random_source.token_urlsafe(15),
        "password_2": "Pw2-" + random_source.token_urlsafe(15) + " /+?&%",
        "wrong_password": "Guess-" + random_source.token_urlsafe(12),
    }
    proxy = f"http://127.0.0.1:{closed_port()}"
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "NO_COLOR": "1", "DRAVIK_LOG": args.log_level,
           "TOVRIN_DATA_DIR": data, "TOVRIN_JAVA_HOME": args.java_home, "https_proxy": proxy, "HTTPS_PROXY": proxy,
           "NO_PROXY": "127.0.0.1,localhost",
           "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
           "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "")}
    log_path = os.path.join(work, "captured", "panel.log")
    os.makedirs(os.path.dirname(log_path), exist_ok=True)
    log = open(log_path, "ab")
    panels = []

    started_at = [0]

    def start_panel():
        """Starts the panel (its output appended to panel.log) and waits for its ready line."""
        seen = started_at[0] = os.path.getsize(log_path)
        panels.append(subprocess.Popen([args.exe], cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT))

        def ready():
            with open(log_path, "rb") as handle:
                handle.seek(seen)
                return READY_LINE in handle.read() or panels[-1].poll() is not None

        wait_for(ready, DEADLINE, "the panel's ready line")
        if panels[-1].poll() is not None:
            raise RuntimeError("the panel exited before it was ready")

    def stop_panel():
        panel = panels[-1]
        if panel.poll() is None:
            panel.send_signal(signal.SIGTERM)
            try:
                panel.wait(timeout=scaled(30))
            except subprocess.TimeoutExpired:
                panel.kill()
                panel.wait()
        if panel.returncode not in (0, -signal.SIGTERM):
            raise RuntimeError(f"the panel exited with {panel.returncode}")

    def said():
        """What the panel printed since its last start."""
        with open(log_path, "rb") as handle:
            handle.seek(started_at[0])
            return handle.read().decode("utf-8", "replace")

    def drop_panel():
        if panels and panels[-1].poll() is None:
            panels[-1].kill()
            panels[-1].wait()

    allow = {}
    try:
        web_port, _, _ = start_panel_on_free_ports(data, "secrets", lambda ports: start_panel(), said, drop_panel,
                                                   curseforge_key=secrets["curseforge_key"], java_args="")
        with open(os.path.join(data, "initial-admin-password")) as handle:
            secrets["password_0"] = handle.read().strip()
        with open(os.path.join(data, "jwt-secret.key")) as handle:
            jwt_text = handle.read().strip()
        secrets["jwt_secret"] = jwt_text
        jwt_bytes = base64.b64decode(jwt_text)
        secrets["jwt_secret_hex"] = jwt_bytes.hex()
        secrets["jwt_secret_url"] = base64.urlsafe_b64encode(jwt_bytes).decode().rstrip("=")
        with open(os.path.join(data, "server_signing.key")) as handle:
            secrets["signing_key"] = handle.read().strip()

        api = Capture(web_port, replies)
        token_count = 0

        def issued(name, token):
            """A token handed out in the last reply: it may appear there only."""
            nonlocal token_count
            token_count += 1
            secrets[f"token_{token_count}"] = token
            allow[f"token_{token_count}"] = [f"replies/{api.count:03d}-{name}.http"]
            return token

        # Sign-in, wrong guesses, token use.
        api.call("login-wrong", "POST", "/api/auth/login",
                 body={"username": "admin", "password": secrets["wrong_password"]}, expect=401)
        # Bodies the reader refuses, the password inside: no refusal may quote it.
        password = json.dumps(secrets["password_0"])
        for name, raw in (("truncated", '{"username":"admin","password":' + password),
                          ("trailing", '{"username":"admin","password":' + password + ' x}'),
                          ("wrong-type", '{"username":"admin","password":' + password + ',"totp_code":[' + password + ']}'),
                          ("duplicate", '{"username":"admin","password":' + password + ',"password":' + password + '}'),
                          ("array", '["admin",' + password + ',5]'),
                          ("number-name", '{"username":' + password + ',"password":1}')):
            status, _ = api.call("login-unreadable-" + name, "POST", "/api/auth/login", raw=raw)
            if status not in (400, 415, 422):
                raise RuntimeError(f"unreadable login body {name}: {status}")
        _, reply = api.call("login", "POST", "/api/auth/login",
                            body={"username": "admin", "password": secrets["password_0"]}, expect=200)
        token = issued("login", reply["token"])
        for path in ("/api/auth/me", "/api/settings", "/api/config", "/api/status", "/api/instances"):
            api.call("read" + path.replace("/", "-"), "GET", path, token=token, expect=200)

        # Password change, profile change, each handing out a new token.
        api.call("change-password-wrong", "POST", "/api/auth/change-password", token=token,
                 body={"username": "admin", "currentPassword": secrets["wrong_password"],
                       "newPassword": secrets["password_1"]}, expect=401)
        _, reply = api.call("change-password", "POST", "/api/auth/change-password", token=token,
                            body={"username": "admin", "currentPassword": secrets["password_0"],
                                  "newPassword": secrets["password_1"]}, expect=200)
        old_token, token = token, issued("change-password", reply["token"])
        api.call("old-token", "GET", "/api/auth/me", token=old_token, expect=401)
        _, reply = api.call("profile", "POST", "/api/auth/profile", token=token,
                            body={"currentUsername": "admin", "currentPassword": secrets["password_1"],
                                  "newPassword": secrets["password_2"], "icon": "emerald"}, expect=200)
        token = issued("profile", reply["token"])

        # Two-factor: the setup reply carries the secret; nothing else may.
        _, reply = api.call("2fa-setup", "POST", "/api/auth/2fa/setup", token=token, expect=200)
        secrets["totp_secret"] = reply["secret"]
        allow["totp_secret"] = [f"replies/{api.count:03d}-2fa-setup.http"]
        step = int(time.time()) // 30
        api.call("2fa-enable", "POST", "/api/auth/2fa/enable", token=token, body={"code": totp(reply["secret"], step)},
                 expect=200)
        api.call("logout", "POST", "/api/auth/logout", token=token, expect=200)
        api.call("login-totp-wrong", "POST", "/api/auth/login",
                 body={"username": "admin", "password": secrets["password_2"], "totp_code": "000000"}, expect=401)
        _, reply = api.call("login-totp", "POST", "/api/auth/login",
                            body={"username": "admin", "password": secrets["password_2"],
                                  "totp_code": totp(secrets["totp_secret"], step + 1)}, expect=200)
        token = issued("login-totp", reply["token"])
        api.call("2fa-disable", "POST", "/api/auth/2fa/disable", token=token, expect=200)

        # Settings: the key goes in, never comes back in the clear.
        api.call("settings-update", "PUT", "/api/settings", token=token,
                 body={"curseforgeApiKey": secrets["curseforge_key_2"], "serverTitle": "secrets 2"}, expect=200)
        api.call("settings-read", "GET", "/api/settings", token=token, expect=200)
        api.call("config-read", "GET", "/api/config", token=token, expect=200)
        # A CurseForge search sends the key upstream (here to a closed port):
        # neither the failure nor its log line may carry it.
        for origin in ("curseforge", "all"):
            api.call("mods-search-" + origin, "GET",
                     f"/api/mods/search?query=jei&mcVersion=1.20.1&loader=forge&origin={origin}", token=token)

        # An instance with RCON on the fake game server, and its console.
        _, reply = api.call("instance-create", "POST", "/api/instances", token=token,
                            body={"name": "Secrets", "mcVersion": "1.20.1", "loaderType": "vanilla"})
        instance = reply["id"]
        # A free player-facing port: the default one may be taken on this machine.
        api.call("instance-port", "PUT", f"/api/instances/{instance}", token=token,
                 body={"externalPort": free_port()}, expect=200)
        server_folder = os.path.join(data, "instances", instance, "server")
        open(os.path.join(server_folder, "server.jar"), "wb").close()
        api.call("eula", "POST", f"/api/instances/{instance}/eula", token=token, body={"accepted": True}, expect=200)
        api.call("properties-write", "PUT", f"/api/instances/{instance}/server-properties", token=token,
                 body={"properties": {"enable-rcon": "true", "rcon.password": secrets["rcon_password"],
                                      "rcon.port": str(free_port())}}, expect=200)
        # The properties editor shows the file it edits, rcon.password included.
        api.call("properties-read", "GET", f"/api/instances/{instance}/server-properties", token=token, expect=200)
        allow["rcon_password"] = [f"replies/{api.count:03d}-properties-read.http"]
        # Its game port inside: a free one, set while the panel is down (the
        # first one it picks may be taken on this machine).
        stop_panel()
        record_path = os.path.join(data, "instances", instance, "instance.json")
        with open(record_path) as handle:
            record = json.load(handle)
        record["internalMcPort"] = free_port()
        with open(record_path, "w") as out:
            json.dump(record, out)
        start_panel()
        _, reply = api.call("login-restarted", "POST", "/api/auth/login",
                            body={"username": "admin", "password": secrets["password_2"]}, expect=200)
        token = issued("login-restarted", reply["token"])
        # What launchers (anyone who can reach the panel) may fetch, unsigned in.
        for path in ("/status", "/bom", f"/{instance}/status", f"/{instance}/bom"):
            api.call("launcher" + path.replace("/", "-"), "GET", path)
        for path in ("/files/configs/server.properties", f"/{instance}/files/configs/server.properties"):
            status, _ = api.call("launcher" + path.replace("/", "-"), "GET", path)
            if status == 200:
                raise RuntimeError(f"{path} is served to launchers")
        api.call("instance-start", "POST", f"/api/instances/{instance}/start", token=token, expect=200)

        def booted():
            _, view = api.call("instance-view", "GET", f"/api/instances/{instance}", token=token)
            return isinstance(view, dict) and view.get("running") and view.get("booted")

        wait_for(booted, DEADLINE, "the instance to boot")
        console = Console(web_port, f"/api/instances/{instance}/console")
        console.send("AUTH " + token)
        console.send("list")
        console.send("say hello from the secrets run")
        lines = console.frames(scaled(10), until="hello from the secrets run")
        console.close()
        api.keep("console-frames.txt", "\n".join(lines))
        api.call("instance-stop", "POST", f"/api/instances/{instance}/stop", token=token, expect=200)
        wait_for(lambda: not api.call("instance-view", "GET", f"/api/instances/{instance}", token=token)[1]
                 .get("running"), DEADLINE, "the instance to stop")
        api.call("logout-last", "POST", "/api/auth/logout", token=token, expect=200)
        api.call("revoked-use", "GET", "/api/instances", token=token, expect=401)
    finally:
        try:
            stop_panel()
        finally:
            log.close()

    captured = os.path.join(work, "captured")
    for name in os.listdir(data):
        if name.startswith("audit.log"):
            shutil.copy(os.path.join(data, name), captured)
    logs = os.path.join(data, "instances")
    for folder, _dirs, names in os.walk(logs):
        for name in names:
            if folder.endswith(os.path.join("server", "logs")) or name.endswith(".log"):
                target = os.path.join(captured, "game-logs", os.path.relpath(folder, logs))
                os.makedirs(target, exist_ok=True)
                shutil.copy(os.path.join(folder, name), target)
    # Where secrets are kept is not output; listed with their modes for the record.
    stored, _, _ = secrets_check.find_secrets([data], secrets)
    holders = {}
    for finding in stored:
        holders.setdefault(finding.path, set()).add(finding.secret)
    print("stored (not output):")
    for path in sorted(holders):
        mode = oct(os.stat(path).st_mode & 0o777)
        print(f"  {mode:>6}  {os.path.relpath(path, data)}: {', '.join(sorted(holders[path]))}")
    findings, files, total = secrets_check.find_secrets([captured], secrets, allow)
    print(f"{len(secrets)} secrets, {api.count} replies captured")
    secrets_check.print_report(findings, files, total)
    return (1 if findings else 0), secrets


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--java-home", required=True)
    parser.add_argument("--keep", help="keep the captured files in this folder")
    parser.add_argument("--log-level", default="trace", help="the panel's log filter (DRAVIK_LOG)")
    args = parser.parse_args()
    args.exe = os.path.abspath(args.exe)
    args.java_home = os.path.abspath(args.java_home)
    work = tempfile.mkdtemp(prefix="dravik-secrets-")
    status = 1
    try:
        status, secrets = run(args, work)
        if status and not args.keep:
            print(f"work folder kept: {work}", file=sys.stderr)
            with open(os.path.join(work, "secrets.json"), "w") as out:
                json.dump(secrets, out, indent=1)
            args.keep = work
    except Exception as error:  # noqa: BLE001 - the run's failure is the report
        print(f"secrets run failed: {error}", file=sys.stderr)
        print(f"work folder kept: {work}", file=sys.stderr)
        return 1
    finally:
        if args.keep and args.keep != work:
            shutil.copytree(os.path.join(work, "captured"), args.keep, dirs_exist_ok=True)
    if args.keep != work:
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
