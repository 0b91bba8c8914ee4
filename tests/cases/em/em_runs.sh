#!/usr/bin/env bash
# End-to-end checks of the EM-type sampler: em_runs.sh ZOR WORK_DIR
#
# On simulated two-trait data (../gibbs/simulate.py, 500 animals, one record in eight
# missing the second trait; herd and sex crossed and a regression on age):
#  1. method "AE" without a solve keyword says that it sweeps the coefficient matrix, ends
#     with ZOR_5, and its averages lie within 2.5 REML standard errors of the REML
#     estimates (ratios, standard errors from the REML listing);
#  1b. the same for the first trait alone;
#  2. method "MT" reports the direct solutions, then samples, ends with ZOR_5, and passes
#     the same check;
#  3. with proportion = 0.1 and seldif_file ... next 10, "ratios.blups" gets one line per
#     10 sampling rounds with ratios in (0, 1];
#  4. the faults a user can make end with a message and a non-zero status: solve = dir,
#     proportion 0, and a true.blups without the animal effect's name.
set -u

zor=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../case_lib.sh
source "$here/../case_lib.sh"
fresh_work_dir "$work"
python3 "$here/../gibbs/simulate.py" . 500 || exit 2

run() {
  run_ok "$1"
  [[ $(tail -n 1 "$1.screen") == ZOR_5 ]] || fail "$1 did not end with ZOR_5"
}

# run_refused JOB TEXT: the run stops with a non-zero status and TEXT on the screen.
run_refused() {
  "$zor" "$1.par" </dev/null >"$1.screen" 2>&1 && fail "$1 ended with status 0"
  grep -q "$2" "$1.screen" || fail "$1: no message '$2': $(tail -n 3 "$1.screen")"
}

# The last block of matrices of a file under the title TITLE, as one vector (upper
# triangles row by row).
block_of() {
  awk -v title="$2" 'index($0, title) { on = 1; n = 0; next } on && /---/ { on = 0; next }
    on && $1 ~ /^-?[0-9.]/ { for (k = 1; k <= NF; k++) v[++n] = $k + 0 }
    END { for (i = 1; i <= n; i++) print v[i] }' "$1"
}

# The averages of the sampler's final results.
averages_of() {
  awk '/final results/ { on = 1; next } on && NF == 3 && $1 ~ /^[0-9]+$/ { print $2; next } on { exit }' "$1"
}

# within_se JOB K [REML_JOB PARAMETERS]: every average within K REML standard errors of
# the estimate of REML_JOB (reml), which has PARAMETERS (6) ratios.
within_se() {
  local reml=${3:-reml}
  paste -d' ' <(block_of "$reml.lst" "Matrices: RATIOS") <(block_of "$reml.lst" "STD_ERR of ratios") \
    <(averages_of "$1.screen") | awk -v job="$1" -v k="$2" -v parameters="${4:-6}" '
    NF != 3 { print job ": the estimates do not line up: " $0; bad = 1; next }
    { n++; d = $1 - $3; if (d < 0) d = -d
      if (d > k * $2) { printf "%s: parameter %d REML %.4f (se %.4f), average %.4f\n", job, n, $1, $2, $3; bad = 1 } }
    END { if (n != parameters) { print job ": " n " parameters, expected " parameters; bad = 1 }; exit bad }'
}

sampling="burn_max = 200; mark_first = 300; mark_max = 600;"

write_two_trait_par reml "method = ag;" ""
run reml

write_two_trait_par ae "method = ae; $sampling" "gibbs_log = ae.gib;"
run ae
grep -q "The EM-type sampler iterates on the coefficient matrix (solve = ioc)" ae.screen ||
  fail "ae: no word of the solver chosen"
grep -q "final results (averages, standard, dev.)" ae.screen || fail "ae: no final results"
grep -q "^AE" ae.gib || fail "ae: the sampling log has no AE records"
result=$(within_se ae 2.5) || fail "$result"

write_first_trait_par reml_y1 "method = ag;" ""
run reml_y1
write_first_trait_par ae_y1 "method = ae; $sampling" ""
run ae_y1
result=$(within_se ae_y1 2.5 reml_y1 2) || fail "$result"

write_two_trait_par mt "method = mt; $sampling" ""
run mt
[[ $(grep -c "E S T I M A T E S   I N F O R M A T I O N" mt.lst) -eq 2 ]] ||
  fail "mt: the listing does not report the direct solutions and then the sampler"
grep -q "M O N T E - C A R L O" mt.lst || fail "mt: no Monte Carlo section in the listing"
grep -q "Direct solutions at the given covariance matrices (no likelihood evaluated)" mt.lst ||
  fail "mt: the direct stage does not say that no likelihood was evaluated"
grep -q "Log likelihood : \*\*\*" mt.lst && fail "mt: a likelihood that was never evaluated is printed"
grep -q "final results (averages, standard, dev.)" mt.screen || fail "mt: no final results"
result=$(within_se mt 2.5) || fail "$result"

write_two_trait_par seldif "method = ae; proportion = 0.1; burn_max = 200; mark_first = 300; mark_max = 300;" "seldif_file = seldif.sdf next 10;"
run seldif
[[ $(wc -l <ratios.blups) -eq 30 ]] || fail "ratios.blups has $(wc -l <ratios.blups) lines, expected 30"
awk 'NR != $1 / 10 { print "line " NR " is of round " $1; bad = 1 }
     NF != 3 || $2 <= 0 || $2 > 1 || $3 <= 0 || $3 > 1 { print "ratios out of (0, 1]: " $0; bad = 1 }
     END { exit bad }' ratios.blups >ratios.txt || fail "ratios.blups: $(head -n 3 ratios.txt)"

write_two_trait_par direct "method = ae; solve = dir; $sampling" ""
run_refused direct "Solver dir not supported in GIBBS!"
write_two_trait_par nothing_selected "method = ae; $sampling" "seldif_file = seldif.sdf next 10;"
run_refused nothing_selected "proportion 0.0 selects no animal of 500"
sed -i 's/^animal/bull  /' true.blups
write_two_trait_par unnamed "method = ae; proportion = 0.1; $sampling" "seldif_file = seldif.sdf next 10;"
run_refused unnamed "true.blups has no line that starts with the animal effect's name animal"
echo "em runs passed"
