#!/usr/bin/env bash
# A REML search stopped after evaluation k and restarted from its binary dump continues the
# search: reml_continue.sh ZOR EXAMPLE_DIR WORK_ROOT
#
# For each method (ag, ai) the example (its run.par, method ag) runs uninterrupted, with T
# evaluations; then for k = 1, 2, T/3, T/2, T-3 and T-1 twice more: with SYSTEM
# stop_after = k, which ends the run right after evaluation k and its dump, as a kill
# there would; and restarted from that dump (COVARIANCE start_bin). The restarted run must
#   - print the estimates section of the uninterrupted run (matrices, ratios, standard
#     errors) digit for digit: it takes the steps the uninterrupted search took;
#   - end with at most 2 evaluations more in all than the uninterrupted run (the counter
#     goes on from the dump, so the listing's "at iteration: best / all" tells);
#   - print, for its first evaluation, an evaluation of the uninterrupted run (a search
#     that starts anew repeats the best point and then takes other steps).
# The values of k fall on the first evaluation (whose dump holds no search state yet),
# inside line searches, on the last steps and (ag) inside the Hessian by differences after
# convergence.
set -u

zor=$1
example_dir=$2
work_root=$3
name=$(awk '$1 == "job" { sub(/;.*/, "", $3); print $3; exit }' "$example_dir/run.par")
work="$work_root/${name}_continue"
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() {
  echo "FAIL [${name} continue]: $*"
  failures=$((failures + 1))
}

# A copy of the example for method, with the extra keywords given (one section each).
prepare() {  # FOLDER METHOD SECTION KEYWORDS
  mkdir -p "$1"
  cp -R "$example_dir"/. "$1"/
  awk -v method="$2" -v section="$3" -v keywords="$4" '
    { sub(/method = ag;/, "method = " method ";"); print }
    toupper($1) == section && keywords != "" { print "  " keywords }' "$example_dir/run.par" >"$1/run.par"
}

run() {  # FOLDER
  (cd "$1" && "$zor" run.par </dev/null >screen.txt 2>&1)
}

# The estimates section without its CPU time line and the evaluation counts.
estimates() {
  awk '/E S T I M A T E S/ { on = 1 } on && !/CPU time used/ { sub(/at iteration:.*/, ""); print }' "$1"
}

# The evaluations of the whole run: "at iteration: best / all" gives all.
evaluations() {
  awk '/Log likelihood :/ { print $NF }' "$1"
}

# The progress lines: "evaluation value" per line.
progress() {
  awk '($1 == "AG" || $1 == "AI") && NF > 4 && $3 ~ /^[0-9]+$/ { print $3, $4 }' "$1"
}

for method in ag ai; do
  whole="$work/$method/whole"
  prepare "$whole" "$method" SYSTEM ""
  run "$whole" || fail "$method: the uninterrupted run failed"
  total=$(evaluations "$whole/$name.lst")
  for k in $(printf '%s\n' 1 2 $((total / 3)) $((total / 2)) $((total - 3)) $((total - 1)) |
    awk -v t="$total" '$1 >= 1 && $1 < t && !seen[$1]++'); do
    label="$method stopped after $k"
    stopped="$work/$method/stopped_$k"
    prepare "$stopped" "$method" SYSTEM "stop_after = $k;"
    run "$stopped" || fail "$label: exit status $? (expected 0)"
    grep -q "REML stopped after evaluation $k (stop_after)" "$stopped/screen.txt" ||
      fail "$label: the run did not say it stopped there"
    [[ -f $stopped/$name.cov-bin ]] || { fail "$label: no dump"; continue; }
    restarted="$work/$method/restarted_$k"
    prepare "$restarted" "$method" COVARIANCE "start_bin = interrupted.cov-bin;"
    cp "$stopped/$name.cov-bin" "$restarted/interrupted.cov-bin"
    run "$restarted" || fail "$label: the restarted run failed"
    [[ "$(estimates "$restarted/$name.lst")" == "$(estimates "$whole/$name.lst")" ]] ||
      fail "$label: the restarted run does not print the estimates of the uninterrupted one"
    all=$(evaluations "$restarted/$name.lst")
    ((all <= total + 2)) ||
      fail "$label: $all evaluations in all, the uninterrupted run needed $total (at most 2 more allowed)"
    first_value=$(progress "$restarted/$name.lst" | head -1 | awk '{ print $2 }')
    progress "$whole/$name.lst" | awk -v v="$first_value" '$2 == v { found = 1 } END { exit !found }' ||
      fail "$label: its first evaluation ($first_value) is none of the uninterrupted run"
    echo "$label: $all evaluations in all (uninterrupted: $total)"
  done
done

if ((failures > 0)); then exit 1; fi
echo "continued searches of $name passed"
