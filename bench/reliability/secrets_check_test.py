#!/usr/bin/env python3
"""The secrets checker finds each form a secret can leak in, and only where it is not allowed."""

import base64
import contextlib
import json
import os
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import secrets_check  # noqa: E402

SECRET = "Hunter2 pass/word+x?&"


class SecretsCheckTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = self.folder.name

    def tearDown(self):
        self.folder.cleanup()

    def write(self, name, data):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data if isinstance(data, bytes) else data.encode())

    def forms_found(self, secrets=None, allow=None):
        findings, _, _ = secrets_check.find_secrets([self.root], secrets or {"pw": SECRET}, allow)
        return sorted({(os.path.basename(f.path), f.secret) for f in findings})

    def test_every_leaked_form_is_found(self):
        raw = SECRET.encode()
        leaks = {
            "plain.log": f"user typed {SECRET} here",
            "url.log": "GET /x?p=" + urllib.parse.quote(SECRET, safe=""),
            "form.log": "p=" + urllib.parse.quote_plus(SECRET),
            "json.log": json.dumps({"p": SECRET}),
            "hex.log": "key " + raw.hex().upper(),
        }
        # Inside longer Base64 text, at each alignment and in both alphabets.
        for shift in range(3):
            blob = b"ab"[:shift] + raw + b"tail"
            leaks[f"b64-{shift}.log"] = "x" + base64.b64encode(blob).decode()
            leaks[f"b64url-{shift}.log"] = base64.urlsafe_b64encode(b"\xfb\xff" + blob).decode()
        for name, text in leaks.items():
            self.write(name, text)
        self.write("clean.log", "nothing but Hunter2 and pass/word apart")
        self.assertEqual(self.forms_found(), sorted((name, "pw") for name in leaks))

    def test_allowed_files_and_short_values_are_skipped(self):
        self.write("replies/001-login.http", SECRET)
        self.write("replies/002-me.http", SECRET)
        self.write("panel.log", "abc")
        found = self.forms_found({"pw": SECRET, "short": "abc"}, {"pw": ["replies/001-*"]})
        self.assertEqual(found, [("002-me.http", "pw")])

    def test_command_line_exits_one_on_a_finding(self):
        self.write("audit.log", "[USER:admin] " + SECRET)
        secret_file = os.path.join(self.root, "..", os.path.basename(self.root) + ".json")
        with open(secret_file, "w") as out:
            json.dump({"pw": SECRET}, out)
        try:
            with open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet):
                self.assertEqual(secrets_check.main([self.root, "--secret-file", secret_file]), 1)
                self.assertEqual(secrets_check.main([self.root, "--secret", "pw=other-value"]), 0)
                self.assertEqual(
                    secrets_check.main([self.root, "--secret-file", secret_file, "--allow", "pw=audit.log"]), 0)
        finally:
            os.remove(secret_file)


if __name__ == "__main__":
    unittest.main()
