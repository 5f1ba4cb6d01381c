#!/usr/bin/env python3
"""Long honest and hostile traffic against one panel on loopback, its
figures checked against goals; the driver of soak.sh, load.sh and the
reliability_soak ctest.

  traffic.py soak --exe <dravik-server> --java-home <fake java home> [--seconds N] [--ci]
  traffic.py load --exe <dravik-server> --java-home <fake java home> [--seconds N]

Prints a table of figures and goals; exits 1 when a goal is missed.
Instances run the fake game server in echo mode, so every ticketed relay
is checked byte for byte. Clients bind to addresses across 127.0.0.0/8, so
the panel's per-address caps see many sources."""
import argparse
import asyncio
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from panel_setup import free_port, scaled, start_panel_on_free_ports  # noqa: E402
from traffic_roles import ROLES  # noqa: E402

MIB = 1024 * 1024
READY_LINE = "Server manager ready."
# Each game source holds at most this many connections (the panel allows 25).
PER_ADDRESS = 20


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = hard if hard != resource.RLIM_INFINITY else 65536
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, 65536), hard))


# -- the panel -------------------------------------------------------------------------------------

class Panel:
    def __init__(self, exe, java_home, work):
        self.exe = exe
        self.java_home = java_home
        self.work = work
        self.data = os.path.join(work, "data")
        os.makedirs(self.data)
        self.web_port = self.mc_port = self.public_port = None
        self.process = None
        self.log_path = os.path.join(work, "panel.log")
        open(self.log_path, "a").close()
        self.started_at = 0
        self.token = None

    def start_on_free_ports(self):
        """The first start, on new ports until the panel bound them all."""
        def launch(ports):
            self.web_port, self.mc_port, self.public_port = ports
            self.start()
        start_panel_on_free_ports(self.data, "traffic", launch, lambda: self.log_text()[self.started_at:], self.stop)

    def start(self):
        env = {k: v for k, v in os.environ.items() if k.startswith(("ASAN_", "UBSAN_", "LSAN_", "PATH", "LANG"))}
        env.update({"TOVRIN_DATA_DIR": self.data, "TOVRIN_JAVA_HOME": self.java_home, "NO_COLOR": "1",
                    "DRAVIK_LOG": "info", "HOME": self.work,
                    # No instance reaches the internet; the proxy is a closed loopback port.
                    "https_proxy": f"http://127.0.0.1:{free_port()}", "NO_PROXY": "127.0.0.1,localhost"})
        log = open(self.log_path, "a")
        # A restart appends: only what this start printed counts.
        self.started_at = offset = len(self.log_text())
        self.process = subprocess.Popen([self.exe], cwd=self.work, env=env, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + scaled(60)
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"the panel exited with {self.process.returncode}:\n{self.log_tail()}")
            if READY_LINE in self.log_text()[offset:]:
                return
            time.sleep(0.1)
        raise RuntimeError(f"the panel was not ready within {scaled(60):g} s:\n{self.log_tail()}")

    def stop(self, timeout=scaled(60)):
        """SIGTERM, and its exit code (a sanitizer's leak report makes it non-zero)."""
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else 0
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return "killed after no exit in %d s" % timeout

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def log_tail(self, lines=40):
        return "\n".join(self.log_text().splitlines()[-lines:])

    def password(self):
        with open(os.path.join(self.data, "initial-admin-password")) as f:
            return f.readline().strip()

    def call(self, method, path, body=None, token=None, expect=(200, 201, 202, 204)):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.web_port}{path}", data=data, method=method)
        if body is not None:
            request.add_header("Content-Type", "application/json")
        if token or self.token:
            request.add_header("Authorization", f"Bearer {token or self.token}")
        try:
            with urllib.request.urlopen(request, timeout=scaled(60)) as reply:
                status, text = reply.status, reply.read()
        except urllib.error.HTTPError as error:
            status, text = error.code, error.read()
        if expect and status not in expect:
            raise RuntimeError(f"{method} {path}: {status} {text[:300]!r}")
        return json.loads(text) if text.strip().startswith(b"{") or text.strip().startswith(b"[") else text

    def sign_in(self):
        self.token = self.call("POST", "/api/auth/login", {"username": "admin", "password": self.password()})["token"]
        return self.token

    def server_folder(self, instance):
        return os.path.join(self.data, "instances", instance, "server")

    def sample(self):
        """(RSS in MiB, open descriptors) from /proc."""
        pid = self.process.pid
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        return rss / 1024, len(os.listdir(f"/proc/{pid}/fd"))


def prepare_instances(panel, names, sleeping):
    """Creates the instances with the fake game server in echo mode; those in `sleeping` are
    left asleep (stopped for idleness, recorded while the panel is down). Returns name -> id."""
    ids = {}
    for name in names:
        created = panel.call("POST", "/api/instances", {"name": name, "mcVersion": "1.20.1", "loaderType": "vanilla"})
        ids[name] = created["id"]
        folder = panel.server_folder(created["id"])
        os.makedirs(folder, exist_ok=True)
        open(os.path.join(folder, "server.jar"), "w").close()
        with open(os.path.join(folder, "fake-server-control.json"), "w") as f:
            json.dump({"relay_echo": True, "max_connections": 1100, "max_lifetime_ms": 3_600_000}, f)
        panel.call("POST", f"/api/instances/{created['id']}/eula", {"accepted": True})
    panel.stop()
    for name in names:
        folder = panel.server_folder(ids[name])
        with open(os.path.join(folder, "server.properties"), "a") as f:
            f.write("max-players=5000\n")
        record_path = os.path.join(panel.data, "instances", ids[name], "instance.json")
        with open(record_path) as f:
            record = json.load(f)
        # Free ports of our own, so another panel on the machine (a test's) cannot take them.
        record["internalMcPort"], record["externalMcPort"] = free_port(), free_port()
        if name in sleeping:
            record["lastShutdownReason"] = "idle"
        with open(record_path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(record_path + ".tmp", record_path)
    panel.start()
    panel.sign_in()
    return ids


def start_and_wait(panel, instance, host):
    panel.call("POST", f"/api/instances/{instance}/start")
    deadline = time.monotonic() + scaled(60)
    while time.monotonic() < deadline:
        view = panel.call("GET", f"/api/instances/{instance}")
        if reachable(panel.public_port, host):
            return
        time.sleep(0.2)
    raise RuntimeError(f"instance {host} did not come up: {view}\n{panel.log_tail()}")


def reachable(port, host):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from traffic_wire import frame, handshake
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(handshake(host, 1) + frame(0x00))
            return b"1.20.4" in s.recv(4096)
    except OSError:
        return False


def starts_of(panel, name):
    return panel.log_text().count(f"Instance '{name}' started on internal port")


# -- roles in processes of their own ---------------------------------------------------------------

def spawn(role, spec, work):
    out = open(os.path.join(work, f"{role}.json"), "w+")
    process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "role", role, json.dumps(spec)],
                               stdout=out, stderr=open(os.path.join(work, f"{role}.err"), "w"))
    return process, out


def collect(running, timeout):
    results = {}
    for role, (process, out) in running.items():
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        out.seek(0)
        text = out.read()
        try:
            results[role] = json.loads(text)
        except json.JSONDecodeError:
            err = open(out.name[:-5] + ".err").read()
            results[role] = {"counts": {}, "errors": [f"{role} driver failed: {err[-2000:]}"], "transport_errors": 1,
                             "server_errors": 0, "samples": []}
    return results


def run_role(role, spec):
    raise_descriptor_limit()
    record = asyncio.run(ROLES[role](json.loads(spec)))
    json.dump(record, sys.stdout)


# -- figures ---------------------------------------------------------------------------------------

class Report:
    def __init__(self, title):
        self.title = title
        self.rows = []

    def add(self, name, value, goal="", passed=None):
        self.rows.append((name, value, goal, passed))

    def check(self, name, value, goal, passed):
        self.add(name, value, goal, bool(passed))

    def missed(self):
        return [row for row in self.rows if row[3] is False]

    def print(self):
        width = max(len(r[0]) for r in self.rows)
        vwidth = max(len(str(r[1])) for r in self.rows)
        print(f"\n{self.title}")
        print(f"{'figure':{width}}  {'value':>{vwidth}}  {'goal':24}  result")
        for name, value, goal, passed in self.rows:
            mark = "" if passed is None else ("ok" if passed else "MISSED")
            print(f"{name:{width}}  {str(value):>{vwidth}}  {goal:24}  {mark}")


def totals(results):
    transport = sum(r["transport_errors"] for r in results.values())
    server = sum(r["server_errors"] for r in results.values())
    errors = [f"{role}: {count} x {kind}" for role, r in results.items() for kind, count in r.get("kinds", {}).items()]
    errors += [f"{role}: {e}" for role, r in results.items() for e in r["errors"]]
    return transport, server, errors


def percentile(values, fraction):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def settled_descriptors(panel, seconds=3):
    """The fewest descriptors seen over a few seconds: start-up's passing ones left out."""
    fewest = panel.sample()[1]
    for _ in range(int(seconds / 0.25)):
        time.sleep(0.25)
        fewest = min(fewest, panel.sample()[1])
    return fewest


def descriptor_targets(panel):
    """What each open descriptor of the panel points at."""
    folder = f"/proc/{panel.process.pid}/fd"
    targets = []
    for fd in os.listdir(folder):
        try:
            targets.append(os.readlink(os.path.join(folder, fd)))
        except OSError:
            continue
    return targets


def descriptor_kinds(panel):
    """Open descriptors by kind (socket, pipe, anon_inode:..., files by folder)."""
    kinds = {}
    for target in descriptor_targets(panel):
        kind = target.split(":")[0] if ":" in target and not target.startswith("/") else os.path.dirname(target)
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


TCP_STATES = {"01": "established", "02": "syn-sent", "03": "syn-recv", "04": "fin-wait1", "05": "fin-wait2",
              "06": "time-wait", "07": "close", "08": "close-wait", "09": "last-ack", "0A": "listen", "0B": "closing"}


def socket_kinds(panel):
    """The panel's TCP sockets by state and by the port on either end that names them."""
    inodes = {target[8:-1] for target in descriptor_targets(panel) if target.startswith("socket:[")}
    names = {panel.web_port: "web", panel.public_port: "public"}
    kinds = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[9] not in inodes:
                    continue
                local, remote = int(fields[1].split(":")[1], 16), int(fields[2].split(":")[1], 16)
                role = names.get(local) or (f"to {names[remote]}" if remote in names else
                                            ("to instance" if 25000 <= remote < 26000 else
                                             ("instance port" if 25000 <= local < 26000 else "other")))
                kind = f"{TCP_STATES.get(fields[3], fields[3])} {role}"
                kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def wait_descriptors_back(panel, start, slack, limit=30):
    deadline = time.monotonic() + scaled(limit)
    fds = panel.sample()[1]
    while time.monotonic() < deadline and abs(fds - start) > slack:
        time.sleep(0.5)
        fds = panel.sample()[1]
    return fds


def begin_traffic(panel, seconds):
    """Once the set-up has settled: RSS and descriptors at the start, the run's start and end
    (monotonic, shared by the role processes), and what every role is told."""
    time.sleep(2)
    rss, fds = panel.sample()
    began = time.monotonic()
    end = began + seconds
    return rss, fds, began, end, {"web_port": panel.web_port, "public_port": panel.public_port, "end": end}


# -- soak --------------------------------------------------------------------------------------------

def soak(args, panel, work):
    ids = prepare_instances(panel, ["Relay", "Sleeper"], {"Sleeper"})
    start_and_wait(panel, ids["Relay"], "relay")
    tokens = [panel.sign_in() for _ in range(5)]
    seconds = args.seconds
    # The debug build with sanitizers is several times slower: fewer clients, the same kinds.
    connections = args.connections or (100 if args.ci else 300)
    api_clients = 20 if args.ci else 50
    relay_bytes = (256 * 1024) if args.ci else MIB
    rss_start, fds_start, began, end, common = begin_traffic(panel, seconds)
    running = {
        "soak_game": spawn("soak_game", {**common, "connections": connections, "per_address": PER_ADDRESS,
                                         "running_host": "relay", "sleeping_host": "sleeper",
                                         "relay_bytes": relay_bytes}, work),
        "api": spawn("api", {**common, "clients": api_clients, "tokens": tokens, "instance": ids["Relay"],
                             "files": True, "consoles": True, "pause": 0.5, "per_address": 50}, work),
        "failed_logins": spawn("failed_logins", {**common, "rate": 50, "sources": 1}, work),
        "admin": spawn("admin", {**common, "password": panel.password(), "every": 10}, work),
    }
    samples = []
    interval = args.sample_seconds
    next_sample = began
    while time.monotonic() < end:
        if time.monotonic() >= next_sample:
            samples.append((time.monotonic() - began, *panel.sample()))
            next_sample += interval
        time.sleep(0.2)
    samples.append((time.monotonic() - began, *panel.sample()))
    results = collect(running, scaled(120))
    fds_after = wait_descriptors_back(panel, fds_start, 5)
    rss_after = panel.sample()[0]
    stopped = panel.stop()

    report = Report(f"soak: {seconds:.0f} s, {connections} game connections, {api_clients} API clients, "
                    f"50 failed logins/s, admin every 10 s")
    for t, rss, fds in samples:
        report.add(f"  t={t:5.0f} s RSS MiB / descriptors", f"{rss:.1f} / {fds}")
    # From minute 1 on; a run shorter than three minutes counts from its first sixth.
    baseline_at = 60 if seconds >= 180 else seconds / 6
    baseline = next((s for s in samples if s[0] >= baseline_at), samples[0])
    growth = samples[-1][1] - baseline[1]
    report.add("RSS at start of traffic (MiB)", f"{rss_start:.1f}")
    if args.ci:
        # The sanitizer's quarantine keeps freed memory for a while: RSS only
        # grows there, and LeakSanitizer at exit stands in for this goal.
        report.add(f"RSS growth t={baseline[0]:.0f} s to end (MiB)", f"{growth:.1f}", "reported only")
    else:
        report.check(f"RSS growth t={baseline[0]:.0f} s to end (MiB)", f"{growth:.1f}", "<= 16", growth <= 16)
    peak_fds = max(s[2] for s in samples)
    # Held: the game connections, and each API client's keep-alive connection and console.
    held = connections + 2 * api_clients
    limit = fds_start + held + 64
    report.check("descriptors peak", peak_fds, f"< {limit} (start {fds_start} + {held} + 64)",
                 peak_fds < limit)
    report.check("descriptors after", fds_after, f"{fds_start} +- 5", abs(fds_after - fds_start) <= 5)
    transport, server, errors = totals(results)
    report.check("transport errors", transport, "0", transport == 0)
    report.check("5xx answers", server, "0", server == 0)
    admin = [d for _, d in results["admin"]["samples"]]
    worst = max(admin) if admin else float("nan")
    if args.ci:
        # Speed is judged on the release build (soak.sh); here each sign-in
        # must be answered, a hang being bounded by the request's timeout.
        report.check("admin sign-ins (count, slowest s)", f"{len(admin)}, {worst:.3f}", "answered (time reported only)",
                     bool(admin))
    else:
        report.check("admin sign-ins (count, slowest s)", f"{len(admin)}, {worst:.3f}", "<= 1 s",
                     admin and worst <= 1.0)
    failed = results["failed_logins"]["counts"]
    report.add("failed logins sent / 401 / 429", f"{failed.get('sent', 0)} / {failed.get('failed login 401', 0)} / "
               f"{failed.get('failed login 429', 0)}")
    game = results["soak_game"]["counts"]
    report.add("relays / MiB checked", f"{game.get('relays', 0)} / {game.get('relay bytes checked', 0) / MIB:.0f}")
    report.add("pings / sleeping statuses", f"{game.get('pings', 0)} / {game.get('sleeping statuses', 0)}")
    report.add("junk / silent dropped", f"{game.get('junk dropped', 0)} / {game.get('silent dropped', 0)}")
    api = results["api"]
    latencies = [d for _, d in api["samples"]]
    report.add("API requests / p99 ms", f"{len(latencies)} / {percentile(latencies, 0.99) * 1000:.1f}")
    report.add("console sessions / frames / pings answered", f"{api['counts'].get('console sessions', 0)} / "
               f"{api['counts'].get('console frames', 0)} / {api['counts'].get('console pings answered', 0)}")
    report.add("RSS after (MiB)", f"{rss_after:.1f}")
    report.check("panel exit (SIGTERM)", stopped, "0", stopped == 0)
    return report, errors


# -- load ----------------------------------------------------------------------------------------------

def load(args, panel, work):
    sleepers = ["Sleeper One", "Sleeper Two"]
    hosts = ["sleeper-one", "sleeper-two"]
    ids = prepare_instances(panel, ["Relay", *sleepers], set(sleepers))
    fds_stopped = settled_descriptors(panel)
    start_and_wait(panel, ids["Relay"], "relay")
    # What a running instance holds (its pipes, its console); each woken sleeper adds as much.
    instance_fds = settled_descriptors(panel) - fds_stopped
    tokens = [panel.sign_in() for _ in range(10)]
    burst = 20
    held = args.connections or 880
    signals = os.path.join(work, "signals")
    os.makedirs(signals)
    seconds = args.seconds
    rss_start, fds_start, began, end, common = begin_traffic(panel, seconds)
    running = {
        "api": spawn("api", {**common, "clients": 200, "tokens": tokens, "instance": ids["Relay"], "files": False,
                             "pause": 0.1, "per_address": 50}, work),
        "load_game": spawn("load_game", {**common, "signals": signals, "sleepers": hosts, "burst": burst,
                                         "held": held, "per_address": PER_ADDRESS, "running_host": "relay",
                                         "relay_bytes": 64 * 1024, "pingers": 20}, work),
    }

    def signal_file(name):
        open(os.path.join(signals, name), "w").close()

    def wait_file(name, limit):
        path = os.path.join(signals, name)
        deadline = time.monotonic() + limit
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.1)
        return open(path).read() if os.path.exists(path) else None

    # A quarter of the run without game traffic, as the API's reference.
    quiet_until = began + seconds / 4
    time.sleep(max(0, quiet_until - time.monotonic()))
    fds_quiet = panel.sample()[1]
    rounds = []
    # The last round ends early enough that its descriptors are counted while the API clients still run.
    round_time = (end - 15 - quiet_until) / 2
    for number in (1, 2):
        round_end = quiet_until + number * round_time
        rss_before, fds_before = panel.sample()
        loaded_from = time.monotonic()
        signal_file(f"open-{number}")
        opened = wait_file(f"held-{number}", max(30, round_end - time.monotonic()))
        rss_held, fds_held = panel.sample()
        time.sleep(max(0, round_end - 3 - time.monotonic()))
        signal_file(f"release-{number}")
        wait_file(f"closed-{number}", 30)
        loaded_to = time.monotonic()
        # Back to what they were before the round, plus what the woken sleeper holds.
        fds_expected = fds_before + instance_fds // 2
        fds_back = wait_descriptors_back(panel, fds_expected, instance_fds // 2 + 5, 20)
        kinds_back = {**descriptor_kinds(panel), **socket_kinds(panel)}
        rss_back = panel.sample()[0]
        rounds.append({"opened": json.loads(opened) if opened else {"held": 0, "seconds": float("nan")},
                       "rss_before": rss_before, "rss_held": rss_held, "fds_held": fds_held, "fds_back": fds_back,
                       "rss_back": rss_back, "fds_expected": fds_expected, "kinds": kinds_back, "from": loaded_from, "to": loaded_to,
                       "starts": starts_of(panel, sleepers[number - 1])})
    results = collect(running, scaled(120))
    fds_expected = fds_start + len(rounds) * instance_fds // 2
    slack = len(rounds) * instance_fds // 2 + 5
    fds_end = wait_descriptors_back(panel, fds_expected, slack, 20)
    stopped = panel.stop()

    report = Report(f"load: {seconds:.0f} s, {held} held relays + a {burst}-login burst per round, "
                    "20 status pingers, 200 API clients")
    report.add("RSS / descriptors before traffic", f"{rss_start:.1f} / {fds_start}")
    report.add("descriptors of a running instance (at most)", instance_fds)
    report.add("descriptors with the API clients connected", fds_quiet)
    for number, r in enumerate(rounds, start=1):
        report.check(f"round {number}: connections held", r["opened"]["held"], f"= {held + burst}",
                     r["opened"]["held"] == held + burst)
        report.add(f"round {number}: seconds to open all", f"{r['opened']['seconds']:.1f}")
        added = r["rss_held"] - rss_start
        report.check(f"round {number}: RSS held - start (MiB)", f"{added:.1f}", "<= 40", added <= 40)
        report.add(f"round {number}: descriptors held", r["fds_held"])
        low, high = r["fds_expected"] - instance_fds // 2 - 5, r["fds_expected"] + instance_fds // 2 + 5
        report.check(f"round {number}: descriptors after", r["fds_back"],
                     f"{low}..{high} (before + a sleeper)", low <= r["fds_back"] <= high)
        if not low <= r["fds_back"] <= high:
            report.add(f"round {number}: descriptors by kind", json.dumps(r["kinds"]))
        report.check(f"round {number}: starts of the sleeper", r["starts"], "1", r["starts"] == 1)
    report.check("descriptors after the run", fds_end,
                 f"{fds_expected - slack}..{fds_expected + slack} (start + woken)", abs(fds_end - fds_expected) <= slack)
    between = rounds[1]["rss_held"] - rounds[0]["rss_held"]
    report.check("RSS held round 2 - round 1 (MiB)", f"{between:.1f}", "<= 2", between <= 2)
    transport, server, errors = totals(results)
    report.check("transport errors", transport, "0", transport == 0)
    report.check("5xx answers", server, "0", server == 0)
    game = results["load_game"]["counts"]
    report.add("relay MiB checked byte for byte", f"{game.get('relay bytes checked', 0) / MIB:.0f}")
    report.check("relays with differing bytes", game.get("relay bytes differ", 0), "0",
                 game.get("relay bytes differ", 0) == 0)
    report.add("status pings", game.get("pings", 0))
    samples = results["api"]["samples"]
    quiet = [d for t, d in samples if began + 2 <= t < quiet_until]
    busy = [d for t, d in samples if any(r["from"] <= t < r["to"] for r in rounds)]
    p_quiet, p_busy = percentile(quiet, 0.99) * 1000, percentile(busy, 0.99) * 1000
    report.add("API requests quiet / under game load", f"{len(quiet)} / {len(busy)}")
    report.check("API p99 quiet / under load (ms)", f"{p_quiet:.1f} / {p_busy:.1f}", "load <= 2x quiet",
                 p_busy <= 2 * p_quiet)
    report.check("panel exit (SIGTERM)", stopped, "0", stopped == 0)
    return report, errors


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "role":
        return run_role(sys.argv[2], sys.argv[3])
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["soak", "load"])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--java-home", required=True)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--connections", type=int, default=0)
    parser.add_argument("--sample-seconds", type=float, default=10)
    parser.add_argument("--ci", action="store_true", help="scaled for the sanitizer build")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    if args.seconds is None:
        args.seconds = 600 if args.mode == "soak" else 60
    raise_descriptor_limit()
    work = tempfile.mkdtemp(prefix=f"dravik-{args.mode}-")
    panel = Panel(os.path.realpath(args.exe), os.path.realpath(args.java_home), work)
    try:
        panel.start_on_free_ports()
        panel.sign_in()
        report, errors = (soak if args.mode == "soak" else load)(args, panel, work)
    except Exception:
        panel.stop()
        print(f"panel log tail:\n{panel.log_tail()}", file=sys.stderr)
        raise
    finally:
        panel.stop()
    report.print()
    if errors:
        print("\nfirst errors:")
        for error in errors[:30]:
            print("  " + error)
    missed = report.missed()
    if args.keep or missed:
        print(f"\nwork folder kept: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    if missed:
        print("\nMISSED: " + "; ".join(row[0] for row in missed))
        return 1
    print("\nall goals met")
    return 0


if __name__ == "__main__":
    sys.exit(main() or 0)
