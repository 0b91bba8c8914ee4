#!/usr/bin/env bash
# The samples table of the samplers: samples.sh ZOR WORK_DIR
#
# A short Gibbs chain and a short EM-type chain on the simulated two-trait data
# (gibbs/simulate.py, 200 animals):
#  1. <job>_samples.csv has the header "round" and the covariance elements named as in the
#     components table, and one row per sampling round, numbered 1, 2, ...;
#  2. for Gibbs, the mean and the standard deviation of each column, computed here from
#     the samples, are the value and the se of the element in <job>_components.csv, and
#     the listing prints the posterior standard deviations of the components;
#  3. <job>_trace.svg is well-formed and draws chain 1 over the 5 burn-in rounds and the
#     sampling rounds of <job>_samples.csv (../trace_check.py).
set -u

zor=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../case_lib.sh
source "$here/../case_lib.sh"
fresh_work_dir "$work"
python3 "$here/../gibbs/simulate.py" . 200 || exit 2

elements="round,animal:y1:y1,animal:y1:y2,animal:y2:y2,residual:y1:y1,residual:y1:y2,residual:y2:y2"
chain="solve = iod; mc_seed = 7; burn_next = 5; burn_max = 5; mark_first = 30; mark_next = 10; mark_max = 40;
  mark_stop = 0.0;"

# check_rows JOB ROUNDS: the header and rows 1 .. ROUNDS of 6 numbers each.
check_rows() {
  [ "$(head -n 1 "$1_samples.csv")" = "$elements" ] || fail "$1: header $(head -n 1 "$1_samples.csv")"
  awk -F, -v job="$1" -v rounds="$2" 'NR > 1 && (NF != 7 || $1 != NR - 1) { print job ": row " NR ": " $0; bad = 1 }
    END { if (NR - 1 != rounds) { print job ": " NR - 1 " rows, expected " rounds; bad = 1 }; exit bad }' \
    "$1_samples.csv"
}

write_two_trait_par gibbs "method = gi; $chain" ""
run_ok gibbs
grep -Eq "Iteration +40 +is reached" gibbs.screen || fail "gibbs: the chain did not run 40 rounds"
result=$(check_rows gibbs 40) || fail "$result"
# mean and sd of every column against value and se of the components table (both printed
# in shortest round-trip form, so they agree to the rounding of the sums).
result=$(awk -F, '
  FNR == 1 { next }
  NR == FNR { n++; for (i = 2; i <= NF; i++) { s[i] += $i; q[i] += $i * $i }; next }
  { table[$1] = $2; se[$1] = $3 }
  END {
    split("animal:y1:y1 animal:y1:y2 animal:y2:y2 residual:y1:y1 residual:y1:y2 residual:y2:y2", name, " ")
    for (i = 2; i <= 7; i++) {
      mean = s[i] / n; sd = sqrt((q[i] - s[i] * mean) / (n - 1)); e = name[i - 1]
      if (!(e in table) || se[e] == "") { print e ": no value or se in the components table"; bad = 1; continue }
      if ((mean - table[e]) ^ 2 > 1e-18 * (1 + mean ^ 2) || (sd - se[e]) ^ 2 > 1e-16 * (1 + sd ^ 2)) {
        printf "%s: samples mean %.15g sd %.15g, table %s %s\n", e, mean, sd, table[e], se[e]; bad = 1
      }
    }
    exit bad
  }' gibbs_samples.csv gibbs_components.csv) || fail "$result"
grep -q "Matrices: STD_ERR of components" gibbs.lst || fail "gibbs: no posterior standard deviations of the components in the listing"
result=$(python3 "$here/../trace_check.py" gibbs_trace.svg gibbs_components.csv gibbs_samples.csv 5) || fail "gibbs trace: $result"

write_two_trait_par em "method = ae; $chain" ""
run_ok em
result=$(check_rows em 40) || fail "$result"
result=$(python3 "$here/../trace_check.py" em_trace.svg em_components.csv em_samples.csv 5) || fail "em trace: $result"
echo "samples tables checked"
