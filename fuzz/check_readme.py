#!/usr/bin/env python3
"""Fails when fuzz/README.md and fuzz/CMakeLists.txt disagree on the targets:
a registered target without a row, or a row naming no registered target."""
import pathlib
import re
import sys

fuzz = pathlib.Path(__file__).resolve().parent
registered = set(re.findall(r"^dravik_fuzz_target\((\w+)", (fuzz / "CMakeLists.txt").read_text(), re.M))
listed = set(re.findall(r"^\| `(\w+)` \|", (fuzz / "README.md").read_text(), re.M))
problems = [f"registered but not in README.md: {name}" for name in sorted(registered - listed)]
problems += [f"in README.md but not registered: {name}" for name in sorted(listed - registered)]
problems += [f"no source for target: {name}" for name in sorted(registered) if not (fuzz / f"{name}.cpp").is_file()]
for problem in problems:
    print(problem)
print(f"{len(registered)} targets registered, {len(listed)} listed")
sys.exit(1 if problems else 0)
