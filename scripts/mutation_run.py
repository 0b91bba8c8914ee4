#!/usr/bin/env python3
"""Mutation run: many mutated parameter files over every method, each run under a time limit.

    mutation_run.py ZOR [--runs N] [--seed S] [--limit SECONDS] [--keep DIR]

Each run takes one of the examples (examples/*/run.par with its files), mutates its
parameter file (and now and then a data value), forces short chain settings so that a
sampler ends quickly, and runs ZOR in a scratch folder. A run is a finding when:
  - it ends by a signal (a crash), or outlives the limit (a hang);
  - the sanitizers report (the output holds "runtime error:" or "Sanitizer");
  - it ends with exit status 0 while an output file holds a number that is not finite
    (nan, inf, Infinity) or a field of asterisks.
Findings are copied to --keep (default mutation-findings/) with the screen output; the
counts are printed at the end and the exit status is 1 when there is any finding.
Same seed, same mutations.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SHORT_CHAINS = "burn_max = 20; burn_next = 5; mark_first = 20; mark_next = 5; mark_max = 40;"
METHODS = ["ag", "gi", "so", "ae", "mt", "xx"]
SOLVERS = ["dir", "ioc", "iod", "try", "both", "cg", "none"]
HOSTILE_NUMBERS = ["0", "-1", "1e30", "1e-30", "1e300", "-1e300", "nan", "inf", "2147483648",
                   "-2147483649", "0.5", "16777216", "1.5", "", "'", "1e", "--3"]
NON_FINITE = re.compile(r"(?<![A-Za-z_])(nan|inf|infinity)(?![A-Za-z_])|(?<!\S)\*{2,}(?!\S)", re.IGNORECASE)
# Lines that are no results: the listing's frames and rules (lines of asterisks, or between
# two asterisks or bars), and the log of REML evaluations, where a trial point the search
# rejected may show a value that is not finite.
FRAME = re.compile(r"^\s*[*|].*[*|]\s*$|^\s*AG\s+[0-9.]+\s+[0-9]+\s|^\s*REML evaluation")
OUTPUT_SUFFIXES = (".sol", ".lst", ".cov", ".cov-asc", ".cov-fmt", ".inb", ".gib", ".dom", ".csv")


def examples():
    return sorted(p.parent for p in (ROOT / "examples").glob("*/run.par"))


def mutate_line(rng, line):
    """One mutation of one parameter-file line."""
    choice = rng.randrange(7)
    numbers = list(re.finditer(r"-?\d+(\.\d+)?([eE][-+]?\d+)?", line))
    if choice == 0 and numbers:
        m = rng.choice(numbers)
        return line[:m.start()] + rng.choice(HOSTILE_NUMBERS) + line[m.end():]
    if choice == 1:
        return ""
    if choice == 2 and line:
        k = rng.randrange(len(line))
        return line[:k] + line[k + 1:]
    if choice == 3 and line:
        k = rng.randrange(len(line))
        return line[:k] + rng.choice(";=()',: ") + line[k:]
    if choice == 4:
        return line + "\n" + line
    if choice == 5:
        words = line.split()
        if len(words) > 1:
            rng.shuffle(words)
            return "  " + " ".join(words)
    return line.upper() if rng.random() < 0.5 else line


def mutate_parameters(rng, text):
    lines = text.split("\n")
    method = rng.choice(METHODS)
    solver = rng.choice(SOLVERS)
    body = [line for line in lines if not re.match(r"\s*(method|solve)\s*=", line)]
    system = [f"  method = {method};", f"  solve = {solver};", "  " + SHORT_CHAINS]
    if "SYSTEM" in body:
        at = body.index("SYSTEM") + 1
        body[at:at] = system
    else:
        end = body.index("END") if "END" in body else len(body)
        body[end:end] = ["SYSTEM"] + system
    for _ in range(rng.randrange(1, 4)):
        k = rng.randrange(len(body))
        if body[k].strip() in ("SYSTEM", "END"):
            continue
        body[k] = mutate_line(rng, body[k])
    return "\n".join(body)


def mutate_data(rng, folder):
    files = [p for p in folder.iterdir() if p.suffix == ".txt" and p.name != "expected.txt"]
    if not files or rng.random() < 0.7:
        return
    path = rng.choice(files)
    lines = path.read_text().split("\n")
    k = rng.randrange(1, max(len(lines), 2))
    if k < len(lines):
        words = lines[k].split()
        if words:
            words[rng.randrange(len(words))] = rng.choice(HOSTILE_NUMBERS)
            lines[k] = " ".join(words)
    path.write_text("\n".join(lines))


def non_finite_outputs(folder):
    # The listing repeats the parameter file (its comment lines too): a word the mutation
    # put there is no result.
    echoed = {line.strip().lower() for line in (folder / "run.par").read_text(errors="replace").split("\n")}
    bad = []
    for path in folder.iterdir():
        if path.suffix in OUTPUT_SUFFIXES and path.is_file():
            for line in path.read_text(errors="replace").split("\n"):
                quoted = line.strip().lower() in echoed
                m = None if quoted or FRAME.search(line) else NON_FINITE.search(line)
                if m:
                    bad.append(f"{path.name}: {line.strip()}")
                    break
    return bad


def run_one(zor, source, rng, limit, scratch):
    folder = scratch / "run"
    if folder.exists():
        shutil.rmtree(folder)
    shutil.copytree(source, folder)
    (folder / "expected.txt").unlink(missing_ok=True)
    par = folder / "run.par"
    par.write_text(mutate_parameters(rng, par.read_text()))
    mutate_data(rng, folder)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:abort_on_error=0", UBSAN_OPTIONS="print_stacktrace=1")
    try:
        done = subprocess.run([zor, "run.par"], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=limit, env=env)
    except subprocess.TimeoutExpired:
        return "hang", folder, ""
    screen = (done.stdout + done.stderr).decode(errors="replace")
    if done.returncode < 0 or done.returncode >= 128:
        return "signal", folder, screen
    if "runtime error:" in screen or "Sanitizer" in screen:
        return "sanitizer", folder, screen
    if done.returncode == 0:
        bad = non_finite_outputs(folder)
        if bad:
            return "non-finite with status 0", folder, screen + "\n" + "\n".join(bad)
        return "status 0", folder, screen
    return "refused", folder, screen


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("zor")
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--limit", type=float, default=60.0)
    parser.add_argument("--keep", default="mutation-findings")
    args = parser.parse_args()
    zor = str(Path(args.zor).resolve())
    rng = random.Random(args.seed)
    sources = examples()
    counts = {}
    keep = Path(args.keep)
    with tempfile.TemporaryDirectory() as tmp:
        scratch = Path(tmp)
        for n in range(args.runs):
            outcome, folder, screen = run_one(zor, rng.choice(sources), rng, args.limit, scratch)
            counts[outcome] = counts.get(outcome, 0) + 1
            if outcome in ("hang", "signal", "sanitizer", "non-finite with status 0"):
                target = keep / f"{n:05d}-{outcome.split()[0]}"
                shutil.copytree(folder, target, dirs_exist_ok=True)
                (target / "screen.txt").write_text(screen)
                print(f"run {n}: {outcome} -> {target}", flush=True)
    for outcome, count in sorted(counts.items()):
        print(f"{outcome:28s} {count}")
    findings = sum(counts.get(k, 0) for k in ("hang", "signal", "sanitizer", "non-finite with status 0"))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
