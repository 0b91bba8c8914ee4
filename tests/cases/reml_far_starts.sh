#!/usr/bin/env bash
# REML from starts far from the estimates: reml_far_starts.sh ZOR EXAMPLE_DIR WORK_ROOT
#
# The example (a model of single-trait structures whose expected.txt gives each
# structure's estimate as "VALUE NAME") starts from a start file (COVARIANCE start_asc)
# holding every estimate times a factor of the table below, on the natural scale, and must
# reach the estimates of its expected.txt (checked by run_example.sh on the listing), with
# method ag and with method ai, in at most three times the evaluations the method needs
# from the example's own start (a good start).
set -u

zor=$1
example_dir=$2
work_root=$3
name=$(basename "$example_dir")
here=$(cd "$(dirname "$0")" && pwd)
work="$work_root/${name}_far_starts"
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() {
  echo "FAIL [${name} far starts]: $*"
  failures=$((failures + 1))
}

# label: factor on the estimates
declare -A factors=([hundredth]=0.01 [hundredfold]=100)

# The start file: for each "VALUE NAME" line of expected.txt, a heading and the value
# times the factor.
start_file() {  # FACTOR
  awk -v factor="$1" '!/^#/ && NF >= 2 { printf "link = %s type = nat\n%.10g\n", $2, $1 * factor }' \
    "$example_dir/expected.txt"
}

evaluations() {  # LISTING
  awk '/Log likelihood :/ { print $NF }' "$1"
}

for method in ag ai; do
  suffix=$([[ $method == ai ]] && echo ai)
  bash "$here/run_example.sh" "$zor" "$example_dir" "$work/own" "$name.lst" $suffix >"$work/own_$method.out" 2>&1 ||
    fail "$method from the example's own start: $(cat "$work/own_$method.out")"
  own=$(evaluations "$work/own/$name${suffix:+_$suffix}/$name.lst")
  for label in "${!factors[@]}"; do
    folder="$work/$label"
    rm -rf "$folder"
    mkdir -p "$folder"
    cp -R "$example_dir"/. "$folder"/
    start_file "${factors[$label]}" >"$folder/start.txt"
    awk '{ print } toupper($1) == "COVARIANCE" { print "  start_asc = start.txt;" }' "$example_dir/run.par" \
      >"$folder/run.par"
    bash "$here/run_example.sh" "$zor" "$folder" "$work/runs" "$name.lst" $suffix >"$work/${label}_$method.out" 2>&1 ||
      fail "$method from $label of the estimates: $(cat "$work/${label}_$method.out")"
    listing="$work/runs/$label${suffix:+_$suffix}/$name.lst"
    grep -q "Starting values from ASCII file *: start.txt" "$listing" || fail "$method $label: the start file was not read"
    far=$(evaluations "$listing")
    echo "$method from $label (x ${factors[$label]}) of the estimates: $far evaluations" \
      "(from the example's own start: $own)"
    [[ $far =~ ^[0-9]+$ && $own =~ ^[0-9]+$ ]] && ((far <= 3 * own)) ||
      fail "$method from $label: $far evaluations, more than three times the $own from the example's own start"
  done
done

if ((failures > 0)); then exit 1; fi
echo "far starts of $name passed"
