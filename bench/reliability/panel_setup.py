"""What the reliability scripts share to set a panel up on loopback: free
ports, the panel's config.json, the fake upstream behind its proxy, and the
factor on their time limits."""

import json
import os
import socket
import subprocess
import time


def time_scale():
    """The factor DRAVIK_TEST_TIME_SCALE sets on every time limit of the test
    suite (ctest passes the one its own timeouts were stretched by); 1 when
    unset or not a number of at least 1."""
    try:
        factor = float(os.environ.get("DRAVIK_TEST_TIME_SCALE", "1"))
    except ValueError:
        return 1.0
    return factor if factor >= 1 else 1.0


def scaled(seconds):
    """A limit that only bounds a hang, stretched by the suite's factor."""
    return seconds * time_scale()


def free_port():
    """A loopback port nothing listens on at the moment."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_held(port):
    """Whether another program listens on loopback `port`, where a game
    server would bind it."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            s.listen()
        except OSError:
            return True
        return False


def write_panel_config(data, title, curseforge_key="", java_args="-Xmx1G"):
    """Writes <data>/config.json on three free ports; returns (web, mc, public)."""
    ports = free_port(), free_port(), free_port()
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"webPort": ports[0], "mcPort": ports[1], "publicPort": ports[2], "serverTitle": title,
                   "minecraftVersion": "1.20.1", "modLoader": {"type": "vanilla", "version": ""},
                   "javaArgs": java_args, "autoStartServer": False, "curseforgeApiKey": curseforge_key}, f)
    return ports


def start_fake_upstream(exe, canned, port_file, ca_file, log_file):
    """Serves `canned` (laid out by host and path) behind the fake upstream's
    CONNECT proxy, its authority written to `ca_file`; returns the process and
    the proxy's address once it listens (30 s at most)."""
    with open(log_file, "wb") as log:
        proc = subprocess.Popen([exe, "--root", canned, "--ca-out", ca_file, "--port-file", port_file],
                                stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + scaled(30)
    while not (os.path.exists(port_file) and open(port_file).read().strip()):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the fake upstream did not start")
        time.sleep(0.1)
    return proc, "http://127.0.0.1:%s" % open(port_file).read().strip()
