#!/usr/bin/env bash
# Runs sharing a job name: job_lock.sh ZOR EXAMPLE_DIR WORK_ROOT
#
# A run is held still, with its job locked, by a data file that is a named pipe: the run
# waits in opening it until the test writes the data into the pipe. Meanwhile
#   1. a second run of the same job in the same folder stops at once with status 1 and a
#      message naming the job, and writes nothing: the first run then ends normally with
#      its own listing and solutions;
#   2. a run killed with kill -9 frees its job: the next run takes the job over, and
#      removes the temporary that a writer killed while replacing the solutions left
#      (named after the dead process), while a live process's temporary stays.
set -u

zor=$1
example_dir=$2
work=$3/job_lock
rm -rf "$work"
mkdir -p "$work"
cp -R "$example_dir"/. "$work"/
cd "$work" || exit 2
job=$(awk -F'[ =;]+' '$2 == "job" { print $3 }' run.par)
[[ -n $job ]] || { echo "FAIL: run.par names no job"; exit 2; }
mv data.txt data.real

failures=0
fail() {
  echo "FAIL [job lock]: $*"
  failures=$((failures + 1))
}

# Starts a run that waits at its data file; held is its process id once its listing is
# open (the job is locked before the listing is opened).
hold_a_run() {  # SCREEN_FILE
  rm -f data.txt "$job.lst"
  mkfifo data.txt
  "$zor" run.par </dev/null >"$1" 2>&1 &
  held=$!
  for _ in $(seq 1 3000); do
    [[ -f $job.lst ]] && return 0
    kill -0 "$held" 2>/dev/null || break
    sleep 0.01
  done
  fail "the held run did not open its listing: $(tail -n 3 "$1")"
  return 1
}

# Lets the held run go on: later passes read a plain file, this one gets the data through
# the pipe the run is waiting at.
release_the_run() {
  mv data.txt pipe
  cp data.real data.txt
  cat data.real >pipe
  rm -f pipe
}

# 1. Two runs of one job.
if hold_a_run first.screen; then
  timeout 60 "$zor" run.par </dev/null >second.screen 2>&1
  status=$?
  [[ $status == 1 ]] || fail "the second run ended with status $status, expected 1"
  [[ $(tail -n 1 second.screen) == ERROR ]] || fail "the second run's stop text: $(tail -n 1 second.screen)"
  grep -qxF "    Job $job is in use by another run in this folder ($job.lock): wait for it to end or choose another job name" \
    second.screen || fail "no message on the job in use: $(cat second.screen)"
  release_the_run
  wait "$held"
  status=$?
  [[ $status == 0 ]] || fail "the first run ended with status $status: $(tail -n 3 first.screen)"
  [[ $(grep -c "^     \*  *ZOR-5  *\*" "$job.lst") == 1 ]] || fail "the listing holds more than one run's banner"
  [[ -s $job.sol ]] || fail "the first run wrote no solutions"
  [[ -e $job.lock ]] && fail "the lock file was left behind after normal ends"
fi

# 2. A killed run.
rm -f "$job.sol"
if hold_a_run killed.screen; then
  kill -9 "$held"
  wait "$held" 2>/dev/null
  killed=$held
  [[ -e $job.lock ]] || fail "the killed run left no lock file to take over"
  echo "half of the solutions" >"$job.sol.tmp$killed"
  echo "work in progress" >"$job.sol.tmp$$"
  rm -f data.txt
  cp data.real data.txt
  "$zor" run.par </dev/null >after_kill.screen 2>&1
  status=$?
  [[ $status == 0 ]] || fail "the run after the killed one ended with status $status: $(tail -n 3 after_kill.screen)"
  [[ -e $job.sol.tmp$killed ]] && fail "the temporary of the killed run is still there"
  [[ -e $job.sol.tmp$$ ]] || fail "the temporary of a live process was removed"
  [[ -s $job.sol ]] || fail "the run after the killed one wrote no solutions"
fi

if ((failures > 0)); then exit 1; fi
echo "job lock passed"
