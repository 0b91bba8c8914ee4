#!/usr/bin/env python3
"""check_dense.py FOLDER: compares zor's solution and dominance files in FOLDER (job sim,
written with format f16.10) with the dense solution of the same subclass model by
scripts/dense_mme.py: every solution and every individual dominance value within 1e-6
relative to max(1, |dense value|). Exit status 1 on the first difference."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts"))
import dense_mme  # noqa: E402

TOLERANCE = 1e-6


def single_precision_table(read_table):
    """zor reads input values in single precision: the dense model takes the same values."""
    def read(path, missing=None):
        rows = read_table(path, missing)
        for row in rows:
            for key, value in row.items():
                if isinstance(value, float):
                    row[key] = struct.unpack("f", struct.pack("f", value))[0]
        return rows
    return read


dense_mme.read_table = single_precision_table(dense_mme.read_table)


def read_solutions(path):
    values = {}
    with open(path) as f:
        for line in f:
            name, rest = line[:29].strip(), line[30:]
            level, _, value = rest.partition("|")
            values[(name, int(level))] = float(value)
    return values


def agree(label, dense, zor):
    if abs(dense - zor) > TOLERANCE * max(1.0, abs(dense)):
        print(f"FAIL {label}: dense {dense:.10f} zor {zor:.10f}")
        return False
    return True


def main(folder):
    run_files = {"folder": os.path.abspath(folder), "traits": ["y"], "fixed": ["sex"], "G": [[40.0]],
            "subclass": {"effect": "dom", "variance": 20.0}, "R": [[100.0]]}
    model, x = dense_mme.build_and_solve(run_files)
    zor = read_solutions(os.path.join(folder, "sim.sol"))
    checked = 0
    for effect, (first, lowest, width) in model.blocks.items():
        following = [f for f, _, _ in model.blocks.values() if f > first]
        levels = (min(following, default=len(x)) - first) // width
        for level in range(lowest, lowest + levels):
            dense = x[model.equation(effect, level, 1)]
            if dense == 0.0 and (effect, level) not in zor:
                continue
            if not agree(f"{effect}:{level}", dense, zor.get((effect, level), 0.0)):
                return 1
            checked += 1
    dominance = read_solutions(os.path.join(folder, "sim.dom"))
    for animal, dense in dense_mme.individual_dominance(run_files).items():
        if not agree(f"individual dominance of {animal}", dense, dominance.get(("dom", animal), 0.0)):
            return 1
        checked += 1
    print(f"{checked} values agree with the dense solution")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
