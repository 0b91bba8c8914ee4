#!/usr/bin/env python3
"""Writes a simulated animal model: make_model.py ANIMALS TRAITS MISSING SEED FOLDER.

Pedigree of six generations of equal size, founders first; a parent of a later animal is
unknown with probability 0.1, else a sire among 50 males and a dam among all animals of
the generation before. Every animal of generations 2..6 has a record; each trait is
missing with probability MISSING (written as -99) unless that would empty the record.
Model: every trait = herd (60 herds, fixed) + animal (additive genetic). The herd is the
only fixed effect, so the equations have full rank and every solver has the same
solutions. Files: pedigree.txt, data.txt, start.txt (the covariance matrices)."""
import random
import sys

animals, traits, missing, seed, folder = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rng = random.Random(seed)
generations, herds = 6, 60
size = animals // generations
genetic = [[20.0, 8.0], [8.0, 30.0]][:traits]
residual = [[40.0, 5.0], [5.0, 35.0]][:traits]


def lower(matrix):
    return "\n".join(" ".join(f"{matrix[i][j]:g}" for j in range(i + 1)) for i in range(traits))


def draw(sd):
    return [rng.gauss(0.0, sd) for _ in range(traits)]


with open(f"{folder}/pedigree.txt", "w") as ped, open(f"{folder}/data.txt", "w") as dat:
    ped.write("animal sire dam\n")
    names = " ".join(f"y{t + 1}" for t in range(traits))
    dat.write(f"{names} animal herd\n")
    herd_effect = [draw(3.0) for _ in range(herds)]
    value = {}
    for g in range(generations):
        first = g * size + 1
        last = animals if g == generations - 1 else first + size - 1
        for a in range(first, last + 1):
            sire = dam = 0
            if g > 0:
                previous = (g - 1) * size + 1
                if rng.random() > 0.1:
                    sire = previous + rng.randrange(50)
                if rng.random() > 0.1:
                    dam = previous + 50 + rng.randrange(size - 50)
            ped.write(f"{a} {sire} {dam}\n")
            parents = [value.get(sire, [0.0] * traits), value.get(dam, [0.0] * traits)]
            value[a] = [(parents[0][t] + parents[1][t]) / 2 + m for t, m in enumerate(draw(3.5))]
            if g == 0:
                continue
            herd = rng.randrange(herds)
            present = [rng.random() >= missing for _ in range(traits)]
            if not any(present):
                present[rng.randrange(traits)] = True
            y = [herd_effect[herd][t] + value[a][t] + e for t, e in enumerate(draw(6.0))]
            fields = [f"{y[t]:.4f}" if present[t] else "-99" for t in range(traits)]
            dat.write(" ".join(fields) + f" {a} {herd + 1}\n")

with open(f"{folder}/start.txt", "w") as start:
    start.write(f"link = animal type = nat form = lower\n{lower(genetic)}\n")
    start.write(f"link = residual type = nat form = lower\n{lower(residual)}\n")
