"""What the reliability scripts share to set a panel up on loopback: free
ports, the panel's config.json, the fake upstream behind its proxy, and the
factor on their time limits."""

import atexit
import json
import os
import socket
import subprocess
import sys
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


def _hold(family, port):
    """A TCP socket on `port` (0: any) of every address of `family`, never
    listening; None when any socket has the port on any address.

    Bound without SO_REUSEADDR, so the bind fails where any other socket
    has the port, then marked SO_REUSEADDR: the kernel checks a later bind
    against the flags both sockets have then. A port held on the wildcard
    address is handed to no bind of port 0, on any address, nor to an
    outgoing connection; a program binding it explicitly without
    SO_REUSEADDR fails; a listener with SO_REUSEADDR (the panel's, the fake
    game server's) binds it on any address. A port held on 127.0.0.1 alone
    would be handed to a program binding port 0 on 127.0.0.2, or on the
    host's own address, and the panel's wildcard listener would then fail."""
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    except OSError:
        s.close()
        return None
    return s


def _has_ipv6():
    """Whether this machine binds IPv6 sockets at all."""
    if not socket.has_ipv6:
        return False
    probe = _hold(socket.AF_INET6, 0)
    if probe is None:
        return False
    probe.close()
    return True


def free_port():
    """A port kept for this process on every address of both families until
    it ends (see _hold): no other program is handed it meanwhile (a port
    picked free and let go may be taken before the panel binds it), while the
    panel and the fake game server, which bind with SO_REUSEADDR, may still
    listen on it. What the kernel does not promise is that no program binds
    it by number with SO_REUSEADDR: the scripts that start a panel start
    again on new ports then (start_panel_on_free_ports)."""
    ipv6 = _has_ipv6()
    for _ in range(_PORT_ATTEMPTS):
        v4 = _hold(socket.AF_INET, 0)
        if v4 is None:
            break
        port = v4.getsockname()[1]
        v6 = _hold(socket.AF_INET6, port) if ipv6 else None
        if ipv6 and v6 is None:
            v4.close()
            continue
        _HELD_PORTS.extend(s for s in (v4, v6) if s is not None)
        return port
    raise RuntimeError("could not find a free port")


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


# How often a panel starts again on new ports when one it was given was taken.
PORT_ATTEMPTS = 3


def lost_a_port(output):
    """Whether the panel's output says it could not bind a port it was given:
    the admin port ends it, a game port is logged."""
    return "Address already in use" in output or "Failed to bind" in output


def start_panel_on_free_ports(data, title, launch, output, stop, **config):
    """Writes <data>/config.json on three new free ports and calls
    launch(ports) until the panel bound every one: free_port keeps a port
    from every bind but one that names it with SO_REUSEADDR, so when another
    program took one meanwhile the panel is stopped and starts again on new
    ports, the reason printed. output() is what this launch printed. Returns
    the ports; launch's own error when it failed for another reason."""
    for attempt in range(1, PORT_ATTEMPTS + 1):
        ports = write_panel_config(data, title, **config)
        failure = None
        try:
            launch(ports)
        except Exception as error:  # noqa: BLE001 - judged by the output below
            failure = error
        said = output()
        if not lost_a_port(said):
            if failure is not None:
                raise failure
            return ports
        stop()
        reason = next(line for line in said.splitlines() if lost_a_port(line))
        print(f"the panel lost one of the ports {ports} to another program (attempt {attempt} of "
              f"{PORT_ATTEMPTS}), starting again on new ones: {reason.strip()}", file=sys.stderr, flush=True)
    raise RuntimeError(f"the panel lost a port on each of {PORT_ATTEMPTS} attempts")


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
