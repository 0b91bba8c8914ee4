#!/usr/bin/env bash
# The distributed solvers against the direct one: check.sh ZOR MPIRUN WORK
#
# On a simulated 30,000-animal model (one trait) and a two-trait model with missing
# records, solve = pcg and solve = pcgd, with one process and under MPIRUN -np 2, must give
# the solutions of solve = dir within 1e-5 of the largest solution. A two-process run
# leaves the same files as a one-process run (the second process writes nothing), and a
# two-process run of another solver is refused.
set -u
zor=$1
mpirun=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# parameter_file TRAITS SOLVER
parameter_file() {
  local dep="y1" i
  for ((i = 2; i <= $1; i++)); do dep="$dep y$i"; done
  cat <<PAR
COMMENT
  job = model;
DATA
  datfile = 'data.txt' dep = $dep indep = animal herd;
  pedfile = 'pedigree.txt' indep = animal sire dam link = animal;
MODEL
  $dep = herd animal;
COVARIANCE
  animal;
  residual;
  start_asc = 'start.txt';
SYSTEM
  method = so;
  solve = $2;
  iod_stop = 1e-9;
  iod_max = 5000;
  missing_value = -99;
OUTPUT
  solutions = model.sol;
END
PAR
}

# run FOLDER NAME PROCESSES SOLVER: runs zor in FOLDER/NAME on the model files of FOLDER.
run() {
  local folder=$1 name=$2 processes=$3 solver=$4 traits
  traits=$(head -1 "$folder/data.txt" | wc -w)
  traits=$((traits - 2))
  mkdir -p "$folder/$name"
  cp "$folder"/{pedigree,data,start}.txt "$folder/$name/"
  parameter_file "$traits" "$solver" >"$folder/$name/run.par"
  if [[ $processes == 1 ]]; then
    (cd "$folder/$name" && "$zor" run.par >screen.txt 2>stderr.txt)
  else
    (cd "$folder/$name" && "$mpirun" --oversubscribe -np "$processes" "$zor" run.par >screen.txt 2>stderr.txt)
  fi
}

# The largest difference from the direct solutions, relative to the largest of them.
compare() {
  python3 - "$1" "$2" <<'PY'
import csv, sys
def read(name):
    with open(name) as f:
        return {(r["effect"], r["level"], r["trait"]): float(r["solution"]) for r in csv.DictReader(f)}
direct, other = read(sys.argv[1]), read(sys.argv[2])
assert direct.keys() == other.keys(), "the solution files name other equations"
largest = max(abs(v) for v in direct.values())
worst = max(abs(other[k] - v) for k, v in direct.items())
print(f"{worst / largest:.3e}")
sys.exit(0 if worst <= 1e-5 * largest else 1)
PY
}

rm -rf "$work"
mkdir -p "$work"
for model in "one_trait 30000 1 0" "two_traits 6000 2 0.3"; do
  read -r name animals traits missing <<<"$model"
  folder=$work/$name
  mkdir -p "$folder"
  python3 "$here/make_model.py" "$animals" "$traits" "$missing" 11 "$folder"
  run "$folder" dir 1 dir || fail "$name: solve = dir ended with status $?"
  for solver in pcg pcgd; do
    for processes in 1 2; do
      case=${solver}_$processes
      if ! run "$folder" "$case" "$processes" "$solver"; then
        fail "$name: $case ended with status $?"
        continue
      fi
      grep -q "Number of MPI processes *: *$processes\$" "$folder/$case/model.lst" ||
        fail "$name: $case does not report $processes processes"
      difference=$(compare "$folder/dir/model_solutions.csv" "$folder/$case/model_solutions.csv") ||
        fail "$name: $case differs from dir by $difference of the largest solution"
      echo "$name $case: largest difference $difference of the largest solution"
    done
  done
  # The second process leaves nothing behind: the same files as a run alone.
  single=$(cd "$folder/pcg_1" && ls | sort | tr '\n' ' ')
  double=$(cd "$folder/pcg_2" && ls | sort | tr '\n' ' ')
  [[ $single == "$double" ]] || fail "$name: files of 2 processes ($double) differ from 1 ($single)"
done

# Another solver is done by one process, not by each of two.
folder=$work/one_trait
if run "$folder" iod_2 2 iod; then
  fail "two processes with solve = iod were not refused"
fi
grep -q "Only solve = pcg and solve = pcgd (method = so) run over several MPI processes" "$folder/iod_2/screen.txt" ||
  fail "two processes with solve = iod: no message"

exit $((failures > 0))
