#!/usr/bin/env bash
# Runs the README's walk-through as a user would, block after block, and checks that the
# files it describes hold what it says.
#   walkthrough.sh ZOR REPO_ROOT WORK_DIR
# The blocks marked `walkthrough:run` are shell commands; a block marked
# `walkthrough:file NAME` is a file the user writes. The README's folder /tmp/walk becomes
# WORK_DIR and its build/ the folder of ZOR, so parallel runs do not collide.
set -eu
zor=$(realpath "$1"); root=$(realpath "$2"); work=$3
rm -rf "$work"; mkdir -p "$(dirname "$work")"
script=$(mktemp)
trap 'rm -f "$script"' EXIT
awk -v work="$work" -v bindir="$(dirname "$zor")" '
  /<!-- walkthrough:run -->/      { kind = "run"; next }
  /<!-- walkthrough:file [^ ]+ -->/ { kind = "file"; name = $3; next }
  kind != "" && /^```/ && !inside { inside = 1
                                     if (kind == "file") print "cat > " name " <<'"'"'WALKTHROUGH_EOF'"'"'"
                                     next }
  inside && /^```/                 { if (kind == "file") print "WALKTHROUGH_EOF"
                                     inside = 0; kind = ""; next }
  inside                           { gsub("/tmp/walk", work); gsub("\\$PWD/build", bindir); print }
' "$root/README.md" > "$script"
grep -q 'zor reml.par' "$script" || { echo "no walk-through found in the README"; exit 1; }
(cd "$root" && bash -eu "$script")

fail() { echo "walk-through: $*"; exit 1; }
cd "$work"
# The heritability with a standard error, the variances, -2 log L.
awk -F, '$1 == "ratio:animal:bwt" && $2 > 0.3 && $2 < 0.7 && $3 > 0 { ok = 1 } END { exit !ok }' \
  bwt_components.csv || fail "no heritability with a standard error in bwt_components.csv"
grep -q '^-2logL,' bwt_components.csv || fail "no -2logL in bwt_components.csv"
grep -q '<polyline' bwt_trace.svg || fail "no trace drawn into bwt_trace.svg"
# Every animal of the pedigree has a breeding value under its own label, with a standard
# error and a reliability in [0, 1].
animals=$(awk 'NR > 1' pedigree.txt | wc -l)
awk -F, -v n="$animals" '
  $1 == "animal" { rows++; if ($5 <= 0 || $6 < 0 || $6 > 1 || $6 == "") bad++ }
  END { exit !(rows == n && bad == 0) }' bwt_solutions.csv \
  || fail "bwt_solutions.csv lacks an animal, a standard error or a reliability"
grep -q '^animal,1306,bwt,' bwt_solutions.csv || fail "animals are not named by their labels"
grep -q '^ratio:animal:bwt:tarsus,' bwt_tarsus_components.csv || fail "no genetic correlation"
grep -q '^animal,1306,bwt,' bwt_bv_solutions.csv || fail "no breeding values with known variances"
echo "walk-through: every step ran and every file holds what the README says"
