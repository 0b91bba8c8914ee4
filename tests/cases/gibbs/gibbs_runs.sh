#!/usr/bin/env bash
# End-to-end checks of the Gibbs sampler: gibbs_runs.sh ZOR WORK_DIR
#
# On simulated two-trait data (simulate.py, 500 animals, one record in eight missing the
# second trait; herd and sex crossed and a regression on age, so the equations of the
# fixed effects are rank-deficient):
#  1. every posterior mean of the ratios lies within 3 posterior standard deviations of
#     the REML estimate of the same data and model;
#  2. a second run with the same mc_seed writes the same sampling log (CPU seconds
#     masked), covariance file and solutions; a run with another seed samples another
#     chain (and shows the limits of burn-in and of the first check of sampling);
#  3. with the direct solver (all location effects drawn jointly; the default when solve is
#     absent) and with Gauss-Seidel on the coefficient matrix, the posterior means lie
#     within 2.5 posterior standard deviations of the REML estimates, and the direct and
#     the coefficient-iteration runs agree with each other;
#     the same for the first trait alone with coefficient iteration;
#  5. a sampling phase stopped by mark_max says in the listing that it did not converge.
#  4. a run killed during sampling restarts from its binary dump: the dump is rewritten
#     while the chain runs (not only at its first round), burn-in is skipped, sampling
#     continues from the matrices of the dumped round (the restart's starting ratios are
#     those the killed run logged for that round), and its posterior means pass check 1.
set -u

zor=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../case_lib.sh
source "$here/../case_lib.sh"
fresh_work_dir "$work"
python3 "$here/simulate.py" . 500 || exit 2

# The ratio matrices of a covariance file as one vector: the upper triangles row by row.
ratios_of() {
  awk '/RATIOS/ { on = 1; next } on && NF > 0 && $1 !~ /^[a-z]/ { for (k = 1; k <= NF; k++) print $k + 0 }' "$1"
}

# "parameter mean sd" of the sampler's final results.
posterior_of() {
  awk '/final results/ { on = 1; next } on && NF == 3 && $1 ~ /^[0-9]+$/ { print $2, $3; next } on { exit }' "$1"
}

# within_sd JOB K [REML_COVFILE PARAMETERS]: every posterior mean within K posterior
# standard deviations of the REML estimate (reml.cov, 6 parameters).
within_sd() {
  paste -d' ' <(ratios_of "${3:-reml.cov}") <(posterior_of "$1.screen") | awk -v job="$1" -v k="$2" -v parameters="${4:-6}" '
    NF != 3 { print job ": the estimates do not line up: " $0; bad = 1; next }
    { n++; d = $1 - $2; if (d < 0) d = -d
      if (d > k * $3) { printf "%s: parameter %d REML %.4f, posterior mean %.4f, sd %.4f\n", job, n, $1, $2, $3; bad = 1 } }
    END { if (n != parameters) { print job ": " n " parameters, expected " parameters; bad = 1 }; exit bad }'
}
within_three_sd() { within_sd "$1" 3; }

sampling="method = gi; solve = iod; burn_max = 300; mark_first = 400; mark_next = 10; mark_max = 1500; mark_stop = 0.001;"

write_two_trait_par reml "method = ag;" "covfile = reml.cov;"
run_ok reml

write_two_trait_par chain_a "$sampling mc_seed = 12345;" "covfile = chain_a.cov; gibbs_log = chain_a.gib; solutions = chain_a.sol;"
run_ok chain_a
result=$(within_three_sd chain_a) || fail "$result"
grep -q "Burn in at iteration:" chain_a.screen || fail "chain_a: no end of burn-in on the screen"
grep -q "M O N T E - C A R L O" chain_a.lst || fail "chain_a: no Monte Carlo section in the listing"

mkdir -p again
cp data.txt pedigree.txt chain_a.par again/
(cd again && "$zor" chain_a.par </dev/null >chain_a.screen 2>&1) || fail "second run with the same seed failed"
for file in chain_a.cov chain_a.sol; do
  cmp -s "$file" "again/$file" || fail "$file differs between two runs with the same seed"
done
mask_seconds() { cut -c1-2,9- "$1"; }
cmp -s <(mask_seconds chain_a.gib) <(mask_seconds again/chain_a.gib) || fail "the sampling logs of two runs with the same seed differ"

# Another seed; burn-in that never meets its criterion ends after burn_max blocks of
# each chain, and a criterion met at once still waits for mark_first + mark_next rounds.
write_two_trait_par chain_b "method = gi; solve = iod; mc_seed = 54321; burn_max = 20; burn_next = 10; burn_stop = 0.0;
  mark_first = 50; mark_next = 10; mark_max = 1500; mark_stop = 1000.0;" "gibbs_log = chain_b.gib;"
run_ok chain_b
cmp -s <(mask_seconds chain_a.gib) <(mask_seconds chain_b.gib) && fail "two seeds gave the same chain"
grep -Eq "Burn in at iteration: +40 " chain_b.screen || fail "burn-in did not stop at 2 x burn_max: $(grep 'Burn in' chain_b.screen)"
grep -Eq "Converged at iteration +60 " chain_b.screen || fail "sampling did not stop at the first check: $(grep -E 'Converged|reached' chain_b.screen)"

# The direct solver as the default (solve absent) and coefficient iteration, on the same
# seed: each within 2.5 posterior standard deviations of REML, and the two chains' posterior
# means within the Monte Carlo error of their difference (5 standard errors, the error of
# each mean taken as its sd over the square root of a tenth of the rounds, a conservative
# effective sample size for these chains).
write_two_trait_par chain_dir "${sampling/solve = iod; /} mc_seed = 2468;" ""
run_ok chain_dir
grep -Eq "Solver +: +dir" chain_dir.lst || fail "chain_dir: the listing does not name the direct solver as the one used"
result=$(within_sd chain_dir 2.5) || fail "$result"
write_two_trait_par chain_ioc "${sampling/solve = iod/solve = ioc} mc_seed = 2468;" ""
run_ok chain_ioc
result=$(within_sd chain_ioc 2.5) || fail "$result"
rounds() { grep -Eo "(Converged at iteration|Iteration) +[0-9]+" "$1.screen" | grep -Eo "[0-9]+$"; }
paste -d' ' <(posterior_of chain_dir.screen) <(posterior_of chain_ioc.screen) | awk -v n1="$(rounds chain_dir)" -v n2="$(rounds chain_ioc)" '
  { k++; se = sqrt($2 * $2 / (n1 / 10) + $4 * $4 / (n2 / 10)); d = $1 - $3; if (d < 0) d = -d
    if (d > 5 * se) { printf "parameter %d: dir %.4f, ioc %.4f, Monte Carlo error of the difference %.4f\n", k, $1, $3, se; bad = 1 } }
  END { if (k != 6) { print k " parameters compared"; bad = 1 }; exit bad }' >dir_ioc.txt || fail "dir and ioc disagree: $(cat dir_ioc.txt)"

# The first trait alone (no observation to draw, so the equations are refilled from their
# linear parts between rounds) with coefficient iteration, against its REML estimates.
write_first_trait_par reml_y1 "method = ag;" "covfile = reml_y1.cov;"
run_ok reml_y1
write_first_trait_par chain_ioc_y1 "${sampling/solve = iod/solve = ioc} mc_seed = 1357;" ""
run_ok chain_ioc_y1
result=$(within_sd chain_ioc_y1 2.5 reml_y1.cov 2) || fail "$result"

# A sampling phase cut by mark_max before mark_stop is met says so.
write_two_trait_par unconverged "method = gi; solve = iod; burn_max = 20; mark_first = 20; mark_max = 40; mark_stop = 0.0;" ""
run_ok unconverged
grep -q "the sampling ended at mark_max without reaching mark_stop" unconverged.lst || fail "no warning of an unconverged chain in the listing"
grep -q "the sampling ended at mark_max without reaching mark_stop" unconverged.screen || fail "no warning of an unconverged chain on the screen"
grep -Eq "Sampling converged.*NO" unconverged.lst || fail "the Monte Carlo section does not say the chain did not converge"

# Killed during sampling, once its dump holds a round beyond burn-in (600 rounds of both
# chains) and the first 700 of sampling, then restarted from the dump.
# The dump's evaluation counter: record 1 is DIMXX (4 bytes between two 4-byte markers),
# record 2 holds after its marker N_ITER_BEST, LV, BESTLV and the CPU seconds, then N_ITER.
dumped_round() { od -An -t d4 -j 40 -N 4 "$1" 2>/dev/null | tr -d ' '; }
write_two_trait_par killed "$sampling mark_max = 100000; mark_stop = 0.0; mc_seed = 777;" "gibbs_log = killed.gib;"
"$zor" killed.par </dev/null >killed.screen 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  [[ $(dumped_round killed.cov-bin) -gt 700 ]] 2>/dev/null && break
  sleep 0.1
done
kill -9 "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
round=$(dumped_round killed.cov-bin)
[[ $round -gt 700 ]] 2>/dev/null || fail "the dump was not rewritten while the chain ran (its round: ${round:-none})"
write_two_trait_par restarted "$sampling mc_seed = 778;" "covfile = restarted.cov; gibbs_log = restarted.gib;" \
  "start_bin = 'killed.cov-bin';"
run_ok restarted
grep -q "Restarted after burnin (i.e. burnin skipped)" restarted.screen || fail "restart did not skip burn-in"
grep -q "burnin" restarted.gib && fail "the restarted run has burn-in records"
grep -Eq "The iteration number was +: +$round\$" restarted.lst || fail "the restart does not report the dumped round $round"
# The killed run's log record of the dumped round (sampling rounds count from the record
# of round 1 after burn-in) against the restart's starting ratios in its listing, the log
# holding the ratios x 1000 rounded, the listing four or five digits.
logged=$(awk -v k="$round" '!start && $3 == 1 && /waiting for first check/ { start = NR }
  start && NR == start + k - 1 { sub(/.*-- */, ""); print; exit }' killed.gib)
[[ -n $logged ]] || fail "the killed run's log has no record of the dumped round $round"
starting=$(awk '/Matrices: RATIOS/ { on = 1; next } on && /^ *_+$/ { exit }
  on && NF > 0 && $1 ~ /^-?[0-9.]+([eE][-+]?[0-9]+)?$/ { for (k = 1; k <= NF; k++) printf "%s ", $k }' restarted.lst)
paste -d' ' <(tr ' ' '\n' <<<"$logged" | grep .) <(tr ' ' '\n' <<<"$starting" | grep .) | awk '
  { n++; d = $1 - 1000 * $2; if (d < 0) d = -d; if (NF != 2 || d > 1) { print "parameter " n ": logged " $1 ", restart " $2; bad = 1 } }
  END { if (n != 6) { print n " parameters"; bad = 1 }; exit bad }' >restart_start.txt ||
  fail "the restart does not start from the dumped round: $(cat restart_start.txt)"
result=$(within_three_sd restarted) || fail "$result"
echo "gibbs runs passed"
