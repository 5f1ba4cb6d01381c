"""What the reliability scripts share to set a panel up on loopback: free
ports, the panel's config.json, the fake upstream behind its proxy, and the
factor on their time limits."""

import atexit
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


# The sockets that keep the ports free_port() gave out, until this process ends.
_HELD_PORTS = []
_PORT_ATTEMPTS = 20
atexit.register(lambda: [s.close() for s in _HELD_PORTS])


def _reserve(family, host, port):
    """A TCP socket with SO_REUSEADDR bound to loopback `port` (0: any), never
    listening; None when the port is taken there."""
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    try:
        s.bind((host, port))
    except OSError:
        s.close()
        return None
    return s


def free_port():
    """A loopback port (IPv4, and IPv6 where the machine has ::1) kept for
    this process: bound without listening until it ends, so no other program
    takes it meanwhile (a port picked free and let go may be taken before the
    panel binds it), while the panel and the fake game server, which bind
    with SO_REUSEADDR, may still listen on it."""
    for _ in range(_PORT_ATTEMPTS):
        v4 = _reserve(socket.AF_INET, "127.0.0.1", 0)
        if v4 is None:
            break
        port = v4.getsockname()[1]
        # The fake game server listens on ::1 too: the port must be free there.
        v6 = _reserve(socket.AF_INET6, "::1", port) if socket.has_ipv6 else None
        if v6 is None and _ipv6_loopback():
            v4.close()
            continue
        _HELD_PORTS.extend(s for s in (v4, v6) if s is not None)
        return port
    raise RuntimeError("could not find a free loopback port")


def _ipv6_loopback():
    """Whether this machine has ::1 to bind."""
    probe = _reserve(socket.AF_INET6, "::1", 0) if socket.has_ipv6 else None
    if probe is None:
        return False
    probe.close()
    return True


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
