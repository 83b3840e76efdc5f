#!/usr/bin/env python3
"""Tests of tools/stamp-config.py on small PE files made here.

    stamp_config_test.py PATH_TO_STAMP_TOOL
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import testtime  # noqa: E402

TOOL = None
OFFSET = 0xF8000


def make_pe(file_len=0x600, raw_end=0x600, security=(0, 0), magic=0x10B):
    """A minimal PE image: DOS header, PE header, optional header, one section."""
    opt_size = 224 if magic == 0x10B else 240
    dirs = 96 if magic == 0x10B else 112
    b = bytearray(max(file_len, 0x200))
    b[0:2] = b"MZ"
    struct.pack_into("<I", b, 0x3C, 0x40)
    b[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HH12xHH", b, 0x44, 0x14C, 1, opt_size, 0x102)
    opt = 0x58
    struct.pack_into("<H", b, opt, magic)
    struct.pack_into("<I", b, opt + dirs - 4, 16)
    struct.pack_into("<II", b, opt + dirs + 8 * 4, *security)
    sec = opt + opt_size
    b[sec:sec + 8] = b".text\0\0\0"
    struct.pack_into("<II", b, sec + 16, raw_end - 0x200, 0x200)
    b[0x200:0x204] = b"\xC3\xC3\xC3\xC3"
    return bytes(b[:file_len])


# "--name=value", so that a value starting with "-" stays a value.
FIELDS = ["--trans-id=0123456789abcdef0123456789abcd", "--offer-id=78", "--vendor-id=1056",
          "--region=en", "--game-abbr=zyn"]


class StampTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def run_tool(self, *args):
        return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True,
                              text=True, timeout=testtime.scaled(60))

    def test_layout_is_byte_exact(self):
        program = make_pe()
        src = self.write("OrvoSetup.exe", program)
        r = self.run_tool("--link", "http://dl.example/a&b/<x>/Setup_1.exe", *FIELDS,
                          "-o", self.path("out.exe"), src)
        self.assertEqual(r.returncode, 0, r.stderr)
        xml = (b"<data><link>http://dl.example/a&amp;b/&lt;x&gt;/Setup_1.exe</link>"
               b"<registered_from><trans_id>0123456789abcdef0123456789abcd</trans_id>"
               b"<offer_id>78</offer_id><vendor_id>1056</vendor_id><game_abbr>zyn</game_abbr>"
               b"<region>en</region></registered_from></data>")
        want = program + b"\0" * (OFFSET - len(program)) + struct.pack("<I", len(xml)) + xml
        self.assertEqual(self.read("out.exe"), want)
        self.assertEqual(self.read("OrvoSetup.exe"), program)  # never in place unasked

    def test_layouts_without_fields_and_at_the_offset(self):
        cases = [
            ("no fields", make_pe(), [], b"<data><link>http://h/s.exe</link></data>"),
            ("file ends at the offset", make_pe(file_len=OFFSET), [],
             b"<data><link>http://h/s.exe</link></data>"),
            ("PE32+", make_pe(magic=0x20B), [], b"<data><link>http://h/s.exe</link></data>"),
            ("empty game_abbr", make_pe(), FIELDS[:-1] + ["--game-abbr="],
             b"<data><link>http://h/s.exe</link><registered_from><trans_id>"
             b"0123456789abcdef0123456789abcd</trans_id><offer_id>78</offer_id><vendor_id>1056"
             b"</vendor_id><game_abbr></game_abbr><region>en</region></registered_from></data>"),
            ("64-character field", make_pe(), ["--trans-id", "a" * 64, "--offer-id", "1",
                                               "--vendor-id", "2", "--region", "r"],
             b"<data><link>http://h/s.exe</link><registered_from><trans_id>" + b"a" * 64 +
             b"</trans_id><offer_id>1</offer_id><vendor_id>2</vendor_id><region>r</region>"
             b"</registered_from></data>"),
        ]
        for name, program, fields, xml in cases:
            with self.subTest(name):
                src = self.write("in.exe", program)
                r = self.run_tool("--link", "http://h/s.exe", *fields, "-o", self.path("o.exe"),
                                  src)
                self.assertEqual(r.returncode, 0, r.stderr)
                out = self.read("o.exe")
                self.assertEqual(out[:len(program)], program)
                self.assertEqual(out[len(program):OFFSET], b"\0" * (OFFSET - len(program)))
                self.assertEqual(out[OFFSET:], struct.pack("<I", len(xml)) + xml)

    def test_in_place_when_asked(self):
        program = make_pe()
        src = self.write("p.exe", program)
        r = self.run_tool("--input", src, "--link", "http://h/s.exe", "--in-place")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(self.read("p.exe")), OFFSET + 4 + 40)
        r = self.run_tool("--link", "http://h/s.exe", "-o", src, src)
        self.assertNotEqual(r.returncode, 0)

    def test_refusals_leave_everything_untouched(self):
        stamped = make_pe(file_len=OFFSET) + struct.pack("<I", 3) + b"<a>"
        zero_tail = make_pe(file_len=OFFSET + 8)
        cases = [
            ("signed", make_pe(security=(0x600, 0x100)), "http://h/s.exe", [], "signed"),
            ("signed, offset only", make_pe(security=(0x600, 0)), "http://h/s.exe", [], "signed"),
            ("already stamped", stamped, "http://h/s.exe", [], "already stamped"),
            ("zeros past the offset", zero_tail, "http://h/s.exe", [], "already stamped"),
            ("sections past the offset", make_pe(file_len=OFFSET + 0x200,
                                                 raw_end=OFFSET + 0x200),
             "http://h/s.exe", [], "too large"),
            ("not a program", b"#!/bin/sh\n" * 20, "http://h/s.exe", [], "not a Windows"),
            ("empty link", make_pe(), "", [], "empty"),
            ("link ends in /", make_pe(), "http://h/", [], "file name"),
            ("..", make_pe(), "http://h/..", [], "file name"),
            ("a/..", make_pe(), "a/..", [], "file name"),
            ("CON.exe", make_pe(), "http://h/CON.exe", [], "device"),
            ("lpt1.setup.exe", make_pe(), "http://h/lpt1.setup.exe", [], "device"),
            ("x.exe.", make_pe(), "http://h/x.exe.", [], ".exe"),
            ("Log", make_pe(), "http://h/Log", [], ".exe"),
            ("#x.exe", make_pe(), "http://h/#x.exe", [], "file name"),
            ("%2e%2e", make_pe(), "http://h/%2e%2e", [], "file name"),
            ("query", make_pe(), "http://h/x.exe?a=1", [], "file name"),
            ("own name", make_pe(), "http://h/OUT.EXE", [], "own name"),
            ("space in link", make_pe(), "http://h/a b/x.exe", [], "printable"),
            ("non-ASCII link", make_pe(), "http://h/\u00e9/x.exe", [], "printable"),
            ("101-character name", make_pe(), "http://h/" + "a" * 97 + ".exe", [], "file name"),
        ]
        bad_fields = [("space", "a b"), ("tab", "a\tb"), ("quote", 'a"b'), ("slash", "/S"),
                      ("dash", "-S"), ("non-ASCII", "caf\u00e9"), ("65 characters", "a" * 65),
                      ("control", "a\x01b"), ("empty", "")]
        for name, value in bad_fields:
            fields = list(FIELDS)
            fields[0] = "--trans-id=" + value
            cases.append(("trans-id " + name, make_pe(), "http://h/s.exe", fields, "--trans-id"))
        cases += [
            ("game-abbr /S", make_pe(), "http://h/s.exe", FIELDS[:-1] + ["--game-abbr=/S"], "--game-abbr"),
            ("only trans-id", make_pe(), "http://h/s.exe", FIELDS[:1], "--offer-id"),
            ("no region", make_pe(), "http://h/s.exe", FIELDS[:3], "--region"),
            ("game-abbr alone", make_pe(), "http://h/s.exe", FIELDS[-1:], "--game-abbr"),
        ]
        for name, program, link, fields, message in cases:
            with self.subTest(name):
                src = self.write("in.exe", program)
                out = self.path("out.exe")
                r = self.run_tool("--link", link, *fields, "-o", out, src)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertEqual(self.read("in.exe"), program)
                self.assertEqual(sorted(os.listdir(self.dir.name)), ["in.exe"])

    def test_output_folders(self):
        program = make_pe()
        src = self.write("p.exe", program)
        out = self.path(os.path.join("new", "deeper", "o.exe"))
        r = self.run_tool("--link", "http://h/s.exe", "-o", out, src)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(len(f.read()), OFFSET + 4 + 40)
        # What cannot be written is one line, and nothing is left of the try.
        self.write("file", b"x")
        os.makedirs(self.path(os.path.join("taken", "o.exe", "inside")))
        for name, out in [("a file where a folder must be",
                           self.path(os.path.join("file", "more", "o.exe"))),
                          ("a folder where the program must be",
                           self.path(os.path.join("taken", "o.exe")))]:
            with self.subTest(name):
                before = sorted(os.walk(self.dir.name))
                r = self.run_tool("--link", "http://h/s.exe", "-o", out, src)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("cannot write", r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                self.assertEqual(sorted(os.walk(self.dir.name)), before)
        self.assertEqual(self.read("p.exe"), program)

    def test_usage(self):
        r = self.run_tool()
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage", r.stderr)
        r = self.run_tool("--link", "http://h/s.exe", self.write("p.exe", make_pe()))
        self.assertEqual(r.returncode, 2)  # no output named
        r = self.run_tool("--link", "http://h/s.exe", "-o", self.path("o.exe"))
        self.assertEqual(r.returncode, 2)  # no program named
        r = self.run_tool("--link", "http://h/s.exe", "-o", self.path("o.exe"), "--input",
                          self.path("p.exe"), self.path("p.exe"))
        self.assertEqual(r.returncode, 2)  # named twice
        self.assertFalse(os.path.exists(self.path("o.exe")))
        r = self.run_tool("--link", "http://h/s.exe", "-o", self.path("o.exe"),
                          self.path("absent.exe"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot read", r.stderr)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=1)
