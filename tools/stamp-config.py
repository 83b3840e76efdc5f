#!/usr/bin/env python3
"""Stamps the configuration block into a built OrvoSetup program.

The program is padded with zeros to offset 0xF8000; there follow the 4-byte little-endian
length and the XML (no declaration, no line breaks, no white space between elements). Files
that are already signed or stamped, programs too large for the block, and fields that the
program's reader would refuse or that would not arrive as given are refused: nothing is
written then. Signing, when wanted, comes after stamping.
"""

import argparse
import os
import re
import struct
import sys
import tempfile

STAMP_OFFSET = 0xF8000
MAX_XML_BYTES = 64 * 1024
FIELD_MAX_CHARS = 64
NAME_MAX_CHARS = 100
RESERVED_DEVICES = {"CON", "PRN", "AUX", "NUL"} | {
    p + str(i) for p in ("COM", "LPT") for i in range(1, 10)}
PE_SECURITY_DIRECTORY = 4


class Refused(Exception):
    pass


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def check_field(name, value):
    """The reader's rule: one plain command-line word of printable ASCII."""
    if not 1 <= len(value) <= FIELD_MAX_CHARS:
        raise Refused("%s must be 1 to %d characters" % (name, FIELD_MAX_CHARS))
    if value[0] in "/-":
        raise Refused("%s must not start with '/' or '-'" % name)
    for c in value:
        if not 0x21 <= ord(c) <= 0x7E or c == '"':
            raise Refused("%s holds %r: only printable ASCII without spaces or double quotes"
                          % (name, c))


def check_installer_name(name, program_names):
    """The reader's save-name rule for the link's last "/" segment."""
    if not 1 <= len(name) <= NAME_MAX_CHARS or not re.fullmatch(r"[A-Za-z0-9._-]+", name):
        raise Refused("the link's file name %r must be 1 to %d letters, digits, '.', '-' or '_'"
                      % (name, NAME_MAX_CHARS))
    if not name.lower().endswith(".exe"):
        raise Refused("the link's file name %r must end in .exe" % name)
    if name.split(".")[0].upper() in RESERVED_DEVICES:
        raise Refused("the link's file name %r is a device name" % name)
    if name.lower() in (n.lower() for n in program_names):
        raise Refused("the link's file name %r is the program's own name" % name)


def check_link(link, program_names):
    if not link:
        raise Refused("the link is empty")
    # The reader trims and condenses white space and reads bytes in the ANSI code page.
    for c in link:
        if not 0x21 <= ord(c) <= 0x7E:
            raise Refused("the link holds %r: only printable ASCII without spaces" % c)
    check_installer_name(link.rsplit("/", 1)[-1], program_names)


def build_xml(link, fields):
    parts = ["<data><link>%s</link>" % xml_escape(link)]
    if fields:
        parts.append("<registered_from>")
        for tag in ("trans_id", "offer_id", "vendor_id", "game_abbr", "region"):
            if tag in fields:
                parts.append("<%s>%s</%s>" % (tag, xml_escape(fields[tag]), tag))
        parts.append("</registered_from>")
    parts.append("</data>")
    return "".join(parts).encode("ascii")


def pe_layout(data):
    """(end of the sections' raw data, security directory (offset, size)) of a PE file."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        raise Refused("not a Windows program (no MZ header)")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if pe + 24 > len(data) or data[pe:pe + 4] != b"PE\0\0":
        raise Refused("not a Windows program (no PE header)")
    sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    if opt + opt_size > len(data) or opt_size < 2:
        raise Refused("not a Windows program (optional header cut)")
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = {0x10B: 96, 0x20B: 112}.get(magic)
    if dirs is None:
        raise Refused("not a Windows program (optional header magic 0x%x)" % magic)
    count = struct.unpack_from("<I", data, opt + dirs - 4)[0]
    security = (0, 0)
    if count > PE_SECURITY_DIRECTORY and dirs + 8 * PE_SECURITY_DIRECTORY + 8 <= opt_size:
        security = struct.unpack_from("<II", data, opt + dirs + 8 * PE_SECURITY_DIRECTORY)
    end = 0
    table = opt + opt_size
    for i in range(sections):
        at = table + 40 * i
        if at + 40 > len(data):
            raise Refused("not a Windows program (section table cut)")
        raw_size, raw_ptr = struct.unpack_from("<II", data, at + 16)
        if raw_size:
            end = max(end, raw_ptr + raw_size)
    return end, security


def stamp(data, link, fields, program_names):
    section_end, security = pe_layout(data)
    if security != (0, 0):
        raise Refused("the program is already signed: stamp before signing")
    if section_end > STAMP_OFFSET:
        raise Refused("the program is too large: its sections end at 0x%x, past the block at "
                      "0x%x" % (section_end, STAMP_OFFSET))
    if len(data) > STAMP_OFFSET:
        raise Refused("the program is already stamped (the file goes on past 0x%x)"
                      % STAMP_OFFSET)
    check_link(link, program_names)
    required = ("trans_id", "offer_id", "vendor_id", "region")
    given = [k for k in required if k in fields]
    if given and len(given) != len(required):
        raise Refused("the tracking fields need all of --trans-id, --offer-id, --vendor-id and "
                      "--region (missing: %s)" % ", ".join(
                          "--" + k.replace("_", "-") for k in required if k not in fields))
    if "game_abbr" in fields and not given:
        raise Refused("--game-abbr needs the other tracking fields")
    for k, v in fields.items():
        if k == "game_abbr" and v == "":
            continue
        check_field("--" + k.replace("_", "-"), v)
    xml = build_xml(link, fields)
    if len(xml) > MAX_XML_BYTES:
        raise Refused("the block is %d bytes, more than %d" % (len(xml), MAX_XML_BYTES))
    return data + b"\0" * (STAMP_OFFSET - len(data)) + struct.pack("<I", len(xml)) + xml


def make_folders(folder, made):
    """Makes folder and its missing parents, listing in made those it made, outermost first."""
    missing = []
    while not os.path.isdir(folder):
        missing.append(folder)
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    for folder in reversed(missing):
        os.mkdir(folder)
        made.append(folder)


def main(argv):
    parser = argparse.ArgumentParser(
        prog="stamp-config.py",
        description="Stamp the download link and tracking fields into a built OrvoSetup.exe "
                    "(before it is signed).",
        epilog="The tracking fields go together (--game-abbr is optional); each is 1 to 64 "
               "printable ASCII characters without spaces or double quotes, not starting with "
               "'/' or '-'. A missing output folder is created. Example: stamp-config.py --link http://dl.example/clients/Setup.exe "
               "--trans-id=0a1b --offer-id=78 --vendor-id=1056 --region=en --game-abbr=zyn "
               "-o stamped/OrvoSetup.exe build/app/OrvoSetup.exe")
    parser.add_argument("program", nargs="?", help="the built, unsigned, unstamped program")
    parser.add_argument("-i", "--input", help="the same as the program argument")
    out = parser.add_mutually_exclusive_group(required=True)
    out.add_argument("-o", "--output", help="where the stamped copy is written")
    out.add_argument("--in-place", action="store_true", help="stamp the program itself")
    parser.add_argument("--link", required=True, help="download URL of the installer")
    for name in ("trans-id", "offer-id", "vendor-id", "region", "game-abbr"):
        parser.add_argument("--" + name)
    args = parser.parse_args(argv)
    if (args.program is None) == (args.input is None):
        parser.error("name the program once: as the last argument or with --input")
    args.program = args.program or args.input

    fields = {k: getattr(args, k) for k in
              ("trans_id", "offer_id", "vendor_id", "region", "game_abbr")
              if getattr(args, k) is not None}
    target = args.program if args.in_place else args.output
    if not args.in_place and os.path.realpath(target) == os.path.realpath(args.program):
        print("stamp-config: the output is the program itself: pass --in-place for that",
              file=sys.stderr)
        return 1
    names = {os.path.basename(args.program), os.path.basename(target)}
    try:
        with open(args.program, "rb") as f:
            data = f.read()
        stamped = stamp(data, args.link, fields, names)
    except OSError as e:
        print("stamp-config: cannot read %s: %s" % (args.program, e.strerror), file=sys.stderr)
        return 1
    except Refused as e:
        print("stamp-config: refused: %s; nothing written" % e, file=sys.stderr)
        return 1

    # Written beside the target and renamed, so a failure never leaves half a program; the
    # folders made for it go again too.
    made = []
    tmp = None
    try:
        make_folders(os.path.dirname(os.path.abspath(target)), made)
        fd, tmp = tempfile.mkstemp(prefix=".stamp-", dir=os.path.dirname(os.path.abspath(target)))
        with os.fdopen(fd, "wb") as f:
            f.write(stamped)
        os.chmod(tmp, os.stat(args.program).st_mode & 0o777)
        os.replace(tmp, target)
    except OSError as e:
        if tmp is not None and os.path.exists(tmp):
            os.unlink(tmp)
        for folder in reversed(made):
            os.rmdir(folder)
        print("stamp-config: cannot write %s: %s; nothing written" %
              (target, e.strerror or e), file=sys.stderr)
        return 1
    print("stamp-config: %s stamped (%d bytes of XML at 0x%x)" % (target, len(stamped) -
          STAMP_OFFSET - 4, STAMP_OFFSET))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
