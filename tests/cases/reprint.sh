#!/usr/bin/env bash
# reprint.sh ZOR EXAMPLE_DIR WORK_ROOT
#
# A REML run of the example writes its covariance file; a second run of the same parameter
# file with "reprint = ascii" reads the first run's binary dump, writes the covariance file
# again and stops with REPRINT: both files must hold the same matrices, and the reprint
# run must read no data (it still succeeds with the data file gone).
set -u
zor=$1
example_dir=$2
work="$3/reprint_$(basename "$example_dir")"
rm -rf "$work" && mkdir -p "$work" && cp -R "$example_dir"/. "$work"/ && cd "$work" || exit 2
fail() { echo "FAIL: $*"; tail -n 20 screen*.txt; exit 1; }

sed -i 's/^OUTPUT$/OUTPUT\n  covfile = run.cov-fmt;/' run.par
grep -q "covfile = run.cov-fmt" run.par || fail "run.par has no OUTPUT line"
"$zor" run.par </dev/null >screen_run.txt 2>&1 || fail "the REML run ended with status $?"
[[ -s run.cov-fmt ]] || fail "the REML run wrote no covariance file"
mv run.cov-fmt estimation.cov-fmt

sed 's/^OUTPUT$/OUTPUT\n  reprint = ascii;/' run.par >reprint.par
mv data.txt data.txt.away
"$zor" reprint.par </dev/null >screen_reprint.txt 2>&1 || fail "the reprint run ended with status $?"
[[ $(tail -n 1 screen_reprint.txt) == "REPRINT" ]] || fail "the reprint run did not stop with REPRINT"
grep -q "Number of equations" run.cov-fmt && fail "the covariance file holds more than the matrices"
diff estimation.cov-fmt run.cov-fmt || fail "the reprinted covariance file differs from the estimation's"
grep -q "Matrices: NATURAL" run.cov-fmt || fail "no natural-scale matrices in the reprint"
echo "reprint of $(basename "$example_dir") passed"
