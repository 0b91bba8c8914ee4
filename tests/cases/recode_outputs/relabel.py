#!/usr/bin/env python3
"""Writes the integer-coded and the labelled inputs of two runs: relabel.py OUTDIR.

dom: the textbook dominance example (plus an inbred animal 13, full-sib mating): every
animal, sire and dam becomes "ox-<code>-<letters>", pens become "pen-<letter>", unknown
parents written 0, NA or "." at random. The pedigree lines keep their order (parents
first), so the internal codes are the integer run's: the set of parent pairs that become
subclass levels depends on the order of the animal codes.
groups: the textbook genetic-group example: unknown parents are the groups of the last two
columns; coded as 8 + group in the integer run and as "group:G<group>" in the labelled run,
whose pedigree lines are reversed (offspring first).
labels.txt maps each code to its label: "run effect code label"."""
import random
import sys

out = sys.argv[1]
rng = random.Random(2501)
labels = []
unknown = ["0", "NA", "."]


def words(path):
    return [line.split() for line in open(path).read().splitlines()[1:] if line.strip()]


def write(name, header, rows):
    with open("%s/%s" % (out, name), "w") as f:
        f.write(header + "\n")
        for row in rows:
            f.write(" ".join(row) + "\n")


animal = {}


def label(code, run):
    if code == "0":
        return unknown[rng.randrange(3)]
    if (run, code) not in animal:
        animal[(run, code)] = "ox-%s-%s" % (code, "".join(rng.choice("klmnop") for _ in range(4)))
        labels.append((run, "animal", code, animal[(run, code)]))
    return animal[(run, code)]


# Dominance run.
ped, data = words("dom_pedigree.txt"), words("dom_data.txt")
write("dom_int_pedigree.txt", "animal sire dam", ped)
write("dom_int_data.txt", "ww animal pen", data)
pens = {"1": "pen-a", "2": "pen-b"}
labels += [("dom", "pen", code, text) for code, text in pens.items()]
write("dom_lab_pedigree.txt", "animal sire dam", [[label(a, "dom"), label(s, "dom"), label(d, "dom")] for a, s, d in ped])
write("dom_lab_data.txt", "ww animal pen", [[w, label(a, "dom"), pens[p]] for w, a, p in data])

# Genetic groups run.
ped, data = words("groups_pedigree.txt"), words("groups_data.txt")
animals = len(ped)
for g in ("1", "2"):
    labels.append(("groups", "animal", str(animals + int(g)), "group:G" + g))
parent_code = lambda p, g: p if p != "0" else (str(animals + int(g)) if g != "0" else "0")
parent_label = lambda p, g: label(p, "groups") if p != "0" or g == "0" else "group:G" + g
write("groups_int_pedigree.txt", "animal sire dam", [[a, parent_code(s, sg), parent_code(d, dg)] for a, s, d, sg, dg in ped])
write("groups_lab_pedigree.txt", "animal sire dam",
      [[label(a, "groups"), parent_label(s, sg), parent_label(d, dg)] for a, s, d, sg, dg in reversed(ped)])
sexes = {"1": "bull", "2": "heifer"}
labels += [("groups", "sex", code, text) for code, text in sexes.items()]
write("groups_int_data.txt", "wwg animal sex", [[w, a, s] for a, s, w in data])
write("groups_lab_data.txt", "wwg animal sex", [[w, label(a, "groups"), sexes[s]] for a, s, w in data])

with open(out + "/labels.txt", "w") as f:
    for row in labels:
        f.write(" ".join(row) + "\n")
