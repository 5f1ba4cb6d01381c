#!/usr/bin/env python3
"""Looks for known secrets in what the panel wrote or answered.

  secrets_check.py [--secret-file F] [--secret NAME=VALUE]... [--allow NAME=GLOB]... PATH...

Every regular file under each PATH is read as bytes and searched for each
secret in the forms it could leak in: as is, percent-encoded (both quote
styles), JSON-escaped, in standard and URL-safe Base64 at each of the three
byte alignments (so a secret inside a longer encoded text is found too), and
in hexadecimal. Hexadecimal secrets match in either letter case.

The secret file is a JSON object of name -> value. `--allow NAME=GLOB` lets
the secret NAME appear in files whose path (relative to its PATH) matches
GLOB: the reply that hands out a token carries that token, for example.

Prints a table of findings and exits 1 when there is any, 2 on bad usage.
"""

import argparse
import base64
import fnmatch
import json
import os
import re
import sys
import urllib.parse
from dataclasses import dataclass

# Shorter values give chance matches in binary files and prove nothing.
MIN_SECRET_LENGTH = 6
MIN_ENCODED_LENGTH = 8


@dataclass(frozen=True)
class Finding:
    secret: str
    form: str
    path: str
    offset: int


def _base64_cores(value: bytes, alphabet: str):
    """The Base64 text of `value` as it reads inside a longer encoded text,
    for each of the three alignments: only the characters that depend on
    `value` alone."""
    cores = []
    for shift in range(3):
        padded = b"\0" * shift + value
        text = base64.b64encode(padded).decode().rstrip("=")
        if alphabet == "url":
            text = text.translate(str.maketrans("+/", "-_"))
        start = -(-shift * 8 // 6)
        end = (shift + len(value)) * 8 // 6
        core = text[start:end]
        if len(core) >= MIN_ENCODED_LENGTH:
            cores.append((f"base64{'' if alphabet == 'std' else 'url'}+{shift}", core))
    return cores


def secret_forms(value: str):
    """(form name, bytes pattern, case-insensitive) for one secret."""
    raw = value.encode()
    # Most telling name first: a form equal to an earlier one is not repeated.
    forms = [("plain", raw),
             ("url", urllib.parse.quote(value, safe="").encode()),
             ("url+", urllib.parse.quote_plus(value, safe="").encode()),
             ("json", json.dumps(value)[1:-1].encode()),
             ("json-ascii", json.dumps(value, ensure_ascii=True)[1:-1].encode())]
    for alphabet in ("std", "url"):
        for name, core in _base64_cores(raw, alphabet):
            forms.append((name, core.encode()))
    forms.append(("hex", raw.hex().encode()))
    result = []
    seen = set()
    for name, pattern in forms:
        if pattern in seen or len(pattern) < MIN_SECRET_LENGTH:
            continue
        seen.add(pattern)
        hex_only = re.fullmatch(rb"[0-9a-fA-F]+", pattern) is not None
        result.append((name, pattern, hex_only))
    return result


def _files_under(root: str):
    if os.path.isfile(root):
        yield root, os.path.basename(root)
        return
    for folder, _dirs, names in os.walk(root, followlinks=False):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                yield path, os.path.relpath(path, root)


def find_secrets(paths, secrets, allow=None):
    """Findings of `secrets` ({name: value}) in the files under `paths`.
    `allow` maps a secret name to the globs of relative paths where it may
    appear. Gives (findings, files scanned, bytes scanned)."""
    allow = allow or {}
    patterns = []
    for name, value in secrets.items():
        if value is None or len(value) < MIN_SECRET_LENGTH:
            continue
        for form, pattern, fold in secret_forms(value):
            patterns.append((name, form, pattern.lower() if fold else pattern, fold))
    findings = []
    files = 0
    total = 0
    for root in paths:
        for path, relative in _files_under(root):
            with open(path, "rb") as handle:
                data = handle.read()
            files += 1
            total += len(data)
            lowered = data.lower()
            for name, form, pattern, fold in patterns:
                if any(fnmatch.fnmatch(relative, glob) for glob in allow.get(name, ())):
                    continue
                at = (lowered if fold else data).find(pattern)
                if at >= 0:
                    findings.append(Finding(name, form, path, at))
    return findings, files, total


def print_report(findings, files, total, out=None):
    out = out or sys.stdout
    print(f"scanned {files} files, {total} bytes", file=out)
    if not findings:
        print("no secret found", file=out)
        return
    print(f"{'secret':<20} {'form':<12} {'offset':>8}  file", file=out)
    for finding in findings:
        print(f"{finding.secret:<20} {finding.form:<12} {finding.offset:>8}  {finding.path}", file=out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="+")
    parser.add_argument("--secret-file")
    parser.add_argument("--secret", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--allow", action="append", default=[], metavar="NAME=GLOB")
    args = parser.parse_args(argv)
    secrets = {}
    if args.secret_file:
        with open(args.secret_file, encoding="utf-8") as handle:
            secrets.update(json.load(handle))
    for item in args.secret:
        name, _, value = item.partition("=")
        secrets[name] = value
    allow = {}
    for item in args.allow:
        name, _, glob = item.partition("=")
        allow.setdefault(name, []).append(glob)
    if not secrets:
        parser.error("no secret given")
    findings, files, total = find_secrets(args.paths, secrets, allow)
    print_report(findings, files, total)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
