#!/usr/bin/env python3
"""Kills the panel between two of its file changes and checks what it left.

For each operation: a data folder is set up once (the template). Two dry runs
with the injection library preloaded count the calls that change files under
the data folder, before the operation (start-up) and through its end, and
record the folder afterwards. Each trial then copies the template, starts the
panel with DRAVIK_INJECT_AT=N (N drawn with a fixed seed among the
operation's own calls), runs the operation until the kill, and restarts the
panel without the library. Checked after each trial:
  - every record file holds its bytes from before or from after the operation;
  - only audit.log's last line may be torn;
  - the temporaries the kill left are gone once the panel is up again;
  - the records read back through the API;
  - every instance starts on the fake game server and stops again;
  - no process of the trial is left holding a port.
Prints a table per operation and exits non-zero on any failure.

N is drawn among the operation's own calls (after the dry run's start-up
count), so every trial kills the operation rather than the start-up. An
operation of several requests also accepts the states between them. Values
that differ from run to run (ids, times, durations, TOTP steps) compare as
their kind.

The self-update swaps the executable outside the data folder and then execs
itself: its trials run a copy of the update drill panel (the panel with its
update host answered by the fake upstream, --update-exe) in the trial's own
folder, whose calls count too. Checked besides: the executable in place holds
the old or the new bytes, nothing else is left beside it or in the temporary
folder once it has started again, and it starts.

Not covered: an offline whitelist edit, as adding a player to a stopped
server's whitelist goes to its console and changes no file (the offline ban,
the one offline list edit, stands in).

Needs a panel executable (--exe, the release build by default) and a test
build (--test-build) for the fake Java home, the fake upstream, the update
drill panel and the injection library (targets fake-java, fake-upstream,
dravik-server-update-drill, dravik_kill_at_call).

  python3 bench/reliability/crash_injection.py                 # 1000 trials
  python3 bench/reliability/crash_injection.py --ops backup,restore --trials 60
  # the self-update on a release configuration of the drill panel
  python3 bench/reliability/crash_injection.py --ops self_update --trials 30 \
      --update-exe build/release/tests/fixtures/update_drill_panel/dravik-server-update-drill
"""
import argparse
import base64
import hashlib
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from panel_setup import free_port, port_held, scaled, start_fake_upstream, start_panel_on_free_ports  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "crash_inject")
READY_LINE = "Server manager ready."
DEFAULT_EXE = os.path.join(ROOT, "build", "release", "dravik-server")
# Bounds on a hang only, stretched by the test suite's factor.
START_TIMEOUT = scaled(60.0)
CALL_TIMEOUT = scaled(60.0)
STOP_TIMEOUT = scaled(30.0)
ORPHAN_GRACE = scaled(5.0)

# Names the panel gives its temporaries: the atomic writer's ".<name>.tmp-XXXXXX",
# the exclusive writer's ".exclusive.tmp-XXXXXX" and the ".tmp.<random>" files
# (a backup archive is written as ".tmp.<archive name>.<random>" until whole,
# so a run killed mid-archive leaves one of these, never a partial archive).
TEMP_NAME = re.compile(r"(^\.tmp\.)|(\.tmp-[A-Za-z0-9]{6}$)|(^\.exclusive\.tmp-)")
# Not records: logs the panel or the fake append to, the fake's own traces,
# caches rebuilt on demand, and the operation's scratch space. audit.log is
# checked on its own.
NOT_RECORD = [
    re.compile(r"(^|/)logs/"),
    re.compile(r"^audit\.log$"),
    re.compile(r"(^|/)fake-server-[a-z]+\.txt$"),
    re.compile(r"(^|/)crash-reports/"),
    re.compile(r"^\.cache/"),
    re.compile(r"^\.staging/"),
    re.compile(r"(^|/)\.incoming/"),
    re.compile(r"(^|/)usercache\.json$"),
    re.compile(r"(^|/)console-history"),
]
UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
# Ids in paths: UUIDs, the instances' eight hex digits and the backups' milliseconds.
PATH_ID = re.compile(r"(?<![0-9a-zA-Z])([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{8}|[0-9]{13})(?![0-9a-zA-Z])")


class PanelGone(Exception):
    """The panel stopped answering (killed by the injection)."""


# A restore's copy of the instance as it was, removed when it ends (or put
# back at start-up when it did not).
ROLLBACK = re.compile(r"^backups/[^/]+/rollback/(\.done-)?backup-\d+-\d+/")


def is_temp(rel):
    return bool(TEMP_NAME.search(os.path.basename(rel))) or bool(ROLLBACK.search(rel))


def is_record(rel):
    return not any(p.search(rel) for p in NOT_RECORD) and not is_temp(rel)


def snapshot(data):
    """Every regular file under `data`: relative path -> bytes."""
    files = {}
    for folder, dirs, names in os.walk(data):
        for name in names:
            full = os.path.join(folder, name)
            if os.path.islink(full) or not os.path.isfile(full):
                continue
            rel = os.path.relpath(full, data)
            try:
                with open(full, "rb") as f:
                    files[rel] = f.read()
            except OSError:
                pass
    return files


_asan_runtimes = {}


def asan_runtime_of(exe):
    """The sanitizer runtime `exe` links, or None. A sanitizer build refuses
    a library preloaded ahead of its runtime: its runtime goes first."""
    key = file_identity(exe)
    if key not in _asan_runtimes:
        linked = subprocess.run(["ldd", exe], capture_output=True, text=True).stdout
        match = re.search(r"libasan\.so\S*\s+=>\s+(\S+)", linked)
        _asan_runtimes[key] = match.group(1) if match else None
    return _asan_runtimes[key]


def file_identity(path):
    """Copies of one executable (the self-update's) share the answer."""
    info = os.stat(path)
    return (info.st_size, int(info.st_mtime))


class Panel:
    """One run of the panel executable on a data folder."""

    def __init__(self, args, data, inject=None, env_extra=None, program=None):
        self.args = args
        self.data = data
        self.work = os.path.dirname(data)
        self.inject = inject
        self.log_path = os.path.join(self.work, "panel-%d.log" % int(time.time() * 1e6))
        config = json.load(open(os.path.join(data, "config.json")))
        self.port = config["webPort"]
        self.token = None
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.work,
            "NO_COLOR": "1",
            "TOVRIN_DATA_DIR": data,
            "TOVRIN_JAVA_HOME": args.java_home,
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
            "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", ""),
            "NO_PROXY": "127.0.0.1,localhost",
        }
        if args.proxy:
            env.update({"https_proxy": args.proxy, "HTTPS_PROXY": args.proxy, "CURL_CA_BUNDLE": args.ca_bundle})
        else:
            env.update({"https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9"})
        if inject is not None:
            preload = [args.library]
            runtime = asan_runtime_of(program["exe"] if program else args.exe)
            if runtime:
                preload.insert(0, runtime)
            env.update({
                "LD_PRELOAD": ":".join(preload),
                "DRAVIK_INJECT_ROOT": data,
                "DRAVIK_INJECT_AT": str(inject.get("at", 0)),
                "DRAVIK_INJECT_COUNT_FILE": inject["count_file"],
            })
            if inject.get("log"):
                env["DRAVIK_INJECT_LOG"] = inject["log"]
            if program and program.get("roots"):
                env["DRAVIK_INJECT_ROOT2"] = ":".join(program["roots"])
        if program:
            env.update(program.get("env", {}))
        env.update(env_extra or {})
        self.inject = inject
        self.checkpoints = None
        self.log = open(self.log_path, "wb")
        exe = program["exe"] if program else args.exe
        self.proc = subprocess.Popen([exe], cwd=self.work, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    def output(self):
        try:
            return open(self.log_path, "rb").read().decode("utf-8", "replace")
        except OSError:
            return ""

    def wait_ready(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if READY_LINE in self.output():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.02)
        return False

    def alive(self):
        return self.proc.poll() is None

    def checkpoint(self):
        """Between two requests of an operation: in a dry run, the state here
        is one a kill may leave too."""
        if self.checkpoints is not None:
            time.sleep(0.1)
            self.checkpoints.append(snapshot(self.data))

    def call(self, method, path, body=None, raw=None, headers=None, token=True, timeout=CALL_TIMEOUT):
        """(status, parsed body or text, raw bytes); PanelGone when the panel died."""
        h = dict(headers or {})
        if token and self.token:
            h["Authorization"] = "Bearer " + self.token
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=data, headers=h)
            resp = conn.getresponse()
            payload = resp.read()
        except (OSError, http.client.HTTPException) as error:
            if not self.alive() or self.wait_exit(2.0):
                raise PanelGone() from error
            raise
        finally:
            conn.close()
        try:
            parsed = json.loads(payload) if payload else None
        except ValueError:
            parsed = payload.decode("utf-8", "replace")
        return resp.status, parsed, payload

    def ok(self, method, path, body=None, expect=(200, 201, 204), **kw):
        status, parsed, payload = self.call(method, path, body, **kw)
        if status not in expect:
            raise RuntimeError("%s %s -> %d %s" % (method, path, status, payload[:300]))
        return parsed

    def login(self, username="admin", password=None, totp=None):
        if password is None:
            password = open(os.path.join(self.data, "initial-admin-password")).read().splitlines()[0]
        body = {"username": username, "password": password}
        if totp is not None:
            body["totpCode"] = totp
        parsed = self.ok("POST", "/api/auth/login", body, token=False)
        self.token = parsed["token"]
        return self.token

    def wait_exit(self, seconds):
        try:
            self.proc.wait(timeout=seconds)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        """SIGTERM, then SIGKILL after the stop deadline; also ends what it started."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            if not self.wait_exit(STOP_TIMEOUT):
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def kill_group(self):
        """Ends the panel's session: its children (game servers) with it."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def session_members(pgid):
    """Pids still in the session/process group `pgid`."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = open("/proc/%s/stat" % entry).read()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if fields[0] == "Z":
            continue
        if int(fields[3]) == pgid or int(fields[2]) == pgid:
            members.append(int(entry))
    return members


def listening_ports_of(pids):
    """Ports the given processes listen on (from /proc/net and their fds)."""
    inodes = set()
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                except OSError:
                    continue
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            pass
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            if f[3] == "0A" and f[9] in inodes:
                ports.add(int(f[1].rsplit(":", 1)[1], 16))
    return ports


# ---------------------------------------------------------------- operations
#
# Each operation: `setup(panel, ctx)` builds the template's state on a running,
# signed-in panel (ctx is kept as JSON beside the template); `run(panel, ctx)`
# is the operation itself, returning once its effects are on disk;
# `readback(panel, ctx)` checks through the API, after the restart, that the
# records the operation touches read back.

OPS = {}


def operation(name):
    def register(fn):
        OPS[name] = fn()
        return fn
    return register


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def place_fake_server(data, instance_id, port):
    """The fake's files in an instance's server folder, as the tests do."""
    folder = os.path.join(data, "instances", instance_id, "server")
    os.makedirs(folder, exist_ok=True)
    if not os.path.exists(os.path.join(folder, "server.properties")):
        with open(os.path.join(folder, "server.properties"), "w") as f:
            f.write("#Minecraft server properties\nserver-port=%d\nmotd=Trial\nmax-players=20\nonline-mode=false\n" % port)
    with open(os.path.join(folder, "fake-server-control.json"), "w") as f:
        f.write('{"max_lifetime_ms": 120000}\n')
    if not os.path.exists(os.path.join(folder, "server.jar")):
        open(os.path.join(folder, "server.jar"), "w").close()


def create_instance(panel, name):
    created = panel.ok("POST", "/api/instances",
                       {"name": name, "mcVersion": "1.20.1", "loaderType": "vanilla", "javaArgs": "-Xmx512M"})
    return created["id"]


def instance_ids(panel):
    return [i["id"] for i in panel.ok("GET", "/api/instances")["instances"]]


def wait_until(check, seconds, what):
    """The first true value of `check`, within `seconds` (a bound on a hang)."""
    deadline = time.monotonic() + scaled(seconds)
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def with_instance(setup_more=None):
    """A setup making one instance ("Trial") with the fake in place and its EULA accepted."""
    def setup(panel, ctx):
        ctx["id"] = create_instance(panel, "Trial")
        panel.ok("POST", "/api/instances/%s/eula" % ctx["id"], {"accepted": True})
        # The instance's manifest is made on first use (holding the defaults
        # an absent one stands for): made here, so the state before an
        # operation has it as every later one does.
        panel.ok("GET", "/api/instances/%s/bom" % ctx["id"])
        ctx["place"] = [ctx["id"]]
        if setup_more:
            setup_more(panel, ctx)
    return setup


class Op:
    """`program(args, base)`, when given, lays out the executable a trial runs
    (its own copy) and returns {"exe", "roots" (watched besides the data
    folder), "env"}; `inspect(args, program, restarted)` then returns the
    failures found beside it, and the outcome to count. With `by_step`, a
    kill point is drawn among the steps of the dry run (runs of the same
    call in a row, such as a long copy's writes) before a call inside the
    step, so the few calls after a long copy get their share of trials."""

    def __init__(self, setup, run, readback=None, settle=0.0, program=None, inspect=None, by_step=False):
        self.setup = setup
        self.run = run
        self.readback = readback or (lambda panel, ctx: None)
        self.settle = settle
        self.program = program
        self.inspect = inspect
        self.by_step = by_step


@operation("settings")
def _settings():
    def run(panel, ctx):
        panel.ok("PUT", "/api/settings", {"serverTitle": "Changed title", "javaArgs": "-Xmx2G"})

    def readback(panel, ctx):
        settings = panel.ok("GET", "/api/settings")
        assert settings["serverTitle"] in ("bench", "Changed title"), settings
    return Op(lambda panel, ctx: None, run, readback)


@operation("instance_create")
def _instance_create():
    def run(panel, ctx):
        create_instance(panel, "Created")

    def readback(panel, ctx):
        names = [i["name"] for i in panel.ok("GET", "/api/instances")["instances"]]
        assert set(names) <= {"Created"}, names
    return Op(lambda panel, ctx: None, run, readback)


@operation("properties_put")
def _properties_put():
    def run(panel, ctx):
        panel.ok("PUT", "/api/instances/%s/server-properties" % ctx["id"],
                 {"properties": {"motd": "Changed motd", "max-players": "7"}})

    def readback(panel, ctx):
        props = panel.ok("GET", "/api/instances/%s/server-properties" % ctx["id"])
        text = json.dumps(props)
        assert "Changed motd" in text or "Trial" in text, text
    return Op(with_instance(), run, readback)


@operation("file_save")
def _file_save():
    def more(panel, ctx):
        panel.ok("PUT", "/api/instances/%s/files/content" % ctx["id"], {"path": "notes.txt", "content": "before\n" * 50})

    def run(panel, ctx):
        panel.ok("PUT", "/api/instances/%s/files/content" % ctx["id"], {"path": "notes.txt", "content": "after\n" * 900})

    def readback(panel, ctx):
        status, body, raw = panel.call("GET", "/api/instances/%s/files/content?path=notes.txt" % ctx["id"])
        assert status == 200, (status, raw[:200])
        text = json.dumps(body)
        assert ("before\\n" * 50) in text or ("after\\n" * 900) in text, text[:200]
    return Op(with_instance(more), run, readback)



def instance_view(panel, ctx):
    status, view, raw = panel.call("GET", "/api/instances/" + ctx["id"])
    assert status == 200, (status, raw[:200])
    return view


def multipart(fields, boundary="CrashInjectBoundary"):
    """A multipart/form-data body: fields are (name, filename or None, bytes)."""
    body = b""
    for name, filename, data in fields:
        body += b"--" + boundary.encode() + b"\r\nContent-Disposition: form-data; name=\"" + name.encode() + b"\""
        if filename is not None:
            body += b"; filename=\"" + filename.encode() + b"\"\r\nContent-Type: application/octet-stream"
        body += b"\r\n\r\n" + data + b"\r\n"
    return body + b"--" + boundary.encode() + b"--\r\n", {"Content-Type": "multipart/form-data; boundary=" + boundary}


def save_file(panel, ctx, path, content):
    panel.ok("PUT", "/api/instances/%s/files/content" % ctx["id"], {"path": path, "content": content})


def file_text(panel, ctx, path):
    status, body, raw = panel.call("GET", "/api/instances/%s/files/content?path=%s" % (ctx["id"], path))
    if status == 404:
        return None
    assert status == 200, (status, raw[:200])
    return body.get("content") if isinstance(body, dict) else body


@operation("instance_clone")
def _instance_clone():
    def more(panel, ctx):
        save_file(panel, ctx, "config/clone.txt", "carried over\n" * 200)

    def run(panel, ctx):
        panel.ok("POST", "/api/instances/%s/clone" % ctx["id"], {"name": "Copy"})

    def readback(panel, ctx):
        names = sorted(i["name"] for i in panel.ok("GET", "/api/instances")["instances"])
        assert names in (["Trial"], ["Copy", "Trial"]), names
    return Op(with_instance(more), run, readback)


@operation("instance_rename")
def _instance_rename():
    def run(panel, ctx):
        panel.ok("PUT", "/api/instances/" + ctx["id"], {"name": "Renamed"})

    def readback(panel, ctx):
        assert instance_view(panel, ctx)["name"] in ("Trial", "Renamed")
    return Op(with_instance(), run, readback)


@operation("instance_settings")
def _instance_settings():
    def run(panel, ctx):
        panel.ok("PUT", "/api/instances/%s/settings" % ctx["id"],
                 {"javaArgs": "-Xmx3G", "idleShutdownMinutes": 30, "backupRetention": 4})

    def readback(panel, ctx):
        assert instance_view(panel, ctx)["javaArgs"] in ("-Xmx512M", "-Xmx3G")
    return Op(with_instance(), run, readback)


@operation("instance_delete")
def _instance_delete():
    def more(panel, ctx):
        save_file(panel, ctx, "config/a.txt", "a\n" * 100)
        save_file(panel, ctx, "world/b.dat", "b\n" * 100)

    def run(panel, ctx):
        panel.ok("DELETE", "/api/instances/" + ctx["id"])

    def readback(panel, ctx):
        ids = instance_ids(panel)
        assert ids in ([], [ctx["id"]]), ids
    return Op(with_instance(more), run, readback)


@operation("password")
def _password():
    def setup(panel, ctx):
        ctx["new_password"] = "Another-Passw0rd-for-trials"

    def run(panel, ctx):
        panel.ok("POST", "/api/auth/change-password",
                 {"username": "admin", "currentPassword": ctx["password"], "newPassword": ctx["new_password"]})

    def readback(panel, ctx):
        results = []
        for password in (ctx["password"], ctx["new_password"]):
            status, _, _ = panel.call("POST", "/api/auth/login", {"username": "admin", "password": password}, token=False)
            results.append(status)
        assert results.count(200) == 1, results
    return Op(setup, run, readback)


@operation("profile")
def _profile():
    def setup(panel, ctx):
        ctx["new_username"] = "chief"

    def run(panel, ctx):
        panel.ok("POST", "/api/auth/profile",
                 {"currentUsername": "admin", "currentPassword": ctx["password"], "newUsername": "chief"})

    def readback(panel, ctx):
        results = []
        for name in ("admin", "chief"):
            status, _, _ = panel.call("POST", "/api/auth/login", {"username": name, "password": ctx["password"]}, token=False)
            results.append(status)
        assert results.count(200) == 1, results
    return Op(setup, run, readback)


@operation("logout")
def _logout():
    def run(panel, ctx):
        panel.ok("POST", "/api/auth/logout")

    def readback(panel, ctx):
        panel.login(password=ctx["password"])
        panel.ok("GET", "/api/auth/me")
    return Op(lambda panel, ctx: None, run, readback)


def totp_code(secret, step):
    import hmac
    key = base64.b32decode(secret.upper() + "=" * (-len(secret) % 8))
    digest = hmac.new(key, step.to_bytes(8, "big"), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    value = int.from_bytes(digest[offset:offset + 4], "big") & 0x7FFFFFFF
    return "%06d" % (value % 1000000)


def totp_step():
    # Away from a step's edge, so both codes land inside the panel's window.
    if time.time() % 30 > 27:
        time.sleep(30 - time.time() % 30 + 0.1)
    return int(time.time() // 30)


@operation("totp_login")
def _totp_login():
    def setup(panel, ctx):
        ctx["totp_secret"] = panel.ok("POST", "/api/auth/2fa/setup")["secret"]

    def run(panel, ctx):
        step = totp_step()
        panel.ok("POST", "/api/auth/2fa/enable", {"code": totp_code(ctx["totp_secret"], step - 1)})
        panel.checkpoint()
        token = panel.ok("POST", "/api/auth/login", {"username": "admin", "password": ctx["password"],
                                                     "totp_code": totp_code(ctx["totp_secret"], step + 1)}, token=False)
        assert token.get("token")

    def readback(panel, ctx):
        me = panel.ok("GET", "/api/auth/me")
        assert me, me
    return Op(setup, run, readback)


@operation("sync_toggle")
def _sync_toggle():
    def more(panel, ctx):
        save_file(panel, ctx, "config/options.txt", "opts\n" * 30)

    def run(panel, ctx):
        panel.ok("POST", "/api/instances/%s/files/sync-toggle" % ctx["id"], {"path": "config/options.txt"})
    return Op(with_instance(more), run)


@operation("eula")
def _eula():
    def setup(panel, ctx):
        ctx["id"] = create_instance(panel, "Trial")
        ctx["place"] = [ctx["id"]]

    def run(panel, ctx):
        panel.ok("POST", "/api/instances/%s/eula" % ctx["id"], {"accepted": True})

    def readback(panel, ctx):
        panel.ok("GET", "/api/instances/%s/eula" % ctx["id"])
    return Op(setup, run, readback)


@operation("first_start")
def _first_start():
    def run(panel, ctx):
        panel.ok("POST", "/api/instances/%s/start" % ctx["id"])
        wait_until(lambda: instance_view(panel, ctx).get("booted"), 30, "boot")
    return Op(with_instance(), run, settle=0.5)


@operation("branding_upload")
def _branding_upload():
    def run(panel, ctx):
        body, headers = multipart([("file", "icon.png", fixture("icon.png"))])
        panel.ok("POST", "/api/instances/%s/branding/icon" % ctx["id"], raw=body, headers=headers)

    def readback(panel, ctx):
        panel.ok("GET", "/api/instances/%s/branding" % ctx["id"])
    return Op(with_instance(), run, readback)


@operation("file_upload")
def _file_upload():
    def run(panel, ctx):
        body, headers = multipart([("file", "uploaded.bin", bytes(range(256)) * 2048)])
        panel.ok("POST", "/api/instances/%s/files/upload?path=config" % ctx["id"], raw=body, headers=headers)

    def readback(panel, ctx):
        panel.ok("GET", "/api/instances/%s/files?path=config" % ctx["id"])
    return Op(with_instance(lambda panel, ctx: save_file(panel, ctx, "config/keep.txt", "keep\n")), run, readback)


@operation("file_move")
def _file_move():
    def more(panel, ctx):
        for i in range(5):
            save_file(panel, ctx, "config/pack/file%d.toml" % i, "value = %d\n" % i * 20)

    def run(panel, ctx):
        panel.ok("POST", "/api/instances/%s/files/move" % ctx["id"], {"from": "config/pack", "to": "config/renamed"})

    def readback(panel, ctx):
        moved = [file_text(panel, ctx, "config/%s/file0.toml" % d) for d in ("pack", "renamed")]
        assert moved.count(None) == 1, moved
    return Op(with_instance(more), run, readback)


@operation("file_delete")
def _file_delete():
    def more(panel, ctx):
        for i in range(5):
            save_file(panel, ctx, "config/old/file%d.toml" % i, "value = %d\n" % i * 20)

    def run(panel, ctx):
        panel.ok("POST", "/api/instances/%s/files/delete" % ctx["id"], {"path": "config/old"})

    def readback(panel, ctx):
        panel.ok("GET", "/api/instances/%s/files?path=config" % ctx["id"])
    return Op(with_instance(more), run, readback)


@operation("backup")
def _backup():
    def more(panel, ctx):
        save_file(panel, ctx, "world/level.txt", "world data\n" * 2000)

    def run(panel, ctx):
        panel.ok("POST", "/api/instances/%s/backups" % ctx["id"])

    def readback(panel, ctx):
        listed = panel.ok("GET", "/api/instances/%s/backups" % ctx["id"])["backups"]
        assert len(listed) <= 1, listed
    return Op(with_instance(more), run, readback)


@operation("restore")
def _restore():
    def more(panel, ctx):
        save_file(panel, ctx, "world/level.txt", "backed up\n" * 2000)
        ctx["backup"] = panel.ok("POST", "/api/instances/%s/backups" % ctx["id"])["id"]
        save_file(panel, ctx, "world/level.txt", "changed since\n" * 500)
        save_file(panel, ctx, "world/extra.txt", "only after the backup\n")

    def run(panel, ctx):
        panel.ok("POST", "/api/instances/%s/backups/%s/restore" % (ctx["id"], ctx["backup"]))

    def readback(panel, ctx):
        text = file_text(panel, ctx, "world/level.txt")
        assert text in ("backed up\n" * 2000, "changed since\n" * 500), (text or "")[:80]
    return Op(with_instance(more), run, readback)



def varint(value):
    out = b""
    while True:
        byte = value & 0x7F
        value >>= 7
        out += bytes([byte | (0x80 if value else 0)])
        if not value:
            return out


def mc_string(text):
    data = text.encode()
    return varint(len(data)) + data


def frame(packet_id, body):
    payload = varint(packet_id) + body
    return varint(len(payload)) + payload


def join_game(port, name):
    """A player logging in to the game server on `port`; the open socket (the player stays until it closes)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    handshake = varint(765) + mc_string("127.0.0.1") + port.to_bytes(2, "big") + varint(2)
    sock.sendall(frame(0x00, handshake) + frame(0x00, mc_string(name) + bytes(16)))
    reply = sock.recv(4096)
    if not reply:
        raise RuntimeError("the game server closed the login")
    return sock


def start_and_boot(panel, ctx):
    panel.ok("POST", "/api/instances/%s/start" % ctx["id"])
    return wait_until(lambda: (lambda v: v if v.get("booted") else None)(instance_view(panel, ctx)), 30, "boot")


@operation("player_join")
def _player_join():
    def run(panel, ctx):
        view = start_and_boot(panel, ctx)
        panel.checkpoint()
        sock = join_game(view["internalMcPort"], "Steve")
        try:
            wait_until(lambda: any(p == "Steve" or (isinstance(p, dict) and p.get("name") == "Steve") for p in
                                   (panel.ok("GET", "/api/instances/%s/players/online" % ctx["id"]) or {}).get("players", [])),
                       20, "the player online")
            time.sleep(0.3)
        finally:
            sock.close()

    def readback(panel, ctx):
        panel.ok("GET", "/api/instances/%s/players/history" % ctx["id"])
    return Op(with_instance(), run, readback, settle=0.3)


@operation("ban_offline")
def _ban_offline():
    def run(panel, ctx):
        reply = panel.ok("POST", "/api/instances/%s/players/bans" % ctx["id"], {"name": "Griefer", "reason": "trial"})
        assert reply.get("offline"), reply

    def readback(panel, ctx):
        panel.ok("GET", "/api/instances/%s/players/bans" % ctx["id"])
    return Op(with_instance(), run, readback)



_archives = {}


def server_archive(name):
    """A whole-server ZIP of the tests' archive fixtures (made once)."""
    if name not in _archives:
        folder = tempfile.mkdtemp(prefix="dravik-inject-zips-")
        subprocess.run([sys.executable, os.path.join(ROOT, "tests", "fixtures", "zip", "make_zip_fixtures.py"), folder],
                       check=True, timeout=scaled(120), capture_output=True)
        with open(os.path.join(folder, name), "rb") as f:
            _archives[name] = f.read()
        shutil.rmtree(folder, ignore_errors=True)
    return _archives[name]


@operation("import_commit")
def _import_commit():
    def run(panel, ctx):
        body, headers = multipart([("file", "server.zip", server_archive("vanilla.zip"))])
        analysis = panel.ok("POST", "/api/instances/import/analyze", raw=body, headers=headers)
        panel.checkpoint()
        panel.ok("POST", "/api/instances/import/commit", {"importId": analysis["importId"]})

    def readback(panel, ctx):
        assert len(instance_ids(panel)) <= 1
    return Op(lambda panel, ctx: None, run, readback)



@operation("mod_install")
def _mod_install():
    def run(panel, ctx):
        panel.ok("POST", "/api/instances/%s/mods/install" % ctx["id"],
                 {"origin": "modrinth", "projectId": "DrAvTeSt", "versionId": "VeRsIoN1"})

    def readback(panel, ctx):
        mods = panel.ok("GET", "/api/instances/%s/mods" % ctx["id"])
        assert len(json.dumps(mods)) > 0
    return Op(with_instance(), run, readback)


# The update the fake upstream offers the drill panel: its own bytes with a
# tail appended (an ELF file runs the same), so old and new both start and
# still tell apart.
UPDATE_HOST = "releases.dravik.invalid"
UPDATE_VERSION = "9.0.0"
UPDATE_ARCHIVE_PATH = "/releases/dravik-server-%s.zip" % UPDATE_VERSION
UPDATE_TAIL = b"\0dravik update drill release " + UPDATE_VERSION.encode() + b"\0"
EXE_NAME = "dravik-server"


def file_digest(path, tail=b""):
    """SHA-256 of the file's bytes followed by `tail`."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    digest.update(tail)
    return digest.hexdigest()


def update_digests(args):
    """SHA-256 of the old and of the new executable (computed once)."""
    if not getattr(args, "update_digests", None):
        args.update_digests = (file_digest(args.update_exe), file_digest(args.update_exe, UPDATE_TAIL))
    return args.update_digests


def prepare_update_release(args, canned):
    """The manifest and the release archive (stored, so the panel's own
    reading is all the work) under the update host's folder."""
    host = os.path.join(canned, UPDATE_HOST)
    os.makedirs(os.path.join(host, "updates", "server"), exist_ok=True)
    os.makedirs(os.path.join(host, "releases"), exist_ok=True)
    new_exe = os.path.join(canned, "..", "update-release-exe")
    shutil.copyfile(args.update_exe, new_exe)
    with open(new_exe, "ab") as f:
        f.write(UPDATE_TAIL)
    archive = os.path.join(host, UPDATE_ARCHIVE_PATH.lstrip("/"))
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED, allowZip64=True) as z:
        z.write(new_exe, EXE_NAME)
    os.remove(new_exe)
    manifest = {"version": UPDATE_VERSION, "releaseDate": "2026-12-16",
                "platforms": {"linux-x86_64": {"url": "https://" + UPDATE_HOST + UPDATE_ARCHIVE_PATH,
                                               "sha256": file_digest(archive), "binName": EXE_NAME}}}
    with open(os.path.join(host, "updates", "server", "latest.json"), "w") as f:
        json.dump(manifest, f)


@operation("self_update")
def _self_update():
    def program(args, base):
        folder, tmp = os.path.join(base, "bin"), os.path.join(base, "tmp")
        for path in (folder, tmp):
            shutil.rmtree(path, ignore_errors=True)
            os.makedirs(path)
        exe = os.path.join(folder, EXE_NAME)
        shutil.copy2(args.update_exe, exe)
        return {"exe": exe, "roots": [folder], "env": {"TMPDIR": tmp}}

    def run(panel, ctx):
        status, _, raw = panel.call("POST", "/api/system/update/apply", timeout=scaled(180))
        if status != 200:
            raise RuntimeError("update apply -> %d %s" % (status, raw[:300]))
        # The swap is done; the panel restarts into the new executable (the
        # same process) and is up again when it logs its ready line twice.
        def restarted():
            if not panel.alive():
                raise PanelGone()
            return panel.output().count(READY_LINE) >= 2
        wait_until(restarted, 90, "the restart into the update")

    def readback(panel, ctx):
        check = panel.ok("GET", "/api/system/update/check")
        assert check.get("updateAvailable") is not None, check

    def inspect(args, prog, restarted):
        folder = os.path.dirname(prog["exe"])
        failures, outcome = [], None
        if not restarted:
            try:
                digest = file_digest(prog["exe"])
            except OSError as error:
                return [("exe_missing", repr(error)[:100])], None
            old, new = update_digests(args)
            if digest not in (old, new):
                failures.append(("exe_torn", digest[:16]))
            outcome = "exe_old" if digest == old else "exe_new" if digest == new else None
            if os.listdir(prog["env"]["TMPDIR"]):
                outcome = (outcome or "exe") + "+staging_left"
        else:
            for name in sorted(os.listdir(folder)):
                if name != EXE_NAME:
                    failures.append(("temp_left_exe", name))
            # The download a killed apply left in the temporary folder.
            for name in sorted(os.listdir(prog["env"]["TMPDIR"])):
                failures.append(("staging_left", name))
        return failures, outcome
    return Op(with_instance(), run, readback, settle=0.5, program=program, inspect=inspect,
              by_step=True)


# ---------------------------------------------------------------- comparison

# 2001-09-09 to 2286 in seconds, and the same span in milliseconds.
UNIX_TIME_RANGE = (1_000_000_000, 9_999_999_999_999)
TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d+)?Z?|\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d")


# Unix times in names and texts (backup ids), and measured durations in logs.
TIME_DIGITS = re.compile(r"(?<![0-9])[0-9]{10}(?:[0-9]{3})?(?![0-9])")
DURATION = re.compile(r"\b[0-9]+(?:\.[0-9]+)? ?(?:ms|s)\b")


def normalize_text(text):
    text = TIMESTAMP.sub("<t>", UUID.sub("<id>", text))
    return DURATION.sub("<duration>", TIME_DIGITS.sub("<time>", text))


def normalize_json(value, rel=""):
    if isinstance(value, dict):
        out = {normalize_text(k): normalize_json(v, rel) for k, v in value.items()}
        if "lastTotpStep" in out:
            out["lastTotpStep"] = "<step>"  # the clock's 30-second step, as the time above
        if rel == "revoked-sessions.json" and "kept" in out:
            # A cutoff keeps the ids of tokens issued in its own second: the
            # caller's replacement token lands there or not depending on the
            # clock, and a kill before the reply leaves it out (never sent).
            out["kept"] = []
        return out
    if isinstance(value, list):
        return [normalize_json(v, rel) for v in value]
    if isinstance(value, str):
        return normalize_text(value)
    if isinstance(value, int) and not isinstance(value, bool) and UNIX_TIME_RANGE[0] <= value <= UNIX_TIME_RANGE[1]:
        # Unix seconds or milliseconds: two dry runs in the same second agree
        # on them, a trial run later does not.
        return "<time>"
    return value


def matches(x, a, b):
    """x equals a where a and b (two runs of the same thing) agree; where they
    differ, any value of the same kind."""
    if a == b:
        return x == a
    if isinstance(a, dict) and isinstance(b, dict) and isinstance(x, dict):
        if set(x) != set(a) and set(x) != set(b):
            return False
        return all(matches(x[k], a.get(k, b.get(k)), b.get(k, a.get(k))) for k in x)
    if isinstance(a, list) and isinstance(b, list) and isinstance(x, list) and len(a) == len(b) == len(x):
        return all(matches(*t) for t in zip(x, a, b))
    return type(x) is type(a) or type(x) is type(b)


def canonical_paths(files, known_ids):
    """Paths with ids the template did not know replaced by "<new>"."""
    out = {}
    for rel, data in files.items():
        out[PATH_ID.sub(lambda m: m.group(0) if m.group(0) in known_ids else "<new>", rel)] = data
    return out


def ids_in(paths):
    found = set()
    for p in paths:
        found.update(PATH_ID.findall(p))
    return found


def same_record(x, states, rel=""):
    """Whether bytes `x` equal one of `states` (two runs' versions of one
    state, None where the file is absent), allowing what differs between the
    runs themselves."""
    present = [s for s in states if s is not None]
    if x in present:
        return True
    if len(present) < 2:
        return False
    a, b = present[0], present[1]
    try:
        xa, aa, ba = (normalize_json(json.loads(v), rel) for v in (x, a, b))
        return matches(xa, aa, ba)
    except ValueError:
        pass
    try:
        xt, at, bt = (normalize_text(v.decode()) for v in (x, a, b))
    except UnicodeDecodeError:
        # Binary records differing between two runs (archives): their
        # content is checked through the API instead.
        return len(x) > 0
    if xt in (at, bt):
        return True
    xl, al, bl = xt.splitlines(), at.splitlines(), bt.splitlines()
    return len(xl) == len(al) == len(bl) and all(l == m or m != n for l, m, n in zip(xl, al, bl))


AUDIT_LINE = re.compile(r"^\S+ .*\S")


def check_audit(killed, before):
    """Only audit.log's last line may be torn: what was there stays, and every
    line but the last is whole."""
    if killed is None:
        return []
    if before is not None and not killed.startswith(before.rstrip(b"\n")):
        return ["audit_rewritten"]
    complete = killed[: killed.rfind(b"\n") + 1] if b"\n" in killed else b""
    for line in complete.decode("utf-8", "replace").splitlines():
        if not AUDIT_LINE.match(line):
            return ["audit_torn_middle"]
    return []


def compare_records(killed, groups, known_ids):
    """Failure kinds: a record holding none of its states. `groups`: the
    states an operation passes through (before, after each request it makes,
    after), each as seen by both dry runs."""
    failures = []

    def records(files):
        return canonical_paths({r: d for r, d in files.items() if is_record(r)}, known_ids)

    k = records(killed)
    gs = [[records(s) for s in group] for group in groups]
    every = set(k)
    for group in gs:
        for state in group:
            every |= set(state)
    for rel in sorted(every):
        x = k.get(rel)
        states = [[s.get(rel) for s in group] for group in gs]
        if x is None:
            if any(None in group for group in states):
                continue
            failures.append(("record_lost", rel))
            continue
        if any(same_record(x, group, rel) for group in states):
            continue
        known = all(v is not None for group in states for v in group)
        failures.append(("record_torn" if known else "record_unexpected", rel))
    return failures


# ---------------------------------------------------------------- trials

def become_subreaper():
    """Orphans of the panels land here, where they can be found."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


def my_orphans(known):
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in known:
            continue
        try:
            stat = open("/proc/%s/stat" % entry).read()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if int(fields[1]) == me and fields[0] != "Z":
            found.append(int(entry))
    return found


def reap_orphans(known):
    """Ends the orphans found (this script's descendants) and reports the ports they held."""
    # A game server is sent SIGTERM when its panel dies: it gets a moment to
    # run its stop and close its port.
    deadline = time.monotonic() + ORPHAN_GRACE
    orphans = my_orphans(known)
    while orphans and time.monotonic() < deadline:
        time.sleep(0.05)
        orphans = my_orphans(known)
    ports = listening_ports_of(orphans)
    for pid in orphans:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for pid in orphans:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    # Zombies of children already gone.
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
    return orphans, ports


def read_count(path):
    try:
        return int(open(path).read().strip() or 0)
    except (OSError, ValueError):
        return 0


def call_steps(log_file, start_count, end_count):
    """The operation's calls in the dry run's log as steps: (first, last)
    numbers of each run of the same call in a row."""
    steps = []
    previous = None
    try:
        lines = open(log_file).read().splitlines()
    except OSError:
        return steps
    for line in lines:
        number, _, what = line.partition(" ")
        if not number.isdigit() or not start_count < int(number) <= end_count:
            continue
        if steps and what == previous and steps[-1][1] == int(number) - 1:
            steps[-1] = (steps[-1][0], int(number))
        else:
            steps.append((int(number), int(number)))
        previous = what
    return steps


def fresh_copy(template, dest):
    if os.path.exists(dest):
        shutil.rmtree(dest)
    shutil.copytree(template, dest, symlinks=True)


class Runner:
    def __init__(self, args):
        self.args = args
        self.work = args.work

    def known(self):
        return {self.args.upstream_pid} if self.args.upstream_pid else set()

    def template(self, name, op):
        base = os.path.join(self.work, name)
        data = os.path.join(base, "template", "data")
        os.makedirs(data)
        ctx = {}
        panel = None

        def launch(ports):
            nonlocal panel
            panel = Panel(self.args, data)
            if not panel.wait_ready():
                raise RuntimeError("template panel did not start:\n" + panel.output()[-2000:])

        try:
            # Every trial copies the template's config.json: its ports stay kept
            # by this process, and are given out once.
            start_panel_on_free_ports(data, "bench", launch, lambda: panel.output(), lambda: panel.stop())
            ctx["password"] = open(os.path.join(data, "initial-admin-password")).read().splitlines()[0]
            ctx["token"] = panel.login()
            op.setup(panel, ctx)
        finally:
            if panel is not None:
                panel.stop()
        self.place(data, ctx.get("place", []))
        with open(os.path.join(base, "ctx.json"), "w") as f:
            json.dump(ctx, f)
        return data, ctx

    def place(self, data, ids):
        for instance_id in ids:
            path = os.path.join(data, "instances", instance_id, "instance.json")
            try:
                config = json.load(open(path))
            except ValueError:
                continue  # a torn record: reported by the comparison
            config["internalMcPort"] = free_port()
            with open(path, "w") as f:
                json.dump(config, f, indent=2)
            place_fake_server(data, instance_id, config["internalMcPort"])

    def dry_run(self, name, op, template, ctx, index):
        base = os.path.join(self.work, name, "dry%d" % index)
        data = os.path.join(base, "data")
        fresh_copy(template, data)
        count_file = os.path.join(base, "count")
        program = op.program(self.args, base) if op.program else None
        log_file = os.path.join(base, "calls.log")
        panel = Panel(self.args, data, inject={"at": 0, "count_file": count_file, "log": log_file}, program=program)
        try:
            if not panel.wait_ready():
                raise RuntimeError("dry run did not start:\n" + panel.output()[-2000:])
            time.sleep(0.2)
            start_count = read_count(count_file)
            before = snapshot(data)
            panel.token = ctx["token"]
            panel.checkpoints = []
            op.run(panel, ctx)
            time.sleep(op.settle + 0.3)
            end_count = read_count(count_file)
            after = snapshot(data)
            checkpoints = panel.checkpoints
        finally:
            panel.stop()
            reap_orphans(self.known())
        if panel.proc.returncode != 0:
            raise RuntimeError("dry run panel ended with %s" % panel.proc.returncode)
        return start_count, end_count, before, after, checkpoints, call_steps(log_file, start_count, end_count)

    def trial(self, name, op, template, ctx, dry, at, known_ids):
        """Failure kinds of one trial, and whether the kill happened."""
        base = os.path.join(self.work, name, "trial")
        data = os.path.join(base, "data")
        fresh_copy(template, data)
        count_file = os.path.join(base, "count")
        failures = []
        program = op.program(self.args, base) if op.program else None
        panel = Panel(self.args, data, inject={"at": at, "count_file": count_file}, program=program)
        try:
            if panel.wait_ready():
                panel.token = ctx["token"]
                try:
                    op.run(panel, ctx)
                    time.sleep(op.settle)
                except PanelGone:
                    pass
                except Exception:
                    if panel.alive():
                        raise
            panel.wait_exit(5.0)
        finally:
            killed = panel.proc.poll() == -signal.SIGKILL
            panel.stop()
        orphans, ports = reap_orphans(self.known())
        if ports:
            failures.append(("orphan_port", ",".join(map(str, sorted(ports)))))
        elif orphans:
            failures.append(("orphan", str(len(orphans))))
        killed_state = snapshot(data)
        for kind in check_audit(killed_state.get("audit.log"), dry[0][2].get("audit.log")):
            failures.append((kind, "audit.log"))
        outcome = None
        if op.inspect:
            found, outcome = op.inspect(self.args, program, False)
            failures += found
        failures += self.after_restart(op, data, ctx, dry, known_ids, program)
        if op.inspect:
            failures += op.inspect(self.args, program, True)[0]
        return failures, killed, outcome

    def after_restart(self, op, data, ctx, dry, known_ids, program=None):
        """The restart without the library: what start-up recovered is compared
        with the states before and after the operation, then read back."""
        failures = []
        panel = Panel(self.args, data, program=program)
        try:
            if not panel.wait_ready():
                return failures + [("no_restart", panel.output()[-300:])]
            state = snapshot(data)
            groups = [[d[2] for d in dry]] + [list(g) for g in zip(*(d[4] for d in dry))] + [[d[3] for d in dry]]
            failures += compare_records(state, groups, known_ids)
            for rel in state:
                if is_temp(rel):
                    failures.append(("temp_left", rel))
            self.sign_in(panel, ctx)
            try:
                op.readback(panel, ctx)
            except PanelGone:
                raise
            except Exception as error:
                failures.append(("readback", repr(error)[:200]))
            placed = set(ctx.get("place", []))
            ids = self.instances_on_disk(data)
            if set(ids) <= placed and not any(port_held(port) for port in self.game_ports(data, ids)):
                failures += self.start_instances(panel, data)
            else:
                # Instances the operation made, and any whose game port
                # another program holds here (a restore brings back the port
                # the backup was taken with), move to free ports first: such
                # a port must not fail the trial.
                panel.stop()
                self.place(data, ids)
                panel = Panel(self.args, data, program=program)
                if not panel.wait_ready():
                    return failures + [("no_restart", panel.output()[-300:])]
                self.sign_in(panel, ctx)
                failures += self.start_instances(panel, data)
        except PanelGone:
            failures.append(("panel_died", panel.output()[-300:]))
        finally:
            panel.stop()
            if panel.proc.returncode not in (0,):
                failures.append(("unclean_stop", str(panel.proc.returncode)))
            _, ports = reap_orphans(self.known())
            if ports:
                failures.append(("orphan_port_after_stop", ",".join(map(str, sorted(ports)))))
        return failures

    @staticmethod
    def instances_on_disk(data):
        folder = os.path.join(data, "instances")
        if not os.path.isdir(folder):
            return []
        return sorted(i for i in os.listdir(folder) if os.path.isfile(os.path.join(folder, i, "instance.json")))

    @staticmethod
    def game_ports(data, ids):
        """The internal game ports the records of `ids` name (those readable)."""
        ports = []
        for instance_id in ids:
            try:
                with open(os.path.join(data, "instances", instance_id, "instance.json")) as f:
                    ports.append(int(json.load(f)["internalMcPort"]))
            except (OSError, ValueError, KeyError, TypeError):
                continue
        return ports

    @staticmethod
    def sign_in(panel, ctx):
        panel.token = ctx["token"]
        status, _, _ = panel.call("GET", "/api/auth/me")
        if status == 200:
            return
        for username in ("admin", ctx.get("new_username")):
            for password in (ctx.get("new_password"), ctx["password"]):
                if not username or not password:
                    continue
                try:
                    panel.login(username=username, password=password)
                    return
                except Exception:
                    continue

    def start_instances(self, panel, data):
        failures = []
        try:
            instances = panel.ok("GET", "/api/instances")["instances"]
        except Exception as error:
            return [("readback", "instances: %r" % error)]
        for view in instances:
            iid = view["id"]
            place_fake_server(data, iid, view["internalMcPort"])
            try:
                panel.ok("POST", "/api/instances/%s/eula" % iid, {"accepted": True})
                panel.ok("POST", "/api/instances/%s/start" % iid)
                wait_until(lambda: panel.ok("GET", "/api/instances/" + iid).get("booted"), 30, "boot")
                panel.ok("POST", "/api/instances/%s/stop" % iid)
            except Exception as error:
                failures.append(("instance_start", "%s: %r" % (iid, error)))
        return failures

    def run_op(self, name, trials, rng):
        op = OPS[name]
        template, ctx = self.template(name, op)
        dry = [self.dry_run(name, op, template, ctx, i) for i in (0, 1)]
        start_count, end_count = dry[0][0], dry[0][1]
        known_ids = ids_in(snapshot(template))
        row = {"op": name, "calls": end_count - start_count, "trials": 0, "kills": 0, "failed": 0, "kinds": {}, "examples": []}
        if end_count <= start_count:
            row["kinds"]["no_calls"] = 1
            row["failed"] = 1
            return row
        for _ in range(trials):
            if op.by_step and dry[0][5]:
                first, last = rng.choice(dry[0][5])
                at = rng.randint(first, last)
            else:
                at = start_count + rng.randint(1, end_count - start_count)
            failures, killed, outcome = self.trial(name, op, template, ctx, dry, at, known_ids)
            row["trials"] += 1
            row["kills"] += int(killed)
            if outcome:
                row.setdefault("outcomes", {})
                row["outcomes"][outcome] = row["outcomes"].get(outcome, 0) + 1
            if failures:
                row["failed"] += 1
                for kind, detail in failures:
                    row["kinds"][kind] = row["kinds"].get(kind, 0) + 1
                if len(row["examples"]) < 5:
                    row["examples"].append({"at": at, "failures": failures[:6]})
                if self.args.keep_failures:
                    shutil.copytree(os.path.join(self.work, name, "trial"),
                                    os.path.join(self.args.keep_failures, "%s-%d" % (name, at)), dirs_exist_ok=True)
        return row


def print_table(rows):
    print("%-18s %6s %6s %6s %6s  %s" % ("operation", "calls", "trials", "kills", "failed", "failure kinds"))
    for r in rows:
        kinds = ", ".join("%s:%d" % kv for kv in sorted(r["kinds"].items())) or "-"
        print("%-18s %6d %6d %6d %6d  %s" % (r["op"], r["calls"], r["trials"], r["kills"], r["failed"], kinds))
    total = sum(r["trials"] for r in rows)
    print("total trials %d, kills %d, failed %d" % (total, sum(r["kills"] for r in rows), sum(r["failed"] for r in rows)))
    for r in rows:
        if r.get("outcomes"):
            print("  %s ended with: %s" % (r["op"], ", ".join("%s:%d" % kv for kv in sorted(r["outcomes"].items()))))
    for r in rows:
        for example in r["examples"]:
            print("  %s at call %d: %s" % (r["op"], example["at"], example["failures"]))


def start_upstream(args, work):
    canned = os.path.join(work, "canned")
    prepare_canned(canned)
    if "self_update" in args.names:
        prepare_update_release(args, canned)
    ca = os.path.join(work, "upstream-ca.pem")
    proc, args.proxy = start_fake_upstream(args.fake_upstream, canned, os.path.join(work, "upstream-port"), ca,
                                           os.path.join(work, "upstream.log"))
    args.ca_bundle = ca
    args.upstream_pid = proc.pid
    return proc


def prepare_canned(canned):
    """Lays out what the operations download from the fake upstream."""
    # The mod platforms' canned answers and files of the tests.
    shutil.copytree(os.path.join(ROOT, "tests", "fixtures", "platform_canned"), canned, dirs_exist_ok=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--trials", type=int, default=1000, help="in all, spread over the operations")
    parser.add_argument("--seed", type=int, default=37, help="of the kill points drawn")
    parser.add_argument("--exe", default=DEFAULT_EXE, help="the panel (default: the release build, made when missing)")
    parser.add_argument("--test-build", default=os.path.join(ROOT, "build", "test"))
    parser.add_argument("--library", help="the injection library (default: in the test build)")
    parser.add_argument("--java-home", help="the fake Java home (default: in the test build)")
    parser.add_argument("--fake-upstream", help="the fake upstream executable (default: in the test build)")
    parser.add_argument("--update-exe", help="the update drill panel, the old executable of the self-update "
                                             "(default: in the test build)")
    parser.add_argument("--ops", help="comma-separated operations (default: all)")
    parser.add_argument("--min-per-op", type=int, default=30, help="trials per operation at least, when --trials allows")
    parser.add_argument("--work", help="scratch folder (default: a new temporary one, removed)")
    parser.add_argument("--keep-failures", help="copy each failed trial's folder here")
    parser.add_argument("--list", action="store_true")
    args = parser.parse_args()
    if args.list:
        print("\n".join(OPS))
        return 0
    names = args.ops.split(",") if args.ops else list(OPS)
    unknown = [n for n in names if n not in OPS]
    if unknown:
        parser.error("unknown operations: " + ", ".join(unknown))
    if not os.path.exists(args.exe) and args.exe == DEFAULT_EXE:
        # The release build, made as the other benchmarks make it.
        built = subprocess.run(["bash", "-c", "source bench/bench_common.sh && release_executable"], cwd=ROOT,
                               stdout=subprocess.PIPE, text=True)
        if built.returncode == 0:
            args.exe = built.stdout.strip()
    args.exe = os.path.realpath(args.exe)
    args.java_home = args.java_home or os.path.join(args.test_build, "tests", "fixtures", "fake-java-home")
    args.fake_upstream = args.fake_upstream or os.path.join(args.test_build, "tests", "fixtures", "fake_upstream_exe",
                                                            "fake-upstream")
    args.library = args.library or os.path.join(args.test_build, "tests", "libdravik_kill_at_call.so")
    args.update_exe = os.path.realpath(args.update_exe or os.path.join(
        args.test_build, "tests", "fixtures", "update_drill_panel", "dravik-server-update-drill"))
    args.names = names
    needed = [args.exe, args.java_home, args.library, args.fake_upstream]
    if "self_update" in names:
        needed.append(args.update_exe)
    for path in needed:
        if not os.path.exists(path):
            parser.error("missing: %s (build the test build's dravik_kill_at_call, fake-java and fake-upstream "
                         "targets)" % path)
    per_op = max(args.trials // len(names), 1)
    if args.trials >= args.min_per_op * len(names):
        per_op = max(per_op, args.min_per_op)
    extra = args.trials - per_op * len(names)

    become_subreaper()
    own_work = args.work is None
    args.work = args.work or tempfile.mkdtemp(prefix="dravik-inject-")
    os.makedirs(args.work, exist_ok=True)
    args.proxy = None
    args.upstream_pid = None
    upstream = start_upstream(args, args.work)
    rng = random.Random(args.seed)
    rows = []
    started = time.monotonic()
    try:
        runner = Runner(args)
        for i, name in enumerate(names):
            count = per_op + (1 if i < extra else 0)
            try:
                row = runner.run_op(name, count, rng)
            except Exception:
                row = {"op": name, "calls": 0, "trials": 0, "kills": 0, "failed": 1, "kinds": {"harness": 1},
                       "examples": [{"at": 0, "failures": [traceback.format_exc()[-1500:]]}]}
            rows.append(row)
            print("%s: %d trials, %d failed (%.0f s so far)" % (name, row["trials"], row["failed"], time.monotonic() - started),
                  file=sys.stderr, flush=True)
    finally:
        if upstream:
            upstream.terminate()
            upstream.wait()
        if own_work:
            shutil.rmtree(args.work, ignore_errors=True)
    print_table(rows)
    return 1 if any(r["failed"] for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
