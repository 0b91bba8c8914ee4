# Shared by the shell-driven end-to-end cases; source it after `set -u`.
#   fail TEXT...          prints "FAIL: TEXT" and ends the case with status 1
#   fresh_work_dir DIR    empties DIR, creates it and enters it
#   run_ok JOB            runs $zor on JOB.par (screen into JOB.screen); a non-zero exit
#                         status fails the case with the last screen lines
#   write_two_trait_par JOB SYSTEM_LINES OUTPUT_LINES [COVARIANCE_LINES]
#                         JOB.par for the two-trait data of gibbs/simulate.py
#   write_first_trait_par JOB SYSTEM_LINES OUTPUT_LINES
#                         the same with the model of the first trait alone
fail() {
  echo "FAIL: $*"
  exit 1
}

fresh_work_dir() {
  rm -rf "$1"
  mkdir -p "$1"
  cd "$1" || exit 2
}

run_ok() {
  "$zor" "$1.par" </dev/null >"$1.screen" 2>&1 || fail "$1 ended with status $?: $(tail -n 5 "$1.screen")"
}

write_two_trait_par() {
  cat >"$1.par" <<PAR
COMMENT
  job = $1;
DATA
  datfile = 'data.txt' dep = y1 y2 indep = animal sex herd age;
  pedfile = 'pedigree.txt' indep = animal sire dam link = animal;
MODEL
  y1 y2 = herd sex p1(age) animal;
COVARIANCE
  animal;
  residual;
  ${4:-}
SYSTEM
  missing_value = -99;
  $2
OUTPUT
  $3
END
PAR
}

write_first_trait_par() {
  write_two_trait_par "$1" "$2" "$3"
  sed -i 's/^  y1 y2 = /  y1 = /' "$1.par"
}
