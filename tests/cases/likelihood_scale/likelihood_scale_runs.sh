#!/usr/bin/env bash
# End-to-end check of -2 log L on the data scale: likelihood_scale_runs.sh ZOR WORK_DIR
#
# REML of one trait (../gibbs/simulate.py, 200 animals, herd and sex fixed, y1 never
# missing) and of ten times that trait: the analysis works on the scaled data, so its
# -2 log L is the same for both; on the data as given (<job>_components.csv, "-2logL") the
# two differ by 2 (n - p) ln 10, n the records and p the rank of the fixed part: herd
# and sex levels in the data less one dependency between the two effects. The trace
# picture of a run is well-formed and its smallest -2 log L drawn is the table's
# (../trace_check.py).
set -u

zor=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../case_lib.sh
source "$here/../case_lib.sh"
fresh_work_dir "$work"
python3 "$here/../gibbs/simulate.py" . 200 >/dev/null || exit 2
awk '{ print $1, $3, $4, $5 }' data.txt >y1.txt
awk 'NR == 1 { print; next } { $1 = 10 * $1; print }' y1.txt >y10.txt


# write_par JOB DATA_FILE
write_par() {
  cat >"$1.par" <<PAR
COMMENT
  job = $1;
DATA
  datfile = '$2' dep = y1 indep = animal sex herd;
  pedfile = 'pedigree.txt' indep = animal sire dam link = animal;
MODEL
  y1 = herd sex animal;
COVARIANCE
  animal;
  residual;
SYSTEM
  missing_value = -99;
END
PAR
}

for job in plain tenfold; do
  write_par $job $([[ $job == plain ]] && echo y1.txt || echo y10.txt)
  "$zor" $job.par </dev/null >$job.screen 2>&1 || fail "$job ended with status $?: $(tail -n 5 $job.screen)"
  [[ -f ${job}_components.csv ]] || fail "no ${job}_components.csv"
  [[ $(head -1 ${job}_components.csv) == "name,value,se" ]] || fail "header of ${job}_components.csv"
done
grep -q "^ *-2 log L on the data as given:" plain.lst || fail "the listing does not give -2 log L on the data scale"

n=$(awk 'NR > 1 && $1 != -99' y1.txt | wc -l)
levels=$(awk 'NR > 1 && $1 != -99 { herd[$4]; sex[$3] } END { print length(herd) + length(sex) - 1 }' y1.txt)
logl() { grep '^-2logL,' "$1" | cut -d, -f2; }
awk -v a="$(logl plain_components.csv)" -v b="$(logl tenfold_components.csv)" -v n="$n" -v p="$levels" \
  'BEGIN { d = b - a - 2 * (n - p) * log(10); if (d < 0) d = -d; exit !(d <= 1e-3 && a != "") }' ||
  fail "-2logL $(logl plain_components.csv) and $(logl tenfold_components.csv): not 2 ($n - $levels) ln 10 apart"
grep -q '^animal:y1:y1,' plain_components.csv || fail "no additive variance in the components table"
grep -q '^ratio:animal:y1,' plain_components.csv || fail "no heritability in the components table"
result=$(python3 "$here/../trace_check.py" tenfold_trace.svg tenfold_components.csv) || fail "trace: $result"
echo "likelihood scale runs passed"
