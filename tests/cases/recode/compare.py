#!/usr/bin/env python3
"""compare.py DIR: the labelled run must give the integer run's components (1e-6 relative)
and its solutions, in the solution file and in the solutions table, each level now named
by its label (labels.txt: effect code label)."""
import csv
import sys

d = sys.argv[1]


def last_natural_block(listing):
    lines = open(listing).read().splitlines()
    start = max(i for i, l in enumerate(lines) if "Matrices: NATURAL" in l)
    numbers = []
    for line in lines[start + 1:]:
        if "Matrices:" in line:
            break
        numbers += [float(w) for w in line.split() if w[0].isdigit() or w[0] == "-"]
    return numbers


def solutions(path):
    rows = {}
    for line in open(path):
        head, values = line.split("|", 1)
        effect, level = head.split(":")
        rows[(effect.strip(), level.strip())] = values.split()
    return rows


a, b = last_natural_block(d + "/run_int.lst"), last_natural_block(d + "/run_lab.lst")
assert len(a) == len(b) and len(a) >= 6, (a, b)
for x, y in zip(a, b):
    assert abs(x - y) <= 1e-6 * max(1.0, abs(x)), ("component", x, y)
labels = {}
for line in open(d + "/labels.txt"):
    effect, code, label = line.split()
    labels[(effect, code)] = label
integer, labelled = solutions(d + "/run_int.sol"), solutions(d + "/run_lab.sol")
assert len(labelled) > 1200, len(labelled)
printed_zero = lambda values: all(float(v) == 0.0 for v in values)
for (effect, code), values in integer.items():
    # A solution within rounding of zero may be exactly zero in one run and left out.
    found = labelled.get((effect, labels[(effect, code)]))
    if found is None or len(found) != len(values):
        assert printed_zero(values) and (found is None or printed_zero(found)), (effect, code, values, found)
        continue
    assert all(abs(float(x) - float(y)) <= 1e-5 for x, y in zip(values, found)), (effect, code, values, found)
assert all(key[1] in labels.values() for key in labelled), "a level without its label"


def table(path):
    """(effect, level, trait) -> solution of a solutions table."""
    rows = list(csv.reader(open(path)))
    assert rows[0] == ["effect", "level", "trait", "solution", "se", "reliability"], rows[0]
    return {(r[0], r[1], r[2]): float(r[3]) for r in rows[1:]}


integer_table, labelled_table = table(d + "/run_int_solutions.csv"), table(d + "/run_lab_solutions.csv")
assert len(labelled_table) == len(integer_table), (len(labelled_table), len(integer_table))
for (effect, code, trait), value in integer_table.items():
    label = labels.get((effect, code), code)
    found = labelled_table.get((effect, label, trait))
    assert found is not None, ("no labelled row", effect, code, label, trait)
    assert abs(found - value) <= 1e-5 * max(1.0, abs(value)), (effect, code, trait, value, found)
print("components, %d labelled solutions and %d table rows agree" % (len(integer), len(integer_table)))
