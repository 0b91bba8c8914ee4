#!/usr/bin/env python3
"""Writes the integer-coded and the labelled copies of the gryphon data: relabel.py REFDIR OUTDIR.

Integer run: the codes as given (animals 1..N), missing traits as -99. Labelled run: every
animal, sire and dam becomes "gry-<code>-<letters>", sexes become "female"/"male", the
pedigree lines are shuffled (offspring before their parents) and unknown parents are
written as NA or "." in turn. labels.txt maps each code to its label for the comparison."""
import random
import sys

ref, out = sys.argv[1], sys.argv[2]
rng = random.Random(25)
animal_label = {}


def label(code):
    if code == "0":
        return rng.choice(["NA", "."])
    if code not in animal_label:
        animal_label[code] = "gry-%s-%s" % (code, "".join(rng.choice("abcxyz") for _ in range(3)))
    return animal_label[code]


pedigree = [line.split() for line in open(ref + "/pedigree.txt").read().splitlines()[1:] if line.strip()]
data = [line.split() for line in open(ref + "/data.txt").read().splitlines()[1:] if line.strip()]
sex_label = {"1": "female", "2": "male"}
missing = lambda v: "-99" if v == "NA" else v

with open(out + "/pedigree_int.txt", "w") as f:
    f.write("animal sire dam\n")
    for a, s, d in pedigree:
        f.write("%s %s %s\n" % (a, s, d))
with open(out + "/data_int.txt", "w") as f:
    f.write("bwt tarsus animal sex\n")
    for animal, mother, byear, sex, bwt, tarsus in data:
        f.write("%s %s %s %s\n" % (missing(bwt), missing(tarsus), animal, sex))

shuffled = pedigree[:]
rng.shuffle(shuffled)
shuffled.sort(key=lambda rec: -int(rec[0]))  # offspring (higher codes) before parents
with open(out + "/pedigree_lab.txt", "w") as f:
    f.write("animal sire dam\n")
    for a, s, d in shuffled:
        f.write("%s %s %s\n" % (label(a), label(s), label(d)))
with open(out + "/data_lab.txt", "w") as f:
    f.write("bwt tarsus animal sex\n")
    for animal, mother, byear, sex, bwt, tarsus in data:
        f.write("%s %s %s %s\n" % (missing(bwt), missing(tarsus), label(animal), sex_label[sex]))
with open(out + "/labels.txt", "w") as f:
    for code, text in animal_label.items():
        f.write("animal %s %s\n" % (code, text))
    for code, text in sex_label.items():
        f.write("sex %s %s\n" % (code, text))
