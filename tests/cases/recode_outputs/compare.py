#!/usr/bin/env python3
"""compare.py DIR: the labelled runs name every level by its label and give the integer
runs' results (labels.txt: run effect code label).

dom: solutions table (a dominance subclass named "sire*dam" by its parents' labels, found
through the integer run's family file), inbreeding file (animal 13 of a full-sib mating has
F = 1/4), individual dominance file and family file.
groups: the model with genetic groups and a fixed sex effect has one dependency (groups
against sex), so the direct solver may pick another solution: every level of the animal
effect (animals and groups) must move by one constant c and every sex level by -c."""
import csv
import sys

d = sys.argv[1]
labels = {}
for line in open(d + "/labels.txt"):
    run, effect, code, label = line.split()
    labels[(run, effect, code)] = label
animal = lambda run, code: "0" if code == "0" else labels[(run, "animal", code)]


def table(path):
    rows = list(csv.reader(open(path)))
    assert rows[0] == ["effect", "level", "trait", "solution", "se", "reliability"], rows[0]
    return {(r[0], r[1], r[2]): float(r[3]) for r in rows[1:]}


def close(x, y, tol=1e-6):
    return abs(x - y) <= tol * max(1.0, abs(x))


def family(path):
    """Pair lines: (sire, dam, four grandparents, stage, valid) and the level of a valid pair."""
    rows = []
    for line in open(path):
        w = line.split()
        rows.append((tuple(w[1:7]), w[7], w[9], w[10] if w[9] == "T" else None))
    return rows


# ---- dom ----
int_family = family(d + "/dom_int.fam")
lab_family = family(d + "/dom_lab.fam")
to_labels = lambda animals: tuple(animal("dom", c) for c in animals)
assert sorted((to_labels(a), s, v) for a, s, v, _ in int_family) == sorted((a, s, v) for a, s, v, _ in lab_family)
subclass = {level: "%s*%s" % to_labels(a[:2]) for a, s, v, level in int_family if level}
integer, labelled = table(d + "/dom_int_solutions.csv"), table(d + "/dom_lab_solutions.csv")
assert len(integer) == len(labelled) > 30, (len(integer), len(labelled))
for (effect, code, trait), value in integer.items():
    level = subclass[code] if effect == "dom" else labels[("dom", effect, code)]
    found = labelled.get((effect, level, trait))
    assert found is not None and close(value, found), (effect, code, level, value, found)

int_f = dict(line.split() for line in open(d + "/dom_int.inb"))
lab_f = dict(line.split() for line in open(d + "/dom_lab.inb"))
assert len(int_f) == len(lab_f) == 13
assert {animal("dom", c): f for c, f in int_f.items()} == lab_f
assert float(lab_f[animal("dom", "13")]) == 0.25


def solution_lines(path):
    rows = {}
    for line in open(path):
        head, value = line.split("|")
        effect, level = head.split(":")
        rows[(effect.strip(), level.strip())] = float(value)
    return rows


int_dom, lab_dom = solution_lines(d + "/dom_int.dom"), solution_lines(d + "/dom_lab.dom")
assert len(int_dom) == len(lab_dom) >= 8
for (effect, code), value in int_dom.items():
    assert abs(lab_dom[(effect, animal("dom", code))] - value) <= 1e-5, (code, value)

# ---- groups ----
integer, labelled = table(d + "/groups_int_solutions.csv"), table(d + "/groups_lab_solutions.csv")
assert len(integer) == len(labelled) == 12, (len(integer), len(labelled))
shift = labelled[("animal", animal("groups", "1"), "wwg")] - integer[("animal", "1", "wwg")]
for (effect, code, trait), value in integer.items():
    found = labelled[(effect, labels[("groups", effect, code)], trait)]
    want = value + (shift if effect == "animal" else -shift)
    assert close(found, want), (effect, code, value, found, shift)
listing = open(d + "/groups_lab.lst").read()
assert "group:G1" in listing and "group:G2" in listing, "the groups' labels in the listing"
print("dominance: %d solutions, family, inbreeding and dominance files; groups: 12 solutions agree" % len(int_dom))
