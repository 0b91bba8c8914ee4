#!/usr/bin/env bash
# Recoding end to end: recode.sh ZOR CASE_DIR WORK_ROOT
# A two-trait REML of the gryphon data, once with integer codes and once with alphanumeric
# animal and sex labels, shuffled pedigree lines and unknown parents as NA and ".", must
# give the same components and solutions (compare.py).
set -eu
zor=$1 case_dir=$2 work="$3/recode"
rm -rf "$work" && mkdir -p "$work" && cp -R "$case_dir"/. "$work"/ && cd "$work"
python3 relabel.py gryphon .
"$zor" run_int.par >int.screen 2>&1
"$zor" run_lab.par >lab.screen 2>&1
tail -1 lab.screen | grep -qx ZOR_5
python3 compare.py .
