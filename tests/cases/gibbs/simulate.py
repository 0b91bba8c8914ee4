#!/usr/bin/env python3
"""Simulated two-trait animal-model data for the sampler's end-to-end checks.

simulate.py FOLDER [ANIMALS]: writes FOLDER/pedigree.txt and FOLDER/data.txt. Founders
(a tenth of the animals) have unknown parents; every later animal has a sire and a dam
drawn from the animals born before it. Breeding values follow the additive model with
genetic covariance G (parents' mean plus Mendelian sampling with half of G, inbreeding
ignored), records are 10 + sex effect + herd effect + 0.05 age + a + e with residual
covariance R; sex and herd (25 levels) are crossed, so the fixed classes of each trait
have a dependency, and age is uniform on 20..40. One record in eight misses the second
trait (written as the missing value -99). FOLDER/true.blups holds the true breeding values,
one line per animal in code order, each starting with the effect name "animal", the values
in columns 27.. in fields of 12 (format (T27,2F12.5)).
"""
import math
import random
import sys

G = [[1.0, 0.5], [0.5, 2.0]]
R = [[2.0, 0.6], [0.6, 3.0]]
SEX = {1: (0.0, 0.0), 2: (1.0, -2.0)}
HERDS = 25
AGE_SLOPE = 0.05


def root(m):
    """Lower Cholesky factor of a 2 x 2 covariance matrix."""
    l11 = math.sqrt(m[0][0])
    l21 = m[1][0] / l11
    return l11, l21, math.sqrt(m[1][1] - l21 * l21)


def draw(rng, m, scale=1.0):
    l11, l21, l22 = root(m)
    z1, z2 = rng.gauss(0, 1), rng.gauss(0, 1)
    s = math.sqrt(scale)
    return s * l11 * z1, s * (l21 * z1 + l22 * z2)


def main():
    folder = sys.argv[1]
    animals = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    rng = random.Random(20261215)
    founders = max(animals // 10, 4)
    sire, dam, bv = {}, {}, {}
    for a in range(1, animals + 1):
        if a <= founders:
            sire[a] = dam[a] = 0
            bv[a] = draw(rng, G)
        else:
            s, d = rng.sample(range(1, a), 2)
            sire[a], dam[a] = s, d
            ms = draw(rng, G, 0.5)
            bv[a] = tuple(0.5 * (bv[s][t] + bv[d][t]) + ms[t] for t in range(2))
    with open(f"{folder}/pedigree.txt", "w") as out:
        out.write("animal sire dam\n")
        for a in range(1, animals + 1):
            out.write(f"{a} {sire[a]} {dam[a]}\n")
    with open(f"{folder}/true.blups", "w") as out:
        out.write("true breeding values\n")
        for a in range(1, animals + 1):
            out.write(f"{'animal':<26}" + "".join(f"{v:12.5f}" for v in bv[a]) + "\n")
    herd_effect = [(rng.gauss(0, 2), rng.gauss(0, 2)) for _ in range(HERDS)]
    with open(f"{folder}/data.txt", "w") as out:
        out.write("y1 y2 animal sex herd age\n")
        for a in range(founders + 1, animals + 1):
            sex = rng.choice((1, 2))
            herd = rng.randrange(HERDS)
            age = rng.uniform(20, 40)
            e = draw(rng, R)
            y = [10.0 + SEX[sex][t] + herd_effect[herd][t] + AGE_SLOPE * age + bv[a][t] + e[t] for t in range(2)]
            y2 = "-99" if rng.random() < 0.125 else f"{y[1]:.4f}"
            out.write(f"{y[0]:.4f} {y2} {a} {sex} {herd + 1} {age:.2f}\n")


if __name__ == "__main__":
    main()
