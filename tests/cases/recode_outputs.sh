#!/usr/bin/env bash
# Labels in every output: recode_outputs.sh ZOR CASE_DIR WORK_ROOT
# The dominance example (solutions, individual dominance, inbreeding and family files) and
# the genetic-group example, once integer-coded and once with labels, reversed pedigree
# lines and groups declared as "group:<name>" parents (compare.py).
set -eu
zor=$1 case_dir=$2 work="$3/recode_outputs"
rm -rf "$work" && mkdir -p "$work" && cp -R "$case_dir"/. "$work"/ && cd "$work"
python3 relabel.py .
for run in dom_int dom_lab groups_int groups_lab; do
  "$zor" $run.par >$run.screen 2>&1
  tail -1 $run.screen | grep -qx ZOR_5
done
python3 compare.py .
