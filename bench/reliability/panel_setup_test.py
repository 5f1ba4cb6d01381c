#!/usr/bin/env python3
"""The ports the reliability scripts and the browser suites hand the panel:
what the kernel promises about a kept port (no bind of port 0 on any
address is handed it, no bind without SO_REUSEADDR takes it, a listener
with SO_REUSEADDR binds it on any address), and that a panel which lost one
anyway starts again on new ports."""

import json
import os
import random
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import panel_setup  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
IPV6 = panel_setup._has_ipv6()

# Where other programs on a shared host bind: every address the kernel
# could hand a kept port on, when it was kept on loopback alone.
OTHER_ADDRESSES = [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET, "127.0.0.77"), (socket.AF_INET, "0.0.0.0")]
if IPV6:
    OTHER_ADDRESSES += [(socket.AF_INET6, "::1"), (socket.AF_INET6, "::")]


def plain_bind(port, host="127.0.0.1", family=socket.AF_INET):
    """Whether a socket without SO_REUSEADDR (as most programs) can bind `port`."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            s.bind((host, port))
        except OSError:
            return False
        return True


def listen_as(port, host, family, dual_stack=False):
    """Binds and listens on `port` with SO_REUSEADDR, as the panel's and the
    fake game server's listeners do; the listener, or None."""
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0 if dual_stack else 1)
    try:
        s.bind((host, port))
        s.listen()
    except OSError:
        s.close()
        return None
    return s


def panel_listeners(port):
    """Where the panel and the fake game server listen, each alone: the
    panel's game ports on every address of both families (one dual-stack
    socket), its admin port and the fake server on loopback."""
    listeners = [("the wildcard", ("0.0.0.0", socket.AF_INET)), ("127.0.0.1", ("127.0.0.1", socket.AF_INET))]
    if IPV6:
        listeners += [("dual-stack ::", ("::", socket.AF_INET6, True)), ("::1", ("::1", socket.AF_INET6))]
    return [(name, lambda args=args: listen_as(port, *args)) for name, args in listeners]


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY:
        wanted = min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


class KeptPortTest(unittest.TestCase):
    def test_a_kept_port_is_taken_by_no_bind_without_reuse_on_any_address(self):
        port = panel_setup.free_port()
        for family, host in OTHER_ADDRESSES:
            with self.subTest(host=host):
                self.assertFalse(plain_bind(port, host, family), f"another program took port {port} on {host}")

    def test_the_panel_binds_a_kept_port_where_it_listens_and_it_stays_kept_after(self):
        port = panel_setup.free_port()
        for name, listen in panel_listeners(port):
            with self.subTest(listener=name):
                listener = listen()
                self.assertIsNotNone(listener, f"the panel could not listen on port {port} on {name}")
                listener.close()
        # Both of the fake game server's sockets at once.
        pair = [listen_as(port, "127.0.0.1", socket.AF_INET)] + ([listen_as(port, "::1", socket.AF_INET6)] if IPV6 else [])
        self.assertTrue(all(pair), "the fake game server could not listen on loopback")
        for s in pair:
            s.close()
        # Still kept once the panel has let it go (a restart).
        self.assertFalse(plain_bind(port, "127.0.0.77"))

    def test_no_bind_of_port_0_on_another_address_is_handed_a_kept_port(self):
        # Other programs on a shared host bind port 0 on other loopback
        # addresses (test clients on 127.0.0.77) or the host's own: the
        # kernel hands each the first port in its range that no socket has
        # where the new one would conflict.
        kept = {panel_setup.free_port() for _ in range(200)}
        raise_descriptor_limit(4096)
        churn = random.Random(68)
        handed = set()
        for i in range(3000):
            family, host = ((socket.AF_INET6, "::1") if IPV6 and i % 5 == 4
                            else (socket.AF_INET, "127.0.0.%d" % churn.randint(2, 254)))
            with socket.socket(family, socket.SOCK_STREAM) as s:
                if i % 2:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((host, 0))
                handed.add(s.getsockname()[1])
        self.assertEqual(handed & kept, set(), "a program binding port 0 was handed a kept port")
        for port in kept:
            for name, listen in panel_listeners(port):
                listener = listen()
                self.assertIsNotNone(listener, f"the panel could not listen on port {port} on {name}")
                listener.close()

    def test_ports_are_never_handed_out_twice(self):
        ports = [panel_setup.free_port() for _ in range(20)]
        self.assertEqual(len(set(ports)), len(ports))

    def test_the_holder_process_hands_out_kept_ports_and_ends_with_its_input(self):
        holder = subprocess.Popen([sys.executable, os.path.join(HERE, "hold_ports.py")],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            holder.stdin.write("\n\n")
            holder.stdin.flush()
            ports = [int(holder.stdout.readline()), int(holder.stdout.readline())]
            self.assertNotEqual(ports[0], ports[1])
            for port in ports:
                self.assertFalse(plain_bind(port, "127.0.0.77"), f"port {port} was not kept")
            holder.stdin.close()
            self.assertEqual(holder.wait(timeout=panel_setup.scaled(30)), 0)
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()
            holder.stdout.close()
        # Let go with the holder.
        self.assertTrue(any(plain_bind(port) for port in ports))


class LostPortTest(unittest.TestCase):
    """start_panel_on_free_ports, with a stand-in for the panel that prints
    what the real one prints when a port it was given is taken."""

    def start(self, outputs):
        """Runs start_panel_on_free_ports where each launch prints the next of
        `outputs` (an exception: raised after); (its result, the launches' ports, stops)."""
        data = tempfile.mkdtemp(prefix="panel-setup-test-")
        self.addCleanup(shutil.rmtree, data)
        launched, stops, said = [], [], [""]

        def launch(ports):
            with open(os.path.join(data, "config.json")) as f:
                self.assertEqual(json.load(f)["webPort"], ports[0])
            launched.append(ports)
            text = outputs[len(launched) - 1]
            said[0] = str(text)
            if isinstance(text, Exception):
                raise text

        try:
            result = panel_setup.start_panel_on_free_ports(data, "test", launch, lambda: said[0],
                                                           lambda: stops.append(len(launched)))
        except Exception as error:  # noqa: BLE001 - the case judges it
            result = error
        return result, launched, stops

    def test_a_lost_port_starts_the_panel_again_on_new_ports(self):
        cases = [
            ("the admin port", RuntimeError("the panel exited with 1:\nCould not bind the admin listener on "
                                            "127.0.0.1:4000: Address already in use")),
            ("a game port", "[warn] Failed to bind IPv6 listener on port 4001: Address already in use\n"
                            "Server manager ready."),
        ]
        for name, lost in cases:
            with self.subTest(port=name):
                result, launched, stops = self.start([lost, "Server manager ready."])
                self.assertEqual(result, launched[1])
                self.assertEqual(stops, [1])
                self.assertFalse(set(launched[0]) & set(launched[1]), "the second start reused a port")

    def test_another_failure_is_not_retried_and_every_attempt_lost_is_an_error(self):
        result, launched, stops = self.start([RuntimeError("the panel did not come up"), "Server manager ready."])
        self.assertEqual(str(result), "the panel did not come up")
        self.assertEqual((len(launched), stops), (1, []))
        lost = "Failed to bind TCP listeners on port 4001 (IPv4 and IPv6)"
        result, launched, stops = self.start([lost] * panel_setup.PORT_ATTEMPTS)
        self.assertIsInstance(result, RuntimeError)
        self.assertEqual(len(launched), panel_setup.PORT_ATTEMPTS)


if __name__ == "__main__":
    unittest.main()
