#!/usr/bin/env bash
# End-to-end checks of the dominance effect on simulated full-sib families
# (simulate.py): dominance_runs.sh ZOR WORK_DIR
#  1. 270 animals over four generations, full sibs in every mating and later matings of
#     relatives: with the simulation's variances, every solution and every individual
#     dominance value agrees with the dense solution of the same subclass model
#     (check_dense.py, 1e-6 relative);
#  2. 6500 animals, 1200 full-sib families: REML recovers the true subclass variance (20)
#     within two standard errors;
#  3. 2250 animals, 400 full-sib families over two generations: the Gibbs sampler's
#     posterior mean of the subclass variance lies within 2.5 posterior standard deviations
#     of the truth, and the data inform it (posterior standard deviation below 30 % of it).
set -u

zor=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../case_lib.sh
source "$here/../case_lib.sh"
fresh_work_dir "$work"


# write_par JOB METHOD_LINES OUTPUT_LINES
write_par() {
  cat >"$1.par" <<PAR
COMMENT
  job = $1;
DATA
  datfile = 'data.txt' dep = y indep = animal sex;
  pedfile = 'pedigree.txt' indep = animal sire dam link = animal dominance = dom;
MODEL
  y = sex animal dom;
COVARIANCE
  animal;
  dom;
  residual;
  $2
SYSTEM
  $3
OUTPUT
  $4
END
PAR
}

run() {
  "$zor" "$1.par" </dev/null >"$1.screen" 2>&1 || fail "$1 ended with status $?: $(tail -n 5 "$1.screen")"
}

# 1. Solutions against the dense solution.
mkdir -p small && cd small || exit 2
python3 "$here/simulate.py" . 10 20 4 3 7 || exit 2
printf 'link = animal type = nat form = lower\n 40\nlink = dom type = nat form = lower\n 20\nlink = residual type = nat form = lower\n 100\n' >start.txt
write_par sim "start_asc = 'start.txt';" "method = so; solve = dir;" "solutions = sim.sol (f16.10); dominance = sim.dom;"
run sim
python3 "$here/check_dense.py" . || fail "solutions differ from the dense solution"
cd .. || exit 2

# 2. REML estimate of the subclass variance.
mkdir -p large && cd large || exit 2
python3 "$here/simulate.py" . 100 400 5 3 11 || exit 2
write_par reml "" "method = ag;" ""
run reml
# The dominance structure's line is followed by its value in the natural-scale matrices
# and in the standard errors of the components; the last such block holds the estimates.
value_after() {
  awk -v title="$1" 'index($0, title) { on = 1; next } /Matrices:/ { on = 0 }
                     on && $1 == "dom" && $2 == "D" { getline; value = $1 } END { print value }' reml.lst
}
estimate=$(value_after "Matrices: NATURAL")
error=$(value_after "Matrices: STD_ERR of components")
[[ -n "$estimate" && -n "$error" ]] || fail "no estimate or standard error of dom in reml.lst"
awk -v e="$estimate" -v s="$error" 'BEGIN { d = e - 20; if (d < 0) d = -d; exit !(s > 0 && d <= 2 * s) }' ||
  fail "subclass variance $estimate (standard error $error) is not within two standard errors of 20"
echo "subclass variance $estimate, standard error $error (true 20)"
cd .. || exit 2

# 3. Gibbs sampling of the subclass variance.
mkdir -p gibbs && cd gibbs || exit 2
python3 "$here/simulate.py" . 50 200 5 2 13 || exit 2
write_par gibbs "" "method = gi; burn_max = 300; mark_first = 1000; mark_next = 10; mark_max = 4000;
  mark_stop = 0.02; mc_seed = 4242;" ""
run gibbs
# The components table holds the posterior mean and standard deviation of every component.
posterior=$(awk -F, '$1 == "dom:y:y" { print $2, $3 }' gibbs_components.csv)
[[ -n "$posterior" ]] || fail "no posterior of dom in gibbs_components.csv"
read -r mean sd <<<"$posterior"
awk -v m="$mean" -v s="$sd" 'BEGIN { d = m - 20; if (d < 0) d = -d; exit !(s > 0 && s < 6 && d <= 2.5 * s) }' ||
  fail "posterior mean of the subclass variance $mean (sd $sd) is not within 2.5 sd of 20 with an sd below 6"
echo "posterior mean of the subclass variance $mean, sd $sd (true 20)"
echo "dominance runs passed"
