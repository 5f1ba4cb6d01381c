"""What the reliability scripts share to set a panel up on loopback: free
ports, the panel's config.json, and the fake upstream behind its proxy."""

import json
import os
import socket
import subprocess
import time


def free_port():
    """A loopback port nothing listens on at the moment."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
    deadline = time.monotonic() + 30
    while not (os.path.exists(port_file) and open(port_file).read().strip()):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the fake upstream did not start")
        time.sleep(0.1)
    return proc, "http://127.0.0.1:%s" % open(port_file).read().strip()
