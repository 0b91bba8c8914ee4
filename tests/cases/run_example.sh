#!/usr/bin/env bash
# Example driver: run_example.sh ZOR EXAMPLE_DIR WORK_ROOT RESULT_FILE [SOLVER]
#
# Copies the example folder to WORK_ROOT/<example name>, runs ZOR there on run.par and
# checks that the run ends normally (exit status 0) and that the results in RESULT_FILE
# agree with the example's expected.txt. RESULT_FILE is a solution file, or, for an
# estimation, the listing (a name ending in ".lst"), whose final natural-scale
# covariance matrices are checked.
#
# With SOLVER "ai" an estimation example runs with method = ai (average-information REML)
# instead of ag, against the same expected values.
# With SOLVER (ioc, iod, try, cg) the example's "solve = dir;" is replaced by that solver,
# iterated to an estimated relative error of 1e-9, and the run goes to WORK_ROOT/<name>_<solver>:
# the iterative solutions must reproduce the same expected values.
#
# expected.txt: one check a line, "VALUE TERM [TERM ...]", optionally followed by a comment
# after "#"; "tol=X" in the comment sets the tolerance of that line (default 0.0005: the
# printed values have three decimals). A leading "-" subtracts a term; the check is that
# the sum of the terms lies within the tolerance of VALUE. A single term is a plain value;
# sums and differences are estimable functions, for models whose fixed effects are
# confounded.
#
# Terms of a solution file are effect:level[:column]. The solution file has one line per
# effect level: the effect name in columns 1-29, ":" in column 30, the level in columns
# 32-41, " | " and then the level's values in fields of 10 columns from column 45 (a blank
# field is an exact zero). A level without a line has all its values zero. With two
# solution vectors on a line only the first is read.
#
# Terms of a listing are name[:k]: the k-th value (default the first) printed for the
# covariance structure name in the last "Matrices: NATURAL" block, which follows the
# final estimates. Each matrix there is a line "name type level row" and lines of values
# (the upper triangle row by row).
set -u

zor=$1
example_dir=$2
work_root=$3
result_file=$4
solver=${5:-}
name=$(basename "$example_dir")
work="$work_root/$name${solver:+_$solver}"

rm -rf "$work"
mkdir -p "$work"
cp -R "$example_dir"/. "$work"/
cd "$work" || exit 2
if [[ $solver == ai ]]; then
  grep -q "method = ag;" run.par || { echo "FAIL [$name]: run.par has no \"method = ag;\""; exit 1; }
  sed -i "s/method = ag;/method = ai;/" run.par
elif [[ -n $solver ]]; then
  grep -q "solve = dir;" run.par || { echo "FAIL [$name]: run.par has no \"solve = dir;\""; exit 1; }
  sed -i "s/solve = dir;/solve = $solver; iod_stop = 1e-9; iod_max = 1000000;/" run.par
fi

"$zor" run.par </dev/null >screen.txt 2>stderr.txt
status=$?

report() {
  echo "FAIL [$name]: $*"
  echo "---- screen of example $name (exit status $status):"
  tail -n 20 screen.txt stderr.txt
  exit 1
}

[[ $status -eq 0 ]] || report "exit status $status, expected 0"
[[ -f $result_file ]] || report "$result_file was not written"

# The results as lines "key value", and "@ name" for every effect or structure present.
solution_table() {
  awk '
    function trim(s) { sub(/^ +/, "", s); sub(/ +$/, "", s); return s }
    {
      effect = trim(substr($0, 1, 29))
      level = substr($0, 32, 10) + 0
      values = substr($0, 45)
      cut = index(values, " | ")
      if (cut > 0) values = substr(values, 1, cut - 1)
      print "@", effect
      for (k = 1; 10 * (k - 1) < length(values); k++) {
        field = trim(substr(values, 10 * (k - 1) + 1, 10))
        value = (field == "") ? 0 : field + 0
        print effect ":" level ":" k, value
        if (k == 1) print effect ":" level, value
      }
    }' "$1"
}

listing_table() {
  awk '
    function numeric(s) { return s ~ /^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eEdD][-+]?[0-9]+)?$/ }
    /Matrices: NATURAL/ { inblock = 1; delete value; delete order; count = 0; name = ""; next }
    /Matrices:/ { inblock = 0; next }
    !inblock { next }
    NF == 4 && $2 ~ /^[A-Z]$/ && numeric($3) && numeric($4) { name = $1; k = 0; order[++count] = name; next }
    name != "" && NF > 0 && numeric($1) {
      for (f = 1; f <= NF; f++) if (numeric($f)) value[name, ++k] = $f + 0
      last[name] = k
    }
    END {
      for (c = 1; c <= count; c++) {
        name = order[c]
        print "@", name
        for (k = 1; k <= last[name]; k++) {
          print name ":" k, value[name, k]
          if (k == 1) print name, value[name, k]
        }
      }
    }' "$1"
}

if [[ $result_file == *.lst ]]; then
  listing_table "$result_file" >results.txt
else
  solution_table "$result_file" >results.txt
fi

result=$(awk '
  function abs(x) { return x < 0 ? -x : x }
  NR == FNR {
    if ($1 == "@") known[$2] = 1; else found[$1] = $2
    next
  }
  {
    line = $0
    tol = 0.0005
    at = index(line, "#")
    if (at > 0) {
      comment = substr(line, at + 1)
      line = substr(line, 1, at - 1)
      if (match(comment, /tol=[0-9.eE+-]+/)) tol = substr(comment, RSTART + 4, RLENGTH - 4) + 0
    }
    n = split(line, word, " ")
    if (n == 0) next
    if (n < 2) { print "expected.txt line " FNR ": a value without terms"; bad = 1; next }
    sum = 0
    for (k = 2; k <= n; k++) {
      term = word[k]
      sign = 1
      if (substr(term, 1, 1) == "-") { sign = -1; term = substr(term, 2) }
      parts = split(term, piece, ":")
      if (parts > 3) { print "expected.txt line " FNR ": bad term " word[k]; bad = 1; next }
      if (!(piece[1] in known)) { print "expected.txt line " FNR ": no " piece[1] " in the results"; bad = 1; next }
      sum += sign * ((term in found) ? found[term] : 0)
    }
    checked++
    if (abs(sum - word[1]) > tol + 1e-9) {
      printf "expected.txt line %d: %s gives %.6f, expected %s\n", FNR, substr(line, index(line, word[2])), sum, word[1]
      bad = 1
    }
  }
  END {
    if (checked == 0) { print "expected.txt holds no check"; bad = 1 }
    exit bad
  }' results.txt expected.txt) || report "$result"

echo "example $name passed"
