#!/usr/bin/env python3
"""The README's test areas (tools/run-tests.sh -R REGEX) reach every registered test, and each
program's or script's tests fall in one area, so that an area is never a part of its kind.

    readme_areas_test.py README BUILD_DIR
"""
import collections
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
import testtime  # noqa: E402

HEADING = "What each area's tests are called"


def areas(readme):
    """The area regexes: the backticked words of the list under the heading."""
    lines = open(readme, encoding="utf-8").read().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(HEADING))
    found = []
    for line in lines[start + 1:]:
        if not line.strip():
            break
        for word in re.findall(r"`([^`]+)`", line):
            found.append(word.strip("'"))
    return found


def tests(build):
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True,
                             text=True, check=True, timeout=testtime.scaled(120))
    for t in json.loads(listing.stdout)["tests"]:
        command = t.get("command") or ["?"]
        # The program or script that runs it: the first argument with a file suffix.
        runner = next((c for c in command if os.path.splitext(c)[1] in (".exe", ".sh", ".py")),
                      command[0])
        yield t["name"], os.path.basename(runner)


def main(readme, build):
    regexes = areas(readme)
    if not regexes:
        print("no areas found under %r in %s" % (HEADING, readme))
        return 1
    failures = []
    by_runner = collections.defaultdict(list)
    hits = collections.Counter()
    for name, runner in tests(build):
        matched = [r for r in regexes if re.search(r, name)]
        for r in matched:
            hits[r] += 1
        if not matched:
            failures.append("%s (%s) is in no area" % (name, runner))
        by_runner[runner].append((name, set(matched)))
    for runner, cases in sorted(by_runner.items()):
        if not set.intersection(*(m for _, m in cases)):
            failures.append("no one area holds all %d tests of %s" % (len(cases), runner))
    for r in regexes:
        if not hits[r]:
            failures.append("area %r selects no test" % r)
    total = sum(len(c) for c in by_runner.values())
    for f in failures:
        print(f)
    print("%d tests, %d areas, %d problems" % (total, len(regexes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
