"""The round files and goal lines of the benchmarks whose summaries are
written in Python (the forward and layer kernel scripts), in the shape of
harness.hpp's goal lines: the median of the rounds' ratios with min and max, the goal,
and "BELOW GOAL" last when the median misses it."""
import statistics


def read(path):
    """A round file: one "key value" pair a line."""
    out = {}
    for line in open(path):
        k, _, v = line.strip().partition(" ")
        out[k] = v
    return out


def line(what, rs, goal, below=False):
    """The median of the rounds' ratios with their range, against the goal
    (at most the goal when below is set); no rounds is no pass. A goal of 0
    is none: the ratio is printed only."""
    cmp = "<=" if below else ">="
    if not rs:
        print(f"{what} n/a (goal {cmp} {goal:g}) BELOW GOAL")
        return
    med = statistics.median(rs)
    if goal == 0:
        print(f"{what} {med:.2f} [{min(rs):.2f} .. {max(rs):.2f}]")
        return
    good = med <= goal if below else med >= goal
    print(f"{what} {med:.2f} [{min(rs):.2f} .. {max(rs):.2f}] (goal {cmp} {goal:g}) " + ("ok" if good else "BELOW GOAL"))
