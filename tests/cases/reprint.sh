#!/usr/bin/env bash
# reprint.sh ZOR EXAMPLE_DIR WORK_ROOT
#
# A REML run of the example writes its covariance file; a second run of the same parameter
# file with "reprint = ascii" reads the first run's binary dump, writes the covariance file
# again and stops with REPRINT: both files must hold the same matrices, and the reprint
# run must read no data (it still succeeds with the data file gone). With "reprint = rat"
# the listing shows the ratios of the estimation's final report.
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
cp gryphon_bwt.lst estimation.lst

sed 's/^OUTPUT$/OUTPUT\n  reprint = ascii;/' run.par >reprint.par
mv data.txt data.txt.away
"$zor" reprint.par </dev/null >screen_reprint.txt 2>&1 || fail "the reprint run ended with status $?"
[[ $(tail -n 1 screen_reprint.txt) == "REPRINT" ]] || fail "the reprint run did not stop with REPRINT"
grep -q "Number of equations" run.cov-fmt && fail "the covariance file holds more than the matrices"
diff estimation.cov-fmt run.cov-fmt || fail "the reprinted covariance file differs from the estimation's"
grep -q "Matrices: NATURAL" run.cov-fmt || fail "no natural-scale matrices in the reprint"
# The last block of ratios in a listing: the title and the matrices (two 1 x 1 here).
[[ -n $(grep "Matrices: RATIOS" estimation.lst) ]] || fail "no ratios in the estimation's listing"
ratios() { grep -A4 "Matrices: RATIOS" "$1" | tail -n 5; }
ratios estimation.lst >estimation_ratios.txt
sed 's/^OUTPUT$/OUTPUT\n  reprint = rat;/' run.par >rat.par
"$zor" rat.par </dev/null >screen_rat.txt 2>&1 || fail "the reprint = rat run ended with status $?"
[[ $(tail -n 1 screen_rat.txt) == "REPRINT" ]] || fail "the reprint = rat run did not stop with REPRINT"
ratios gryphon_bwt.lst | diff estimation_ratios.txt - || fail "the reprinted ratios differ from the estimation's"
echo "reprint of $(basename "$example_dir") passed"
