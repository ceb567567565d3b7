"""Table of the scale bench (bench/scale.sh): per figure its value at each
size and its growth (the value at the largest size / at the smallest), then
the history alone from bench_history, notes on anything that went wrong, and
the JSON lines. With two result directories, both tables and the ratio B / A
of each figure at each size.
Usage: scale_table.py result-dir [result-dir]
A result directory holds build (the build directory), scale.jsonl (a JSON
line per size) and, when it ran, history.txt (bench_history's output)."""

import json
import os
import sys

KB = 1 / 1024

# (label, key, factor); a row without a key is a heading.
ROWS = [
    ("intake (articles/s)", None, 1),
    ("feed, 8 IHAVE into 100 groups", "feed_per_s", 1),
    ("  its last tenth", "feed_tail_per_s", 1),
    ("big group, 8 IHAVE into one group", "big_per_s", 1),
    ("server memory (MB)", None, 1),
    ("VmRSS after the feed", "feed_rss_kb", KB),
    ("VmHWM after the feed", "feed_hwm_kb", KB),
    ("VmRSS after the readers", "readers_rss_kb", KB),
    ("VmHWM after the readers", "readers_hwm_kb", KB),
    ("VmRSS after the restarts' first reads", "restarted_rss_kb", KB),
    ("VmRSS after the checkpoints' first reads", "end_rss_kb", KB),
    ("start-up, exec to first 200 (ms)", None, 1),
    ("after an orderly stop", "restart_ms", 1),
    ("after kill -9", "kill_start_ms", 1),
    ("after the kill -9 that follows the feed", "kill_start_first_ms", 1),
    ("checkpoint (control g), ms", "checkpoint_ms", 1),
    ("orderly stop, control q to the end (s)", None, 1),
    ("after the restarts' first reads", "stop_s", 1),
    ("  the slowest of them", "stop_slowest_s", 1),
    ("the last, after the checkpoints", "final_stop_s", 1),
]
for group, key in (("bench.g0, a feed group", "g"), ("bench.big", "big")):
    ROWS += [
        ("%s (ms)" % group, None, 1),
        ("articles (GROUP count)", key + "_count_warm", 1),
    ]
    for what, name in (("group", "GROUP"), ("xover", "XOVER newest 100")):
        ROWS += [
            ("%s warm" % name, "%s_%s_warm_ms" % (key, what), 1),
            ("%s first after kill -9" % name, "%s_%s_kill_ms" % (key, what), 1),
            ("%s first after restart" % name, "%s_%s_restart_ms" % (key, what), 1),
            ("%s first after checkpoint" % name, "%s_%s_checkpoint_ms" % (key, what), 1),
        ]
    ROWS += [
        ("LISTGROUP of the whole group, warm", key + "_listgroup_whole_ms", 1),
        ("XOVER 1-, warm", key + "_xover_whole_ms", 1),
        ("XPAT Subject 1- *, warm", key + "_xpat_whole_ms", 1),
        ("NEXT at the last article", key + "_next_last_ms", 1),
        ("LAST at the first article", key + "_last_first_ms", 1),
        ("NEXT near the end", key + "_next_end_ms", 1),
        ("LAST near the start", key + "_last_start_ms", 1),
    ]
ROWS += [
    ("NEWNEWS (ms, ids)", None, 1),
    ("bench.g0 since 1 h", "newnews_group_1h_ms", 1),
    ("  ids", "newnews_group_1h_ids", 1),
    ("* since 1 h", "newnews_all_1h_ms", 1),
    ("  ids", "newnews_all_1h_ids", 1),
    ("* since the start", "newnews_all_start_ms", 1),
    ("  ids", "newnews_all_start_ids", 1),
    ("* since the last 100", "newnews_all_tail_ms", 1),
    ("  ids", "newnews_all_tail_ids", 1),
    ("disk", None, 1),
    ("spool (MB)", "spool_kb", KB),
]

LABEL_WIDTH = 42
CELL_WIDTH = 11


def count_text(n):
    for unit, name in ((10**6, "M"), (10**3, "k")):
        if n >= unit and n % (unit // 10) == 0:
            return ("%g" % (n / unit)) + name
    return "%d" % n


def number_text(v):
    if v is None:
        return "-"
    a = abs(v)
    if a >= 100 or a == int(a):
        return "%.0f" % v
    if a >= 10:
        return "%.1f" % v
    if a >= 1:
        return "%.2f" % v
    return "%.3f" % v


def ratio_text(a, b):
    if a is None or b is None or not a:
        return "-"
    return "%.1fx" % (b / a) if b / a >= 10 else "%.2fx" % (b / a)


def load_dir(path):
    with open(os.path.join(path, "build")) as f:
        build = f.read().strip()
    with open(os.path.join(path, "scale.jsonl")) as f:
        steps = [json.loads(line) for line in f if line.strip().startswith("{")]
    history = []
    hpath = os.path.join(path, "history.txt")
    if os.path.exists(hpath):
        with open(hpath) as f:
            history = parse_columns(f.read())
    return build, steps, history


def parse_columns(text):
    """Rows of a table of right-aligned columns under a header line: a dict
    per row, each value under the header text that ends where it ends."""
    lines = [line for line in text.splitlines() if line.strip()]
    header = next((line for line in lines if not line.split()[0][0].isdigit()), None)
    if header is None:
        return []
    rows = []
    for line in lines:
        if line is header or not line.split()[0][0].isdigit():
            continue
        row, start, pos = {}, 0, 0
        for word in line.split():
            at = line.index(word, pos)
            pos = at + len(word)
            name = header[start:pos].strip()
            start = pos
            try:
                v = float(word)
            except ValueError:
                continue      # a note such as "(index full)"
            row[name] = int(v) if v.is_integer() else v
        rows.append(row)
    return rows


def value(step, key, factor):
    v = step.get(key)
    return None if v is None or v < 0 else v * factor


def size_header(steps):
    cells = ["%s+%s" % (count_text(s["feed_total"]), count_text(s["big_total"]))
             for s in steps]
    return cells


def print_rows(columns, cells_of, last):
    print("%-*s" % (LABEL_WIDTH, "figure") +
          "".join("%*s" % (CELL_WIDTH, c) for c in columns) + "%*s" % (CELL_WIDTH, last))
    for label, key, factor in ROWS:
        if key is None:
            print(label)
            continue
        cells = cells_of(key, factor)
        print("  %-*s" % (LABEL_WIDTH - 2, label) +
              "".join("%*s" % (CELL_WIDTH, c) for c in cells))


def print_table(build, steps):
    print("build %s; sizes: feed articles + big group articles" % build)

    def cells(key, factor):
        vals = [value(s, key, factor) for s in steps]
        return [number_text(v) for v in vals] + [ratio_text(vals[0], vals[-1])]

    print_rows(size_header(steps), cells, "growth")


def print_history(build, rows):
    if not rows:
        return
    names = [n for n in rows[0] if n != "ids"]
    print("history alone (bench_history of %s)" % build)
    print("%-*s" % (LABEL_WIDTH, "figure") +
          "".join("%*s" % (CELL_WIDTH, count_text(int(r.get("ids", 0)))) for r in rows) +
          "%*s" % (CELL_WIDTH, "growth"))
    for n in names:
        vals = [r.get(n) for r in rows]
        print("  %-*s" % (LABEL_WIDTH - 2, n) +
              "".join("%*s" % (CELL_WIDTH, number_text(v)) for v in vals) +
              "%*s" % (CELL_WIDTH, ratio_text(vals[0], vals[-1])))


def notes(steps):
    out = []
    for s in steps:
        size = "%s+%s" % (count_text(s["feed_total"]), count_text(s["big_total"]))
        for feed in ("feed", "big", "tail"):
            if s.get(feed + "_failed"):
                out.append("%s: %d articles of the %s feed not accepted, the first: %s" %
                           (size, s[feed + "_failed"], feed, s.get(feed + "_refusal", "?")))
        for key, group in (("g", "bench.g0"), ("big", "bench.big")):
            fed = s.get(key + "_count_warm")
            lines = [s.get("%s_xover_lines_%s" % (key, when), 100)
                     for when in ("warm", "kill", "restart", "checkpoint")]
            if fed is not None and min(lines) < min(100, fed):
                out.append("%s: XOVER of the newest 100 numbers of %s gave %s lines (warm, "
                           "after kill, restart, checkpoint)" %
                           (size, group, "/".join("%d" % n for n in lines)))
            for when in ("kill", "restart", "checkpoint"):
                n = s.get("%s_count_%s" % (key, when))
                if n is not None and n != fed:
                    out.append("%s: GROUP %s counts %d after %s, %d before the kill" %
                               (size, group, n, when, fed))
        if s.get("moves_unexpected"):
            out.append("%s: %d NEXT/LAST replies not the expected code" %
                       (size, s["moves_unexpected"]))
        if "checkpoint_reply" in s:
            out.append("%s: checkpoint answered %s" % (size, s["checkpoint_reply"]))
        if "removal_before_s" in s:
            out.append("%s: earlier runs removed %s files, the last removal ended %d s "
                       "before this feed" %
                       (size, s.get("removal_files", "?"), s["removal_before_s"]))
    out.append("load average before each step: " +
               ", ".join(s.get("load", "?") for s in steps))
    return out


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    builds = [load_dir(p) for p in sys.argv[1:]]
    for build, steps, history in builds:
        print_table(build, steps)
        print_history(build, history)
        for n in notes(steps):
            print("note: " + n)
        print()
    if len(builds) == 2:
        (a_build, a, _), (b_build, b, _) = builds
        print("B / A at each size: A = %s, B = %s" % (a_build, b_build))

        def cells(key, factor):
            return [ratio_text(value(x, key, factor), value(y, key, factor))
                    for x, y in zip(a, b)] + [""]

        print_rows(size_header(a), cells, "")
        print()
    for build, steps, history in builds:
        for s in steps:
            print(json.dumps(dict(build=build, **s), separators=(",", ":")))
        for r in history:
            print(json.dumps(dict(build=build, history=r), separators=(",", ":")))


if __name__ == "__main__":
    main()
