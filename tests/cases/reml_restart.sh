#!/usr/bin/env bash
# Restart of an interrupted REML run: reml_restart.sh ZOR EXAMPLE_DIR WORK_ROOT
#
# The estimation of the example (its run.par, method ag) is interrupted twice and each
# time restarted from the binary dump the interrupted run left (COVARIANCE start_bin):
#   - deterministically: with SYSTEM debug_stop the run stops after its second
#     evaluation; the restarted run continues the search (its dump holds the search's
#     state), so its first evaluation is the third of the uninterrupted run, value and
#     number;
#   - by kill -9 as soon as the first dump exists, wherever the run then is (the dump is
#     replaced only once complete, so any moment leaves a readable one).
#   - by kill -9 once the run has printed evaluation 10, and once it has printed
#     evaluation 15 (wherever it then is: the kill may land an evaluation or two later).
# All restarted runs must end normally and reach the estimates of the example's
# expected.txt (checked by run_example.sh on the listing); those killed in the middle of
# the search must print the estimates and the ratios of an uninterrupted run to the last
# digit.
set -u

zor=$1
example_dir=$2
work_root=$3
name=$(basename "$example_dir")
here=$(cd "$(dirname "$0")" && pwd)
work="$work_root/${name}_restart"
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() {
  echo "FAIL [${name} restart]: $*"
  failures=$((failures + 1))
}

# A copy of the example whose run.par gets the extra keywords given (one section each).
prepare() {  # FOLDER SECTION KEYWORDS
  mkdir -p "$1"
  cp -R "$example_dir"/. "$1"/
  awk -v section="$2" -v keywords="$3" '
    { print }
    toupper($1) == section { print "  " keywords }' "$example_dir/run.par" >"$1/run.par"
}

# The values of the progress lines of a listing: "evaluation value" per line.
progress() {
  awk '$1 == "AG" && NF > 4 && $3 ~ /^[0-9]+$/ { print $3, $4 }' "$1"
}

restart_and_check() {  # INTERRUPTED_FOLDER LABEL
  local restart="$work/$2"
  [[ -f $1/$name.cov-bin ]] || { fail "$2: the interrupted run left no dump"; return; }
  prepare "$restart" COVARIANCE "start_bin = interrupted.cov-bin;"
  cp "$1/$name.cov-bin" "$restart/interrupted.cov-bin"
  bash "$here/run_example.sh" "$zor" "$restart" "$work/runs" "$name.lst" >"$work/$2.out" 2>&1 ||
    fail "$2: $(cat "$work/$2.out")"
  grep -q "Starting values from  file *: interrupted.cov-bin" "$work/runs/$2/$name.lst" ||
    fail "$2: the listing does not name the restart file"
}

whole="$work/whole"
mkdir -p "$whole"
cp -R "$example_dir"/. "$whole"/
(cd "$whole" && "$zor" run.par </dev/null >screen.txt 2>&1) || fail "the uninterrupted run failed"

# Deterministic interruption after two evaluations.
stopped="$work/stopped"
prepare "$stopped" SYSTEM "debug_stop = t;"
(cd "$stopped" && "$zor" run.par </dev/null >screen.txt 2>&1)
[[ $(progress "$stopped/$name.lst" | wc -l) -eq 2 ]] || fail "debug_stop: the run did not stop after two evaluations"
restart_and_check "$stopped" after_debug_stop
# The restarted run continues the search: its first evaluation is the third of the
# uninterrupted run, or, when the second was a point the search accepted and the run
# stopped before it took the gradient there, that point once more (numbered 3: the
# gradient needs the factor again) and then the third.
first=$(progress "$work/runs/after_debug_stop/$name.lst" | head -1)
third=$(progress "$whole/$name.lst" | sed -n 3p)
restarted_values=$(progress "$work/runs/after_debug_stop/$name.lst" | head -2 | awk '{ print $2 }')
whole_values=$(progress "$whole/$name.lst" | sed -n 2,3p | awk '{ print $2 }')
[[ $first == "$third" || ($first == "3 "* && $restarted_values == "$whole_values") ]] ||
  fail "the restarted run began with evaluation '$first', expected the third of the uninterrupted run, '$third'," \
    "or the second again and then the third"

# kill -9 once the first dump exists.
killed="$work/killed"
mkdir -p "$killed"
cp -R "$example_dir"/. "$killed"/
(cd "$killed" && exec "$zor" run.par </dev/null >screen.txt 2>&1) &
pid=$!
for _ in $(seq 1 2000); do
  [[ -f $killed/$name.cov-bin ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.005
done
kill -9 "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
restart_and_check "$killed" after_kill

# The estimates of a listing: the matrices after the estimates section's heading up to
# the standard errors (those come from a Hessian by differences, good to about four
# digits, at a point that may differ below the printed digits).
results() {
  awk '/E S T I M A T E S/ { on = 1 } /STD_ERR/ { exit } on && /Matrices:/ { show = 1 } show' "$1"
}

for at in 10 15; do
  late="$work/killed_at_$at"
  mkdir -p "$late"
  cp -R "$example_dir"/. "$late"/
  mkfifo "$late/screen.fifo"
  (cd "$late" && exec "$zor" run.par </dev/null >screen.fifo 2>&1) &
  pid=$!
  while IFS= read -r line; do
    if [[ $line =~ REML\ evaluation\ +$at: ]]; then
      kill -9 "$pid" 2>/dev/null
      break
    fi
  done <"$late/screen.fifo"
  wait "$pid" 2>/dev/null
  if grep -q "Log likelihood" "$late/$name.lst"; then
    fail "the run to be killed at evaluation $at ended before the kill"
    continue
  fi
  restart_and_check "$late" "after_kill_at_$at"
  [[ "$(results "$work/runs/after_kill_at_$at/$name.lst")" == "$(results "$whole/$name.lst")" ]] ||
    fail "killed at evaluation $at: the restarted run does not print the results of the uninterrupted one"
done

if ((failures > 0)); then exit 1; fi
echo "restart of $name passed"
