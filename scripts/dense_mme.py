#!/usr/bin/env python3
"""Dense reference solutions of the textbook examples in examples/.

    python3 scripts/dense_mme.py [EXAMPLE ...]
    python3 scripts/dense_mme.py --reml

For every example (all by default) this builds the mixed model equations densely from the
example's own data and pedigree files and solves them, independently of zor: the inverse
relationship matrix by Henderson's rules (with Quaas' rules for unknown-parent groups and
the exact inbreeding coefficients of the parents, from the tabular method), the residual
inverses per pattern of present traits, and a symmetric elimination that sets dependent
equations to zero (a generalised inverse, as the textbook does). Then every line of the
example's expected.txt is evaluated on the dense solution and compared with the printed
value; the script exits non-zero when a value differs by more than its tolerance.

The models are written out here, not read from run.par, so that a mistake in a parameter
file shows up as a difference between zor and this script. Pure Python: no packages.

expected.txt holds one check a line: the value, then the terms whose sum it is, each
effect:level[:column] with an optional leading minus sign ("-hys:1"); column numbers the
values of a level as the solution file does (traits, then the maternal values). A plain
solution is a single term; a sum of terms is an estimable function. A line may end with a
comment after "#"; "tol=X" in that comment widens the tolerance of that line.

With --dominance EXAMPLE it prints the individual dominance values of the example's animals
with records (one trait, subclass model).

With --reml it prints the REML estimates of the additive genetic and residual variance of
examples/mrode_reml, by direct maximisation of the restricted likelihood over V.
"""
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "examples")
TOLERANCE = 0.0005  # printed values are rounded to three decimals


def read_table(path, missing=None):
    """Rows of a whitespace-separated file with a header line, as dicts of floats."""
    with open(path) as f:
        header = f.readline().split()
        rows = []
        for line in f:
            words = line.split()
            if not words:
                continue
            row = {}
            for name, word in zip(header, words):
                value = float(word)
                row[name] = None if missing is not None and value == missing else value
            rows.append(row)
    return rows


def inverse(m):
    """Inverse of a small non-singular matrix by Gauss-Jordan elimination."""
    n = len(m)
    a = [list(map(float, row)) + [1.0 if i == j else 0.0 for j in range(n)]
         for i, row in enumerate(m)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(a[r][c]))
        a[c], a[p] = a[p], a[c]
        pivot = a[c][c]
        a[c] = [x / pivot for x in a[c]]
        for r in range(n):
            if r != c and a[r][c] != 0.0:
                f = a[r][c]
                a[r] = [x - f * y for x, y in zip(a[r], a[c])]
    return [row[n:] for row in a]


def inbreeding(pedigree, n):
    """Inbreeding coefficients of animals 1..n by the tabular method (parents beyond n,
    the genetic groups, and 0 are unknown). Parents may follow their progeny in the file."""
    known = lambda p: 1 <= p <= n
    order, placed = [], set()
    while len(order) < n:
        for a in range(1, n + 1):
            s, d = pedigree[a]
            if a not in placed and (not known(s) or s in placed) and (not known(d) or d in placed):
                order.append(a)
                placed.add(a)
    rel = {}

    def r(a, b):
        return rel.get((a, b), rel.get((b, a), 0.0)) if known(a) and known(b) else 0.0

    for i, a in enumerate(order):
        s, d = pedigree[a]
        for b in order[:i]:
            rel[(a, b)] = 0.5 * (r(s, b) + r(d, b))
        rel[(a, a)] = 1.0 + 0.5 * r(s, d)
    return {a: rel[(a, a)] - 1.0 for a in range(1, n + 1)}


def relationship_inverse(pedigree, n, levels):
    """A^-1 over the animal levels 1..levels (animals 1..n, then genetic groups): Henderson's
    rules with d = 1 / (1/2 - (F_sire + F_dam) / 4), an unknown or group parent counting
    F = -1; a group parent still receives its share of the contributions (Quaas 1988)."""
    f = inbreeding(pedigree, n)
    ainv = [[0.0] * (levels + 1) for _ in range(levels + 1)]
    for a in range(1, n + 1):
        s, d = pedigree[a]
        fs = f[s] if 1 <= s <= n else -1.0
        fd = f[d] if 1 <= d <= n else -1.0
        weight = 1.0 / (0.5 - 0.25 * (fs + fd))
        terms = [(a, 1.0)] + [(p, -0.5) for p in (s, d) if p > 0]
        for i, ci in terms:
            for j, cj in terms:
                ainv[i][j] += weight * ci * cj
    return ainv


# Sire x dam subclasses for dominance: coefficient of a related pair of each type in the
# subclass equation, and the relationships among the related pairs (types 2..9).
SUBCLASS_COEF = {1: 1.0, 2: -0.5, 3: -0.5, 4: -0.5, 5: -0.5, 6: 0.25, 7: 0.25, 8: 0.25, 9: 0.25}
SUBCLASS_REL = {(2, 4): 0.25, (2, 5): 0.25, (2, 6): 0.5, (2, 8): 0.5, (3, 4): 0.25, (3, 5): 0.25,
                (3, 7): 0.5, (3, 9): 0.5, (4, 6): 0.5, (4, 7): 0.5, (5, 8): 0.5, (5, 9): 0.5}
# grandparent type -> its two connecting types
SUBCLASS_VIA = {6: (2, 4), 7: (3, 4), 8: (2, 5), 9: (3, 5)}


def subclass_rel(t, u):
    return 1.0 if t == u else SUBCLASS_REL.get((min(t, u), max(t, u)), 0.0)


def subclass_table(pedigree):
    """The parent pairs by the mate table rules: pedigree pairs (youngest generation first,
    higher codes first within a generation), then ancestor pairs stage by stage; related
    pairs recorded when older (a higher number) and valid; grandparent pairs restored.
    Returns (level of each pair key, rows: per level the list of (level, coefficient))."""
    def parents(a):
        return pedigree.get(a, (0, 0))

    children = {}
    for a, (s, d) in pedigree.items():
        for p in {s, d}:
            children.setdefault(p, []).append(a)
    generation = {}

    def gen(a):
        if a not in generation:
            generation[a] = 1 + max((gen(c) for c in children.get(a, [])), default=0)
        return generation[a]

    number, pairs = {}, []

    def find(a, b):
        return number.get((min(a, b), max(a, b)), 0)

    def insert(a, b, stage):
        if a not in pedigree or b not in pedigree:
            return
        q = find(a, b)
        if q:
            pairs[q - 1]["count"] += 1
            return
        pairs.append({"s": a, "d": b, "stage": stage, "count": 1, "valid": False})
        number[(min(a, b), max(a, b))] = len(pairs)

    for a in sorted(pedigree, key=lambda a: (gen(a), -a)):
        insert(*pedigree[a], 1)
    stage, new = 1, range(1, len(pairs) + 1)
    while len(new):
        stage, start = stage + 1, len(pairs) + 1
        for p in new:
            s, d = pairs[p - 1]["s"], pairs[p - 1]["d"]
            for x, y in ((s, parents(d)[0]), (s, parents(d)[1]), (parents(s)[0], d), (parents(s)[1], d)):
                insert(x, y, stage)
        new = range(start, len(pairs) + 1)

    def related(p, t):
        s, d = pairs[p - 1]["s"], pairs[p - 1]["d"]
        (ss, ds), (sd, dd) = parents(s), parents(d)
        return {2: (s, sd), 3: (s, dd), 4: (ss, d), 5: (ds, d),
                6: (ss, sd), 7: (ss, dd), 8: (ds, sd), 9: (ds, dd)}[t]

    for p in range(1, len(pairs) + 1):
        for t in (6, 7, 8, 9):
            q = find(*related(p, t))
            if q:
                pairs[q - 1]["count"] -= 1
    for p in range(len(pairs), 0, -1):
        pair = pairs[p - 1]
        entries = [(p, 1)]
        for t in range(2, 10):
            if t >= 6 and not all(any(u == v for _, u in entries) for v in SUBCLASS_VIA[t]):
                continue
            q = find(*related(p, t))
            if q > p and pairs[q - 1]["valid"]:
                entries.append((q, t))
        pair["valid"] = pair["valid"] or len(entries) > 1 or pair["stage"] == 1 or pair["count"] > 1
        if pair["valid"]:
            types = [u for _, u in entries]
            for t in (6, 7, 8, 9):
                if t not in types and all(v in types for v in SUBCLASS_VIA[t]):
                    q = find(*related(p, t))
                    pairs[q - 1]["valid"] = True
                    entries.append((q, t))
        pair["entries"] = entries
    level = {}
    for p, pair in enumerate(pairs, 1):
        if pair["valid"]:
            level[p] = len(level) + 1
    rows = []
    for p, pair in enumerate(pairs, 1):
        if not pair["valid"]:
            continue
        types = [t for _, t in pair["entries"]]
        s = sum(SUBCLASS_COEF[t] * subclass_rel(t, u) * SUBCLASS_COEF[u] for t in types[1:] for u in types[1:])
        f = 1.0 / math.sqrt(1.0 - s)
        rows.append([(level[q], f * SUBCLASS_COEF[t]) for q, t in pair["entries"]])
    return {key: level[q] for key, q in number.items() if q in level}, rows


def subclass_of(animal, pedigree, levels):
    s, d = pedigree.get(animal, (0, 0))
    return levels.get((min(s, d), max(s, d)), 0)


class Model:
    """Equation numbering: per effect, level after level, the values of a level together
    (one per trait, and for the animal effect with a maternal effect the direct values of
    every trait followed by the maternal values)."""

    def __init__(self, traits):
        self.traits = traits
        self.blocks = {}  # effect -> (first equation, lowest level, values per level)
        self.size = 0

    def add(self, effect, lowest, highest, width):
        self.blocks[effect] = (self.size, lowest, width)
        self.size += (highest - lowest + 1) * width

    def equation(self, effect, level, column):
        first, lowest, width = self.blocks[effect]
        return first + (level - lowest) * width + column - 1


def solve_dependent_zero(c, rhs):
    """Solve C x = rhs for symmetric positive semi-definite C by symmetric Gaussian
    elimination; an equation whose pivot vanishes (depends on the ones before it) gets the
    solution zero, which gives one solution of a consistent singular system."""
    n = len(c)
    a = [row[:] for row in c]
    b = rhs[:]
    dependent = [False] * n
    for k in range(n):
        if abs(a[k][k]) <= 1e-10 * max(1.0, abs(c[k][k])):
            dependent[k] = True
            continue
        for i in range(k + 1, n):
            if a[i][k] != 0.0:
                f = a[i][k] / a[k][k]
                for j in range(k, n):
                    a[i][j] -= f * a[k][j]
                b[i] -= f * b[k]
    x = [0.0] * n
    for k in range(n - 1, -1, -1):
        if not dependent[k]:
            x[k] = (b[k] - sum(a[k][j] * x[j] for j in range(k + 1, n))) / a[k][k]
    return x


def build_and_solve(example):
    folder = os.path.join(EXAMPLES, example["folder"])
    records = read_table(os.path.join(folder, "data.txt"), example.get("missing"))
    pedigree = {int(r["animal"]): (int(r["sire"]), int(r["dam"]))
                for r in read_table(os.path.join(folder, "pedigree.txt"))}
    traits = example["traits"]
    t = len(traits)
    n_animals = len(pedigree)
    animal_levels = max(max(a, s, d) for a, (s, d) in pedigree.items())
    maternal = example.get("maternal")  # the data column with the dam of the record
    g0 = example["G"]
    model = Model(traits)
    for effect in example["fixed"]:
        codes = [int(r[effect]) for r in records]
        model.add(effect, min(codes), max(codes), t)
    model.add("animal", 1, animal_levels, t * (2 if maternal else 1))
    for effect in example.get("iid", {}):
        codes = [int(r[effect]) for r in records]
        model.add(effect, min(codes), max(codes), t)
    subclass = example.get("subclass")
    if subclass:
        pair_levels, pair_rows = subclass_table(pedigree)
        model.add(subclass["effect"], 1, len(pair_rows), t)
        for r in records:
            r[subclass["effect"]] = subclass_of(int(r["animal"]), pedigree, pair_levels)

    n = model.size
    c = [[0.0] * n for _ in range(n)]
    rhs = [0.0] * n
    for r in records:
        present = [i for i, name in enumerate(traits) if r[name] is not None]
        rinv = inverse([[example["R"][i][j] for j in present] for i in present])
        # rows of the record: for each present trait the equations it touches
        rows = []
        for i in present:
            eqs = [model.equation(e, int(r[e]), i + 1) for e in example["fixed"]]
            eqs.append(model.equation("animal", int(r["animal"]), i + 1))
            if maternal:
                eqs.append(model.equation("animal", int(r[maternal]), t + i + 1))
            eqs += [model.equation(e, int(r[e]), i + 1) for e in example.get("iid", {})]
            if subclass and r[subclass["effect"]] > 0:
                eqs.append(model.equation(subclass["effect"], r[subclass["effect"]], i + 1))
            rows.append((r[traits[i]], eqs))
        for (yi, eqi), wrow in zip(rows, rinv):
            for (yj, eqj), w in zip(rows, wrow):
                for p in eqi:
                    rhs[p] += w * yj
                    for q in eqj:
                        c[p][q] += w
    ainv = relationship_inverse(pedigree, n_animals, animal_levels)
    ginv = inverse(g0)
    width = len(g0)
    for i in range(1, animal_levels + 1):
        for j in range(1, animal_levels + 1):
            if ainv[i][j] != 0.0:
                for u in range(width):
                    for v in range(width):
                        c[model.equation("animal", i, u + 1)][model.equation("animal", j, v + 1)] \
                            += ainv[i][j] * ginv[u][v]
    for effect, variance in example.get("iid", {}).items():
        pinv = inverse(variance)
        first, lowest, _ = model.blocks[effect]
        codes = {int(r[effect]) for r in records}
        for level in range(lowest, max(codes) + 1):
            for u in range(t):
                for v in range(t):
                    c[model.equation(effect, level, u + 1)][model.equation(effect, level, v + 1)] \
                        += pinv[u][v]
    if subclass:
        for row in pair_rows:
            for i, ci in row:
                for j, cj in row:
                    c[model.equation(subclass["effect"], i, 1)][model.equation(subclass["effect"], j, 1)] \
                        += ci * cj / subclass["variance"]
    return model, solve_dependent_zero(c, rhs)


def parse_expected(path):
    checks = []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            text, _, comment = line.partition("#")
            words = text.split()
            if not words:
                continue
            tol = TOLERANCE
            for word in comment.split():
                if word.startswith("tol="):
                    tol = float(word[4:])
            terms = []
            for word in words[1:]:
                sign = -1.0 if word.startswith("-") else 1.0
                parts = word.lstrip("+-").split(":")
                column = int(parts[2]) if len(parts) > 2 else 1
                terms.append((sign, parts[0], int(parts[1]), column))
            checks.append((number, float(words[0]), terms, tol))
    return checks


def check(name, example):
    model, x = build_and_solve(example)
    path = os.path.join(EXAMPLES, example["folder"], "expected.txt")
    bad = 0
    for number, printed, terms, tol in parse_expected(path):
        value = sum(sign * x[model.equation(e, level, col)] for sign, e, level, col in terms)
        flag = "ok" if abs(value - printed) <= tol + 1e-12 else "DIFFERS"
        bad += flag != "ok"
        label = " ".join(("-" if s < 0 else "") + f"{e}:{l}:{c}" for s, e, l, c in terms)
        print(f"{name:26s} line {number:3d} {label:32s} printed {printed:10.3f}"
              f"  dense {value:12.6f}  {flag}")
    return bad


# The examples, written out from the textbook's description of each model.
ONE_TRAIT = {"traits": ["wwg"], "fixed": ["sex"], "G": [[20.0]], "R": [[40.0]]}
TWO_TRAITS = {"traits": ["wwg", "pwg"], "fixed": ["sex"],
              "G": [[20.0, 18.0], [18.0, 40.0]], "R": [[40.0, 11.0], [11.0, 30.0]]}
SPECS = {
    "mrode_animal": dict(ONE_TRAIT, folder="mrode_animal"),
    "mrode_groups": dict(ONE_TRAIT, folder="mrode_groups"),
    "mrode_repeatability": {"folder": "mrode_repeatability", "traits": ["fat"],
                            "fixed": ["parity", "hys"], "G": [[20.0]],
                            "iid": {"pe": [[12.0]]}, "R": [[28.0]]},
    "mrode_bivariate": dict(TWO_TRAITS, folder="mrode_bivariate"),
    "mrode_bivariate_missing": dict(TWO_TRAITS, folder="mrode_bivariate_missing",
                                    missing=-99.0),
    "mrode_maternal": {"folder": "mrode_maternal", "traits": ["bw"], "fixed": ["herd", "pen"],
                       "maternal": "mat", "G": [[150.0, -40.0], [-40.0, 90.0]],
                       "iid": {"mpe": [[40.0]]}, "R": [[350.0]]},
    "mrode_dominance": {"folder": "mrode_dominance", "traits": ["ww"], "fixed": ["pen"],
                        "G": [[90.0]], "subclass": {"effect": "dom", "variance": 20.0},
                        "R": [[180.0]]},
}


def log_det(m):
    """log |M| of a small positive definite matrix (Cholesky)."""
    n = len(m)
    low = [[0.0] * n for _ in range(n)]
    total = 0.0
    for i in range(n):
        for j in range(i + 1):
            s = m[i][j] - sum(low[i][k] * low[j][k] for k in range(j))
            low[i][j] = math.sqrt(s) if i == j else s / low[j][j]
        total += 2.0 * math.log(low[i][i])
    return total


def reml_animal_model(folder, trait, fixed):
    """REML estimates (additive genetic and residual variance) of a one-trait animal model
    with one fixed class effect, from -2 log L = log|V| + log|X'V^-1 X| + y'Py with
    V = Z A Z' s_a + I s_e, minimised by Nelder and Mead's simplex on the log variances.
    Dense in the records: for the small textbook data set only."""
    records = read_table(os.path.join(EXAMPLES, folder, "data.txt"))
    pedigree = {int(r["animal"]): (int(r["sire"]), int(r["dam"]))
                for r in read_table(os.path.join(EXAMPLES, folder, "pedigree.txt"))}
    n = len(pedigree)
    a = inverse([row[1:] for row in relationship_inverse(pedigree, n, n)[1:]])
    y = [r[trait] for r in records]
    animal = [int(r["animal"]) - 1 for r in records]
    levels = sorted({int(r[fixed]) for r in records})
    x = [[1.0 if int(r[fixed]) == level else 0.0 for level in levels] for r in records]
    m = len(y)

    def minus_two_log_l(log_sa, log_se):
        sa, se = math.exp(log_sa), math.exp(log_se)
        v = [[sa * a[animal[i]][animal[j]] + (se if i == j else 0.0) for j in range(m)]
             for i in range(m)]
        vi = inverse(v)
        vix = [[sum(vi[i][k] * x[k][p] for k in range(m)) for p in range(len(levels))]
               for i in range(m)]
        xvix = [[sum(x[k][p] * vix[k][q] for k in range(m)) for q in range(len(levels))]
                for p in range(len(levels))]
        xviy = [sum(vix[k][p] * y[k] for k in range(m)) for p in range(len(levels))]
        b = [sum(row[q] * xviy[q] for q in range(len(levels))) for row in inverse(xvix)]
        ypy = sum(y[i] * vi[i][j] * y[j] for i in range(m) for j in range(m)) \
            - sum(bp * r for bp, r in zip(b, xviy))
        return log_det(v) + log_det(xvix) + ypy

    simplex = [[0.0, 0.0], [0.5, 0.0], [0.0, 0.5]]
    value = lambda p: minus_two_log_l(*p)
    for _ in range(500):
        simplex.sort(key=value)
        best, middle, worst = simplex
        centre = [(u + w) / 2 for u, w in zip(best, middle)]
        reflected = [2 * c - w for c, w in zip(centre, worst)]
        if value(reflected) < value(best):
            expanded = [3 * c - 2 * w for c, w in zip(centre, worst)]
            simplex[2] = expanded if value(expanded) < value(reflected) else reflected
        elif value(reflected) < value(middle):
            simplex[2] = reflected
        else:
            contracted = [(c + w) / 2 for c, w in zip(centre, worst)]
            if value(contracted) < value(worst):
                simplex[2] = contracted
            else:
                simplex = [best] + [[(u + w) / 2 for u, w in zip(best, p)] for p in simplex[1:]]
    best = min(simplex, key=value)
    return math.exp(best[0]), math.exp(best[1]), value(best)


def individual_dominance(example):
    """Individual dominance values of the animals with records (one trait): the solution of
    the subclass of the animal's parents plus the prediction of the within-subclass part of
    its dominance deviation, whose variance is three subclass variances: 3 s2 / r2 times the
    record's residual. An animal keeps the value of its last record."""
    model, x = build_and_solve(example)
    folder = os.path.join(EXAMPLES, example["folder"])
    pedigree = {int(r["animal"]): (int(r["sire"]), int(r["dam"]))
                for r in read_table(os.path.join(folder, "pedigree.txt"))}
    pair_levels, _ = subclass_table(pedigree)
    effect, variance = example["subclass"]["effect"], example["subclass"]["variance"]
    trait = example["traits"][0]
    values = {}
    for r in read_table(os.path.join(folder, "data.txt")):
        a = int(r["animal"])
        level = subclass_of(a, pedigree, pair_levels)
        fitted = sum(x[model.equation(e, int(r[e]), 1)] for e in example["fixed"])
        fitted += x[model.equation("animal", a, 1)]
        subclass_value = x[model.equation(effect, level, 1)] if level else 0.0
        residual = r[trait] - fitted - subclass_value
        values[a] = subclass_value + 3.0 * variance / example["R"][0][0] * residual
    return values


def main(names):
    if names[:1] == ["--dominance"]:
        for a, value in sorted(individual_dominance(SPECS[names[1]]).items()):
            print(f"{a} {value:.8f}")
        return 0
    if names == ["--reml"]:
        sa, se, m2ll = reml_animal_model("mrode_reml", "y", "sex")
        print(f"mrode_reml: additive genetic {sa:.6f}, residual {se:.6f}, -2 log L {m2ll:.6f}"
              " (up to a constant)")
        return 0
    bad = 0
    for name in names or SPECS:
        bad += check(name, SPECS[name])
    print(f"{bad} value(s) differ" if bad else "all printed values agree")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
