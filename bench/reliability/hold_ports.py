#!/usr/bin/env python3
"""Hands out ports kept on every address for as long as it runs, for a test driver
that cannot keep them itself (node binds no TCP socket without listening):
each line read on stdin is answered with one more port of
panel_setup.free_port. It ends, letting them all go, once stdin closes,
which its parent's end does."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from panel_setup import free_port  # noqa: E402

for _ in sys.stdin:
    print(free_port(), flush=True)
