#!/usr/bin/env bash
# Runs every fuzz target of `make fuzz` in turn for SECONDS each (default 60) on its
# corpus: the seeds made here from examples/ and tests/cases/ (fuzz_dump writes its own,
# the dumps of a short run of its model), the inputs that once
# failed (tests/fuzz/regressions/<target>/, always replayed), and what earlier runs
# found (build-fuzz/corpus/<target>/). Fails when a target reports a crash, a
# sanitizer error, a timeout or too much memory; the input is left in
# build-fuzz/artifacts/ and belongs, once mended, in the regressions.
#
#   bash scripts/run-fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build-fuzz
seconds=${1:-60}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(fuzz_format fuzz_pfile fuzz_records fuzz_start fuzz_dump)

seed_format() {
  local dir=$1 i=0
  for case in '(2f8.2,3x,4f6.0)|  12.50    3.00   1.0   2.0' '(011x,003F11.04)|           12345      -1.5e3' \
              '(f5.1,2(1x,f4.0,2(e10.3)))|  1.5 2.0 1.0e+01' '(t10,f4.1,tr2,f4.1,tl3,f2.0)|x' \
              "(i5,a4,l2,g12.4)|   42abcd T  1.25" "(3i8)|       1       0       0" '(*)|1 2*3 , / 4' \
              "(1x,'txt',2(i3:,','),bz,sp,1p,e12.4e3)|1 2 3"; do
    printf '%s\0%s\n' "${case%%|*}" "${case#*|}" >"$dir/seed$((i++))"
  done
}

seed_pfile() {
  local dir=$1 i=0
  for par in examples/*/run.par tests/cases/*/run.par; do cp "$par" "$dir/seed$((i++))"; done
}

# The files of the examples and cases, cut to their first lines: a long file adds no
# kind of record, only time to every execution that grows from it.
seed_records() {
  local dir=$1 i=0
  for case in examples/* tests/cases/*; do
    [[ -f $case/data.txt ]] || continue
    {
      head -n 100 "$case/data.txt"; printf '\0'
      [[ -f $case/pedigree.txt ]] && head -n 100 "$case/pedigree.txt"; printf '\0'
      printf 'herd region\n1 1\n2 2\n'
    } >"$dir/seed$((i++))"
  done
  # Files that fit the target's own model: its data columns, a pedigree in (3i8) after
  # its heading line.
  {
    printf 'wwg animal sex herd region dim\n4.5 4 1 1 1 1\n2.9 5 2 2 2 2\n3.9 6 2 1 1 3\n3.5 7 1 2 2 1\n\0'
    printf 'animal sire dam\n'; printf '%8d%8d%8d\n' 1 0 0 2 0 0 3 0 0 4 1 0 5 3 2 6 1 2 7 4 5; printf '\0'
    printf 'herd region\n1 1\n2 2\n'
  } >"$dir/seed$((i++))"
}

# Start files of the examples and cases, and one for the model of fuzz_start itself that
# names every structure and level, with each type, form and a format.
seed_start() {
  local dir=$1 i=0
  for start in examples/*/start* tests/cases/*/my_start*; do cp "$start" "$dir/seed$((i++))"; done
  cat >"$dir/seed$((i++))" <<'START'
link = animal type = nat form = full format = '(2f8.2)'
    1.00    0.20
    0.20    0.50
link = herd type = rat form = upper
 0.3 0.1
 0.4
link = herd level = 2 type = rat form = diag
 0.3
 0.4
link = residual type = nat

 2.0
 0.6 1.0
link = residual level = 2 type = rat
 1.5
 0.2 0.7
START
}

# Dumps of a short REML run of fuzz_dump's own model (binary and text), and the text
# dump of a case.
seed_dump() {
  local dir=$1
  "$build/fuzz_dump" --write-seeds="$dir" >/dev/null 2>&1
  { printf '\1'; cat tests/cases/restart_ascii/old.cov-asc; } >"$dir/case"
}

status=0
for target in "${targets[@]}"; do
  seeds=$build/seeds/$target corpus=$build/corpus/$target artifacts=$build/artifacts
  regressions=$root/tests/fuzz/regressions/$target
  mkdir -p "$seeds" "$corpus" "$artifacts" "$regressions"
  rm -f "$seeds"/*
  "seed_${target#fuzz_}" "$seeds"
  echo "== $target: ${seconds}s"
  if ! "$build/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
      "$corpus" "$seeds" "$regressions" >"$build/$target.log" 2>&1; then
    echo "$target FAILED: see $build/$target.log"; tail -n 30 "$build/$target.log"; status=1
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$build/$target.log" | tail -n 2 || true
done
exit $status
