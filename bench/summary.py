"""Table of two load generator targets: per phase the median rate over the
runs of each (with the lowest and highest), the median p99, the ratio of the
first target's median rate to the second's, and the median of the ratios of
the runs taken in pairs (run i of each, which ran next to each other).
Usage: summary.py label_a file_a label_b file_b
Each file holds the JSON lines of one target, one line per run."""

import json
import statistics
import sys


def runs(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip().startswith("{")]


def column(results, phase, key):
    return [r[phase][key] for r in results if phase in r]


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    label_a, a, label_b, b = sys.argv[1], runs(sys.argv[2]), sys.argv[3], runs(sys.argv[4])
    phases = []
    for r in a + b:
        phases += [p for p in r if p not in phases]
    width = max(12, len(label_a), len(label_b)) + 12
    row = "%-11s %*s %8s %*s %8s %7s %7s"
    print(row % ("phase", width, label_a + " /s", "p99 ms", width, label_b + " /s", "p99 ms",
                 "ratio", "paired"))
    print(row % ("", width, "median (min-max)", "", width, "median (min-max)", "",
                 label_a[:3] + "/" + label_b[:3], "median"))
    for p in phases:
        cells = []
        medians = []
        for results in (a, b):
            rates = column(results, p, "per_s")
            if not rates:
                cells += ["-", "-"]
                medians.append(0)
                continue
            m = statistics.median(rates)
            medians.append(m)
            cells.append("%.0f (%.0f-%.0f)" % (m, min(rates), max(rates)))
            cells.append("%.3f" % statistics.median(column(results, p, "p99_ms")))
        ratio = "%.2f" % (medians[0] / medians[1]) if medians[1] else "-"
        pairs = [x[p]["per_s"] / y[p]["per_s"] for x, y in zip(a, b)
                 if p in x and p in y and y[p]["per_s"]]
        paired = "%.2f" % statistics.median(pairs) if pairs else "-"
        print(row % (p, width, cells[0], cells[1], width, cells[2], cells[3], ratio, paired))
    failed = sum(r[p]["failed"] for r in a + b for p in r)
    if failed:
        print("failed requests: %d" % failed)
    print("runs: %s %d, %s %d" % (label_a, len(a), label_b, len(b)))


if __name__ == "__main__":
    main()
