#!/usr/bin/env bash
# run-example.sh ZOR EXAMPLE_DIR: runs zor on the example's run.par inside its folder.
# The estimation and solution methods are still being built: a run that completes the whole
# set-up and the start of the listing and then reaches a method that is not available yet
# counts as a successful example run; every other non-zero exit fails.
set -u
zor=$(realpath "$1")
cd "$2" || exit 2
"$zor" run.par | tee .run-example.screen
status=${PIPESTATUS[0]}
last=$(tail -n 1 .run-example.screen)
rm -f .run-example.screen
if [[ $status -ne 0 && $last == *" is not available yet" ]]; then
  echo "(the set-up and the start of the listing ran; $last: listing in $2)"
  exit 0
fi
exit "$status"
