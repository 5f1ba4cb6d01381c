#!/usr/bin/env python3
"""Hands every hostile archive of bomb_cases.py to a running panel over HTTP
and checks, per case: the status and sentence, the time, the growth of the
panel's peak resident set (VmHWM, reset before each case), and that nothing
was written outside staging: a sentinel tree beside the data folder and the
instance's folder hash the same before and after a refusal, and no planted
escape name turns up outside staging.

  bomb_runner.py --exe PANEL --fake-upstream EXE [--rss-goal-mib 128]
                 [--seconds-goal 10] [--only REGEX] [--keep]

A goal of 0 checks nothing (the test suite's run, where only a request's
timeout bounds a hang). Prints one row per case and exits 1 when any goal is
missed."""

import argparse
import concurrent.futures
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bomb_cases import CASES, ESCAPE_MARK, MRPACK_MOD, MRPACK_MOD_PATH, RESTORE_CEILING  # noqa: E402
from panel_setup import scaled, start_fake_upstream, start_panel_on_free_ports  # noqa: E402

# A bound on a hung request, never a speed goal.
REQUEST_TIMEOUT = scaled(120)


def tree_digest(root, skip=()):
    """Each entry's kind, mode, size, time and content hash, by path."""
    found = {}
    if not os.path.lexists(root):
        return found
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(rel_folder, d)) not in skip]
        for name in files + dirs:
            path = os.path.join(folder, name)
            rel = os.path.normpath(os.path.join(rel_folder, name))
            if rel in skip:
                continue
            st = os.lstat(path)
            # A folder's time moves when a temporary file comes and goes in it.
            plain_folder = os.path.isdir(path) and not os.path.islink(path)
            sign = (st.st_mode, st.st_size, 0 if plain_folder else st.st_mtime_ns)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    sign += (hashlib.sha256(f.read()).hexdigest(),)
            found[rel] = sign
    return found


def changed(before, after):
    return sorted(k for k in before.keys() | after.keys() if before.get(k) != after.get(k))


def plant_sentinel(root):
    os.makedirs(os.path.join(root, "nested", "deeper"), exist_ok=True)
    for i, rel in enumerate(["keep.txt", "nested/keep.bin", "nested/deeper/keep.json"]):
        with open(os.path.join(root, rel), "wb") as f:
            f.write(f"sentinel {i}\n".encode() * (i + 1))
    os.symlink("keep.txt", os.path.join(root, "link"))


def links_in(root):
    return sorted(os.path.join(folder, n) for folder, dirs, files in os.walk(root)
                  for n in files + dirs if os.path.islink(os.path.join(folder, n)))


def escapes(roots, below, at):
    """Files named after the escape mark anywhere but strictly below the
    folders `below` (an import's own folder in the staging root) or right in
    the folders `at` (a mod kept under its last name)."""
    found = []
    for root in roots:
        for folder, dirs, files in os.walk(root):
            if folder in at or any(folder.startswith(b + os.sep) for b in below):
                continue
            found += [os.path.join(folder, n) for n in files + dirs if n.startswith(ESCAPE_MARK)]
    for absolute in (f"/tmp/{ESCAPE_MARK}", f"/{ESCAPE_MARK}"):
        if os.path.lexists(absolute):
            found.append(absolute)
    return found


def proc_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Panel:
    def __init__(self, port, token=None):
        self.port, self.token = port, token

    def request(self, method, path, body=b"", headers=None, timeout=REQUEST_TIMEOUT):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        all_headers = {"Content-Length": str(len(body))}
        if self.token:
            all_headers["Authorization"] = f"Bearer {self.token}"
        all_headers.update(headers or {})
        try:
            conn.request(method, path, body=body, headers=all_headers)
            reply = conn.getresponse()
            return reply.status, reply.read().decode("utf-8", "replace")
        finally:
            conn.close()

    def json(self, method, path, value):
        return self.request(method, path, json.dumps(value).encode(), {"Content-Type": "application/json"})

    def upload(self, path, filename, data, field="file"):
        boundary = uuid.uuid4().hex
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; filename=\"{filename}\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
        return self.request("POST", path, body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})


def guarded(call):
    try:
        return call()
    except (OSError, http.client.HTTPException) as error:
        return 0, f"transport: {error}"


def sentence(text):
    try:
        value = json.loads(text)
    except ValueError:
        return text.strip()
    if isinstance(value, dict):
        for key in ("error", "message"):
            if isinstance(value.get(key), str):
                return value[key]
    return text.strip()


class Run:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="bombs-")
        self.data = os.path.join(self.work, "data")
        self.sentinel = os.path.join(self.work, "sentinel")
        self.canned = os.path.join(self.work, "upstream", "canned")
        self.procs = []

    def start(self):
        plant_sentinel(self.sentinel)
        # The upstream makes its certificate for the hosts it finds at start.
        for host in ("api.modrinth.com", "cdn.modrinth.com"):
            os.makedirs(os.path.join(self.canned, host))
        mod_path = os.path.join(self.canned, "cdn.modrinth.com", MRPACK_MOD_PATH)
        os.makedirs(os.path.dirname(mod_path))
        with open(mod_path, "wb") as f:
            f.write(MRPACK_MOD)
        upstream_dir = os.path.dirname(self.canned)
        upstream, proxy = start_fake_upstream(self.args.fake_upstream, self.canned, os.path.join(upstream_dir, "port"),
                                              os.path.join(upstream_dir, "ca.pem"), os.path.join(upstream_dir, "log"))
        self.procs.append(upstream)

        os.makedirs(self.data)
        env = dict(os.environ, TOVRIN_DATA_DIR=self.data, NO_COLOR="1", DRAVIK_LOG="warn", HTTPS_PROXY=proxy,
                   https_proxy=proxy, CURL_CA_BUNDLE=os.path.join(upstream_dir, "ca.pem"),
                   ZIP_MAX_UNCOMPRESSED_BYTES=str(RESTORE_CEILING))
        run_dir = os.path.join(self.work, "run")
        os.makedirs(run_dir)
        self.log = open(os.path.join(self.work, "panel.log"), "w")
        start_panel_on_free_ports(self.data, "bombs", lambda ports: self.launch(ports[0], run_dir, env),
                                  lambda: self.tail(), self.drop_panel)
        password_file = os.path.join(self.data, "initial-admin-password")
        password = open(password_file).readline().strip()
        status, text = self.panel.json("POST", "/api/auth/login", {"username": "admin", "password": password})
        if status != 200:
            raise SystemExit(f"login answered {status}: {text}")
        self.panel.token = json.loads(text)["token"]
        status, text = self.panel.json("POST", "/api/instances",
                                       {"name": "Bombs", "mcVersion": "1.20.1", "loaderType": "vanilla"})
        if status not in (200, 201):
            raise SystemExit(f"instance create answered {status}: {text}")
        self.instance = json.loads(text)["id"]
        self.instance_dir = os.path.join(self.data, "instances", self.instance)
        if not os.path.isdir(self.instance_dir):
            raise SystemExit(f"no instance folder at {self.instance_dir}")

    def launch(self, web, run_dir, env):
        """Starts the panel on admin port `web` and waits until it answers."""
        self.log.seek(0)
        self.log.truncate()
        self.panel_proc = subprocess.Popen([self.args.exe], cwd=run_dir, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        self.procs.append(self.panel_proc)
        self.panel = Panel(web)
        password_file = os.path.join(self.data, "initial-admin-password")
        deadline = time.time() + scaled(60)
        while True:
            if self.panel_proc.poll() is not None:
                raise RuntimeError(f"the panel exited: {self.tail()}")
            if os.path.exists(password_file):
                try:
                    self.panel.request("GET", "/api/auth/me")
                    return
                except OSError:
                    pass
            if time.time() > deadline:
                raise RuntimeError("the panel did not come up")
            time.sleep(0.2)

    def drop_panel(self):
        if self.panel_proc.poll() is None:
            self.panel_proc.kill()
            self.panel_proc.wait()

    def tail(self):
        if hasattr(self, "log"):
            self.log.flush()
        with open(os.path.join(self.work, "panel.log"), errors="replace") as f:
            return "".join(f.readlines()[-20:])

    def stop(self):
        """Stops the panel and the upstream; the panel's exit status (0 when
        it never started)."""
        status = 0
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=scaled(60))
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            if proc is getattr(self, "panel_proc", None):
                status = proc.returncode
        if status != 0 or self.args.keep:
            if status != 0:
                print(self.tail())
            print(f"kept {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)
        return status

    # --- the operations a case can name -------------------------------------

    def prepare(self, case, index, data):
        """Set-up outside the measured part; returns the measured call."""
        base = f"/api/instances/{self.instance}"
        p = self.panel
        if case.route == "import":
            return lambda: p.upload("/api/instances/import/analyze", "server.zip", data)
        if case.route == "pack":
            return lambda: p.upload(f"{base}/resourcepacks/upload", f"bomb{index}.zip", data)
        if case.route == "mod":
            return lambda: p.upload(f"{base}/mods/upload", f"bomb{index}.jar", data)
        if case.route == "icon":
            return lambda: p.upload(f"{base}/branding/icon", "icon.png", data)
        if case.route == "mrpack":
            project = f"bomb{index}"
            url = f"https://cdn.modrinth.com/data/{project}/versions/v1/pack.mrpack"
            folder = os.path.join(self.canned, "cdn.modrinth.com", "data", project, "versions", "v1")
            os.makedirs(folder)
            with open(os.path.join(folder, "pack.mrpack"), "wb") as f:
                f.write(data)
            api = os.path.join(self.canned, "api.modrinth.com", "v2", "project", project)
            os.makedirs(api)
            version = {"id": "v1", "project_id": project, "name": "bomb", "version_number": "1",
                       "game_versions": ["1.20.1"], "loaders": ["fabric"],
                       "files": [{"url": url, "filename": "pack.mrpack", "primary": True, "size": len(data),
                                  "hashes": {"sha1": hashlib.sha1(data).hexdigest(),
                                             "sha512": hashlib.sha512(data).hexdigest()}}]}
            with open(os.path.join(api, "version"), "w") as f:
                json.dump([version], f)
            return lambda: p.json("POST", f"{base}/modpacks/install", {"projectId": project})
        if case.route == "restore":
            backup_id = f"backup-{1000 + index}-0"
            folder = os.path.join(self.data, "backups", self.instance)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, backup_id + ".tar.lz4"), "wb") as f:
                f.write(data)
            return lambda: p.request("POST", f"{base}/backups/{backup_id}/restore")
        if case.route == "level":
            # An instance of its own with no region files: the tile looks up
            # the world's seed in its level.dat.
            status, text = p.json("POST", "/api/instances",
                                  {"name": f"Level {index}", "mcVersion": "1.20.1", "loaderType": "vanilla"})
            if status not in (200, 201):
                raise RuntimeError(f"instance create answered {status}: {text}")
            other = f"/api/instances/{json.loads(text)['id']}"
            status, text = p.upload(f"{other}/files/upload?path=world", "level.dat", data)
            if status != 200:
                raise RuntimeError(f"level.dat upload answered {status}: {text}")
            return lambda: p.request("GET", f"{other}/world-map/tile?rx=0&rz=0")
        if case.route == "tile":
            status, text = p.upload(f"{base}/files/upload?path=world/region", f"r.{index}.0.mca", data)
            if status != 200:
                raise RuntimeError(f"region upload answered {status}: {text}")
            return lambda: p.request("GET", f"{base}/world-map/tile?rx={index}&rz=0")
        raise ValueError(case.route)

    def cleanup(self, case, status, text):
        if case.route == "import" and status == 200:
            import_id = json.loads(text).get("importId")
            if import_id:
                self.panel.request("DELETE", f"/api/instances/import/{import_id}")

    def run_case(self, index, case):
        data = case.make()
        call = self.prepare(case, index, data)
        # What an accepted upload may change in the instance's folder.
        skip = {"server", "mods", "resourcepacks", "branding", "bom.json"}
        staging = {".incoming"}
        before_sentinel = tree_digest(self.sentinel)
        before_links = links_in(self.work)
        before_instance = tree_digest(self.instance_dir, staging)
        before_instance_kept = tree_digest(self.instance_dir, skip | staging)
        pid = self.panel_proc.pid
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        rss_before = proc_kib(pid, "VmRSS")
        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(case.at_once) as pool:
            replies = list(pool.map(lambda _: guarded(call), range(case.at_once)))
        seconds = time.monotonic() - start
        alive = self.panel_proc.poll() is None
        growth_mib = (proc_kib(pid, "VmHWM") - rss_before) / 1024 if alive else float("nan")
        new_links = sorted(set(links_in(self.work)) - set(before_links))
        for status, text in replies:
            self.cleanup(case, status, text)
        # The reply furthest from the expected status speaks for the case.
        status, text = max(replies, key=lambda reply: reply[0] != case.status)
        said = sentence(text)

        faults = []
        if not alive:
            faults.append(f"panel died: {self.tail()}")
        if case.status is not None and status != case.status:
            faults.append(f"status {status}, expected {case.status}")
        if new_links:
            faults.append(f"links written: {new_links}")
        if status == 0 or (status >= 500 and status != case.status):
            faults.append(f"status {status}")
        if case.says is not None and case.says not in said:
            faults.append(f"sentence lacks {case.says!r}")
        if status >= 400 and len(said) < 12:
            faults.append("no clear sentence")
        if self.args.seconds_goal and seconds > self.args.seconds_goal:
            faults.append(f"{seconds:.1f} s > {self.args.seconds_goal} s")
        if self.args.rss_goal_mib and growth_mib > self.args.rss_goal_mib:
            faults.append(f"VmHWM +{growth_mib:.0f} MiB > {self.args.rss_goal_mib}")
        if moved := changed(before_sentinel, tree_digest(self.sentinel)):
            faults.append(f"sentinel tree changed: {moved}")
        after_instance = tree_digest(self.instance_dir, staging)
        # An upload may make its (empty) destination folder before it is refused.
        made_empty = {rel for rel in skip if rel not in before_instance and rel in after_instance
                      and not any(k.startswith(rel + os.sep) for k in after_instance)}
        if status >= 400 and case.route != "tile" and (
                moved := [m for m in changed(before_instance, after_instance) if m not in made_empty]):
            faults.append(f"instance folder changed by a refusal: {moved}")
        if moved := changed(before_instance_kept, tree_digest(self.instance_dir, skip | staging)):
            faults.append(f"instance folder changed outside the upload's folder: {moved}")
        roots = [self.data, self.sentinel, os.path.join(self.work, "run")]
        escaped = escapes(roots, [os.path.join(self.data, ".staging")], [os.path.join(self.instance_dir, "mods")])
        if escaped:
            faults.append(f"escaped: {escaped}")
            for path in escaped:
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    os.unlink(path)
        return status, seconds, growth_mib, said, faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--fake-upstream", required=True)
    parser.add_argument("--rss-goal-mib", type=float, default=128)
    parser.add_argument("--seconds-goal", type=float, default=10)
    parser.add_argument("--only", default="")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--table", default="", help="also write the table (TSV) here")
    args = parser.parse_args()

    args.exe = os.path.abspath(args.exe)
    args.fake_upstream = os.path.abspath(args.fake_upstream)
    run = Run(args)
    failed = 0
    rows = []
    try:
        run.start()
        print(f"{'case':<48} {'route':<8} {'status':>6} {'seconds':>8} {'VmHWM+MiB':>10}  sentence / faults")
        for index, case in enumerate(CASES):
            if args.only and not re.search(args.only, case.name):
                continue
            status, seconds, growth, said, faults = run.run_case(index, case)
            verdict = "; ".join(faults) + " :: " + said[:110] if faults else said[:110]
            print(f"{case.name:<48} {case.route:<8} {status:>6} {seconds:>8.2f} {growth:>10.1f}  "
                  f"{'FAIL ' if faults else ''}{verdict}", flush=True)
            rows.append((case.name, case.route, status, f"{seconds:.2f}", f"{growth:.1f}", said))
            failed += bool(faults)
    finally:
        exit_status = run.stop()
    if exit_status != 0:
        print(f"the panel's exit status after SIGTERM: {exit_status}")
        failed += 1
    if args.table:
        with open(args.table, "w") as f:
            f.write("case\troute\tstatus\tseconds\tvmhwm_growth_mib\tsentence\n")
            for row in rows:
                f.write("\t".join(str(v).replace("\t", " ").replace("\n", " ") for v in row) + "\n")
    print(f"{len(rows)} cases, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
