#!/usr/bin/env python3
"""Checks <job>_solutions.csv of a one-trait animal model against a dense computation.

dense_check.py CSV DATA PEDIGREE VAR_A VAR_E

DATA: header line, then "y animal class"; PEDIGREE: header line, then "animal sire dam",
parents before progeny. The mixed model equations [X'X X'Z; Z'X Z'Z + A^-1 VAR_E/VAR_A]
are built with the relationship matrix by the tabular method and inverted by Gauss-Jordan
elimination; solutions, standard errors sqrt(c_ii VAR_E) and reliabilities
1 - c_ii VAR_E / (VAR_A (1 + F)) must agree with the table to 1e-6.
"""
import csv
import math
import os
import sys

# The Gauss-Jordan inverse of the dense reference of the examples.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'scripts'))
from dense_mme import inverse  # noqa: E402


def rows(path):
    with open(path) as f:
        return [line.split() for line in f.read().splitlines()[1:] if line.strip()]


def relationships(pedigree):
    n = len(pedigree)
    a = [[0.0] * (n + 1) for _ in range(n + 1)]
    for i, s, d in pedigree:
        for j in range(1, i):
            a[i][j] = a[j][i] = 0.5 * ((a[j][s] if s else 0.0) + (a[j][d] if d else 0.0))
        a[i][i] = 1.0 + (0.5 * a[s][d] if s and d else 0.0)
    return [r[1:] for r in a[1:]]


def main():
    table, data_path, ped_path, var_a, var_e = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
    data = [(float(y), int(a), int(c)) for y, a, c in rows(data_path)]
    pedigree = [tuple(int(v) for v in r) for r in rows(ped_path)]
    animals = len(pedigree)
    classes = max(c for _, _, c in data)
    a_inv = inverse(relationships(pedigree))
    n = classes + animals
    lhs = [[0.0] * n for _ in range(n)]
    rhs = [0.0] * n
    for y, a, c in data:
        eqs = (c - 1, classes + a - 1)
        for i in eqs:
            rhs[i] += y
            for j in eqs:
                lhs[i][j] += 1.0
    for i in range(animals):
        for j in range(animals):
            lhs[classes + i][classes + j] += a_inv[i][j] * var_e / var_a
    c_inv = inverse(lhs)
    solution = [sum(c_inv[i][j] * rhs[j] for j in range(n)) for i in range(n)]
    inbreeding = relationships(pedigree)
    expected = {}
    for i in range(n):
        pev = c_inv[i][i] * var_e
        if i < classes:
            expected[("sex", i + 1)] = (solution[i], math.sqrt(pev), None)
        else:
            k = i - classes
            rel = 1.0 - pev / (var_a * inbreeding[k][k])
            expected[("animal", k + 1)] = (solution[i], math.sqrt(pev), rel)
    with open(table) as f:
        got = list(csv.DictReader(f))
    failures = 0
    if len(got) != len(expected):
        print(f"FAIL: {len(got)} rows, {len(expected)} expected")
        failures += 1
    for row in got:
        want = expected.get((row["effect"], int(row["level"])))
        if want is None:
            print(f"FAIL: unexpected row {row}")
            failures += 1
            continue
        fields = [("solution", want[0]), ("se", want[1]), ("reliability", want[2])]
        for name, value in fields:
            text = row[name]
            ok = text == "" if value is None else text != "" and abs(float(text) - value) <= 1e-6 * max(1.0, abs(value))
            if not ok:
                print(f"FAIL: {row['effect']} {row['level']} {name}: {text!r}, expected {value}")
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
