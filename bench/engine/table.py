#!/usr/bin/env python3
"""Prints the benchmark table from the rows run.sh recorded, one tab-separated line per run:
condition, row, round, seconds, child CPU s, wineserver CPU s, peak RSS KiB, bytes, ok.

    table.py RUNS.tsv LINK_LIMIT_MiBps [FINITE_LIMIT_MiBps]
Exit status 1 when any run failed or gave a wrong file.
"""
import collections
import statistics
import sys

ROW_NAMES = {
    "engine": "engine, 5 threads (Wine)",
    "plain": "plain WinHTTP, 5 conns (Wine)",
    "aria2c": "aria2c -x5 -s5 -k1M",
    "curl": "curl, one stream",
}
ORDER = ["engine", "plain", "aria2c", "curl"]


def main():
    path, link_limit = sys.argv[1], float(sys.argv[2])
    finite = float(sys.argv[3]) if len(sys.argv) > 3 else 0
    runs = collections.defaultdict(list)
    conditions = []
    bad = 0
    with open(path) as f:
        for line in f:
            cond, row, _round, secs, cpu, ws, rss, size, ok = line.rstrip("\n").split("\t")
            if cond not in conditions:
                conditions.append(cond)
            if ok != "ok":
                bad += 1
                runs[(cond, row)].append(None)
                continue
            runs[(cond, row)].append(
                (int(size) / 1048576 / max(float(secs), 0.01), float(cpu), float(ws),
                 int(rss), int(size)))
    verdicts = []
    for cond in conditions:
        print(f"\n{cond}")
        print(f"  {'row':31} {'MiB/s min':>9} {'median':>7} {'max':>7}  {'CPU s/GiB':>9}"
              f" {'(wineserver)':>12}  {'peak RSS MiB':>12}  {'engine/row':>10}  failed")
        med = {}
        for row in ORDER:
            all_runs = runs.get((cond, row))
            if not all_runs:
                continue
            good = [r for r in all_runs if r is not None]
            failed = len(all_runs) - len(good)
            if not good:
                print(f"  {ROW_NAMES[row]:31} {'-':>9} {'-':>7} {'-':>7}  {'':>9} {'':>12}  {'':>12}"
                      f"  {'':>10}  {failed}")
                continue
            speeds = [r[0] for r in good]
            gib = good[0][4] / 1073741824
            cpu = statistics.median((r[1] + r[2]) / gib for r in good)
            ws = statistics.median(r[2] / gib for r in good)
            rss = statistics.median(r[3] for r in good) / 1024
            med[row] = statistics.median(speeds)
            ratio = ""
            if row != "engine" and "engine" in med:
                ratio = f"{med['engine'] / med[row]:.2f}"
            ws_text = f"{ws:.2f}" if row in ("engine", "plain") else ""
            print(f"  {ROW_NAMES[row]:31} {min(speeds):9.1f} {med[row]:7.1f} {max(speeds):7.1f}"
                  f"  {cpu:9.2f} {ws_text:>12}  {rss:12.1f}  {ratio:>10}  {failed}")
        if "engine" in med and cond.startswith("loopback") and "plain" in med:
            r = med["engine"] / med["plain"]
            verdicts.append(f"loopback: engine / plain WinHTTP = {r:.2f} (target 0.90): "
                            + ("met" if r >= 0.9 else "NOT met"))
        if "engine" in med and cond.startswith("link"):
            r = med["engine"] / link_limit
            verdicts.append(f"link: engine / design limit {link_limit:.1f} MiB/s = {r:.2f}"
                            " (target 0.95): " + ("met" if r >= 0.95 else "NOT met"))
            if finite:
                verdicts.append(f"link: engine / bound for this file size {finite:.1f} MiB/s = "
                                f"{med['engine'] / finite:.2f}")
            if "plain" in med:
                verdicts.append(f"link: plain WinHTTP / design limit = {med['plain'] / link_limit:.2f}")
    print()
    for v in verdicts:
        print(v)
    if bad:
        print(f"{bad} run(s) failed or gave a wrong file")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
