#!/usr/bin/env python3
"""The ports the reliability scripts and the browser suites hand the panel
stay theirs until the panel binds them: no other program takes one, while
a listener that binds as the panel does (SO_REUSEADDR) still can."""

import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import panel_setup  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def plain_bind(port, host="127.0.0.1", family=socket.AF_INET):
    """Whether a socket without SO_REUSEADDR (as most programs and every
    outgoing connection's port) can bind `port`."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        try:
            s.bind((host, port))
        except OSError:
            return False
        return True


def listen_as_the_panel(port):
    """Binds and listens on `port` with SO_REUSEADDR, on every address of
    both families as the panel's game listener does; the listener, or None."""
    s = socket.socket(socket.AF_INET6 if socket.has_ipv6 else socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if s.family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    try:
        s.bind(("::" if s.family == socket.AF_INET6 else "0.0.0.0", port))
        s.listen()
    except OSError:
        s.close()
        return None
    return s


class HeldPortTest(unittest.TestCase):
    def test_a_free_port_is_kept_from_other_programs_until_the_panel_binds_it(self):
        port = panel_setup.free_port()
        self.assertFalse(plain_bind(port), "another program took the port")
        if panel_setup._ipv6_loopback():
            self.assertFalse(plain_bind(port, "::1", socket.AF_INET6), "another program took the port on ::1")
        listener = listen_as_the_panel(port)
        self.assertIsNotNone(listener, "the panel could not bind its port")
        listener.close()
        # Still kept once the panel has let it go (a restart).
        self.assertFalse(plain_bind(port))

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
                self.assertFalse(plain_bind(port), f"port {port} was not kept")
            holder.stdin.close()
            self.assertEqual(holder.wait(timeout=panel_setup.scaled(30)), 0)
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()
            holder.stdout.close()
        # Let go with the holder.
        self.assertTrue(any(plain_bind(port) for port in ports))


if __name__ == "__main__":
    unittest.main()
