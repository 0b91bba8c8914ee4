#!/usr/bin/env bash
# End-to-end check of the solutions table with accuracy = yes: accuracy_runs.sh ZOR WORK_DIR
#
# The textbook animal model (examples/mrode_animal: weaning gain of five calves, sex fixed,
# σ²a 20, σ²e 40) run with accuracy = yes:
#  1. <job>_solutions.csv agrees with a dense inverse of the mixed model equations
#     (dense_check.py) in solutions, standard errors and reliabilities;
#  2. the animals' reliabilities and standard errors are the textbook's, which come from
#     the inverse's diagonal rounded to three decimals (hence the tolerances);
#  3. accuracy = maybe ends with a message and a non-zero status.
set -u

zor=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../case_lib.sh
source "$here/../case_lib.sh"
rm -rf "$work"
mkdir -p "$work"
cp "$here/../../../examples/mrode_animal/"{run.par,data.txt,pedigree.txt,start.txt} "$work"/
cd "$work" || exit 2


sed 's/^  solutions = mrode_animal.sol;/&\n  accuracy = yes;/' run.par >accuracy.par
"$zor" accuracy.par >screen.txt 2>&1 || fail "run with accuracy = yes: status $?"
table=mrode_animal_solutions.csv
[[ $(head -1 $table) == "effect,level,trait,solution,se,reliability" ]] || fail "header of $table"
python3 "$here/dense_check.py" $table data.txt pedigree.txt 20 40 || fail "$table against the dense inverse"

textbook_reliability=(0.058 0.016 0.088 0.144 0.144 0.116 0.116 0.156)
textbook_se=(4.341 4.436 4.271 4.138 4.138 4.205 4.205 4.109)
for a in 1 2 3 4 5 6 7 8; do
  line=$(grep "^animal,$a,wwg," $table) || fail "no line of animal $a"
  IFS=, read -r _ _ _ _ se reliability <<<"$line"
  awk -v r="$reliability" -v s="$se" -v tr="${textbook_reliability[a - 1]}" -v ts="${textbook_se[a - 1]}" \
    'BEGIN { exit !(r - tr <= 0.0015 && tr - r <= 0.0015 && s - ts <= 0.003 && ts - s <= 0.003) }' ||
    fail "animal $a: reliability $reliability, se $se; textbook $reliability ${textbook_reliability[a - 1]}, ${textbook_se[a - 1]}"
done

sed 's/^  solutions = mrode_animal.sol;/&\n  accuracy = maybe;/' run.par >maybe.par
"$zor" maybe.par >maybe.txt 2>&1 && fail "accuracy = maybe was accepted"
grep -q "accuracy must be yes or no, not maybe" maybe.txt || fail "no message for accuracy = maybe"
echo "accuracy runs passed"
