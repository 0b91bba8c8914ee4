#!/usr/bin/env python3
"""Simulated full-sib families for the end-to-end checks of the dominance effect.

simulate.py FOLDER SIRES DAMS PROGENY GENERATIONS SEED: writes FOLDER/pedigree.txt and
FOLDER/data.txt. The founders (SIRES males, DAMS females) have unknown parents; in every
generation each female of the previous one is mated to a male of it drawn at random and
has PROGENY full sibs, half of them male; the next parents are drawn at random from these
(SIRES males, DAMS females), so later matings can join relatives. Breeding values follow
the additive model (parents' mean plus Mendelian sampling, inbreeding ignored) and every
mating has its own subclass effect; records, on every non-founder, are
50 + sex effect + a + subclass + e with the variances below.
"""
import math
import random
import sys

VAR_A, VAR_S, VAR_E = 40.0, 20.0, 100.0
SEX_EFFECT = {1: 0.0, 2: 5.0}


def main(folder, sires, dams, progeny, generations, seed):
    rng = random.Random(seed)
    animals = []  # (code, sire, dam, sex, breeding value, subclass value or None)
    males = []
    females = []
    for k in range(sires + dams):
        sex = 1 if k < sires else 2
        animals.append((k + 1, 0, 0, sex, rng.gauss(0.0, math.sqrt(VAR_A)), None))
        (males if sex == 1 else females).append(animals[-1])
    for _ in range(generations):
        born = []
        for dam in females:
            sire = rng.choice(males)
            subclass = rng.gauss(0.0, math.sqrt(VAR_S))
            for j in range(progeny):
                code = len(animals) + 1
                a = 0.5 * (sire[4] + dam[4]) + rng.gauss(0.0, math.sqrt(VAR_A / 2))
                animals.append((code, sire[0], dam[0], 1 + j % 2, a, subclass))
                born.append(animals[-1])
        males = rng.sample([b for b in born if b[3] == 1], sires)
        females = rng.sample([b for b in born if b[3] == 2], dams)
    with open(f"{folder}/pedigree.txt", "w") as ped:
        ped.write("animal sire dam\n")
        for code, sire, dam, *_ in animals:
            ped.write(f"{code} {sire} {dam}\n")
    with open(f"{folder}/data.txt", "w") as data:
        data.write("y animal sex\n")
        for code, _, _, sex, a, subclass in animals:
            if subclass is None:
                continue
            y = 50.0 + SEX_EFFECT[sex] + a + subclass + rng.gauss(0.0, math.sqrt(VAR_E))
            data.write(f"{y:.4f} {code} {sex}\n")


if __name__ == "__main__":
    folder = sys.argv[1]
    main(folder, *(int(v) for v in sys.argv[2:7]))
