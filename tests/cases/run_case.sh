#!/usr/bin/env bash
# End-to-end case driver: run_case.sh ZOR CASE_DIR WORK_ROOT [VARIANT [NAME=VALUE...]]
#
# Copies the case folder to WORK_ROOT/<case name>, runs ZOR there on run.par (or on the
# words of the file "args" when the case has one) with standard input from the file
# "stdin" when the case has one (answers typed at the prompts), else from /dev/null, and
# checks the run against the case's file "expect", one check a line:
#
#   status N              exit status of the run
#   stop TEXT             the last line on the screen (the stop text)
#   screen TEXT           some screen line equals TEXT (after masking)
#   line FILE TEXT        some line of FILE equals TEXT (after masking)
#   noline FILE TEXT      no line of FILE equals TEXT (after masking)
#   start FILE TEXT       some line of FILE begins with TEXT (after masking): a line
#                         whose end holds a measured number, such as a processor time
#   noword FILE WORD      no word of FILE is WORD, in any case ("nan" also finds "-NaN")
#   lines FILE N          FILE has N lines
#   file FILE [TOL]       FILE equals expected/FILE word by word; numbers may differ by
#                         TOL relative to max(1, |expected|) (default 1e-6)
#   exists FILE / absent FILE
#   notemporary FILE      no temporary of FILE (FILE.tmp<process id>) was left behind
#
# Masking turns dates (dd.mm.yyyy, dd-Mon-yyyy), times (hh:mm:ss), the host name and the
# login name into DATE, TIME, HOST and USER, so expectations do not depend on when and
# where a case runs. Lines starting with "#" and blank lines of "expect" are ignored.
#
# A VARIANT runs the same folder another way, in WORK_ROOT/<case>_VARIANT: with the
# environment variables given after it, on the words of args.VARIANT when it exists, and
# with the checks of expect.VARIANT after those of expect. A check may name one of those
# variables as ${NAME}.
set -u

zor=$1
case_dir=$2
work_root=$3
variant=${4:-}
environment=("${@:5}")
name=$(basename "$case_dir")${variant:+_$variant}
work="$work_root/$name"

rm -rf "$work"
mkdir -p "$work"
cp -R "$case_dir"/. "$work"/
cd "$work" || exit 2

args=(run.par)
args_file=args
if [[ -n $variant && -f args.$variant ]]; then args_file=args.$variant; fi
if [[ -f $args_file ]]; then read -r -a args <"$args_file"; fi
input=/dev/null
if [[ -f stdin ]]; then input=stdin; fi
env ${environment[@]+"${environment[@]}"} "$zor" "${args[@]}" <"$input" >screen.txt 2>stderr.txt
status=$?

host=${HOSTNAME:-$(hostname 2>/dev/null || true)}
user=${LOGNAME:-}
failures=0

fail() {
  echo "FAIL [$name]: $*"
  failures=$((failures + 1))
}

mask() {
  awk -v host="$host" -v user="$user" '
    function replace_all(text, word, by,    out, at) {
      if (word == "") return text
      out = ""
      while ((at = index(text, word)) > 0) {
        out = out substr(text, 1, at - 1) by
        text = substr(text, at + length(word))
      }
      return out text
    }
    {
      gsub(/[0-9][0-9]\.[0-9][0-9]\.[0-9][0-9][0-9][0-9]/, "DATE")
      gsub(/[0-9][0-9]-[A-Z][a-z][a-z]-[0-9][0-9][0-9][0-9]/, "DATE")
      gsub(/[0-9][0-9]:[0-9][0-9]:[0-9][0-9]/, "TIME")
      $0 = replace_all($0, host, "HOST")
      $0 = replace_all($0, user, "USER")
      print
    }' "$1"
}

has_line() {  # FILE TEXT
  [[ -f $1 ]] && mask "$1" | grep -qxF -- "$2"
}

compare_numbers() {  # GOT EXPECTED TOL
  awk -v tol="$3" '
    function is_number(s) { return s ~ /^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eEdD][-+]?[0-9]+)?$/ }
    function value(s) { gsub(/[dD]/, "e", s); return s + 0 }
    function abs(x) { return x < 0 ? -x : x }
    NR == FNR { got[FNR] = $0; n_got = FNR; next }
    {
      n_expected = FNR
      if (FNR > n_got) { print "line " FNR ": missing"; bad = 1; next }
      n = split(got[FNR], g); m = split($0, e)
      if (n != m) { print "line " FNR ": " n " words, expected " m; bad = 1; next }
      for (k = 1; k <= m; k++) {
        if (is_number(g[k]) && is_number(e[k])) {
          scale = abs(value(e[k])); if (scale < 1) scale = 1
          if (abs(value(g[k]) - value(e[k])) > tol * scale) {
            print "line " FNR " word " k ": " g[k] ", expected " e[k]; bad = 1
          }
        } else if (g[k] != e[k]) {
          print "line " FNR " word " k ": \"" g[k] "\", expected \"" e[k] "\""; bad = 1
        }
      }
    }
    END {
      if (n_got > n_expected) { print "more lines than expected: " n_got " > " n_expected; bad = 1 }
      exit bad
    }' "$1" "$2"
}

# The checks of the case, then those of the variant, with the variant's variables put in.
checks() {
  cat expect
  if [[ -n $variant && -f expect.$variant ]]; then cat "expect.$variant"; fi
}

while IFS= read -r check || [[ -n $check ]]; do
  [[ -z ${check// /} || $check == \#* ]] && continue
  for setting in ${environment[@]+"${environment[@]}"}; do
    check=${check//"\${${setting%%=*}}"/${setting#*=}}
  done
  kind=${check%% *}
  rest=${check#"$kind"}
  rest=${rest# }  # one blank separates the words of a check; further blanks belong to TEXT
  case $kind in
    status)
      [[ $status == "$rest" ]] || fail "exit status $status, expected $rest" ;;
    stop)
      last=$(tail -n 1 screen.txt)
      [[ $last == "$rest" ]] || fail "stop text \"$last\", expected \"$rest\"" ;;
    screen)
      has_line screen.txt "$rest" || fail "no screen line \"$rest\"" ;;
    line)
      file=${rest%% *}
      text=${rest#"$file" }
      has_line "$file" "$text" || fail "$file: no line \"$text\"" ;;
    start)
      file=${rest%% *}
      text=${rest#"$file" }
      [[ -f $file ]] && mask "$file" | awk -v text="$text" 'index($0, text) == 1 { found = 1 } END { exit !found }' ||
        fail "$file: no line begins with \"$text\"" ;;
    noline)
      file=${rest%% *}
      text=${rest#"$file" }
      has_line "$file" "$text" && fail "$file: unexpected line \"$text\"" ;;
    noword)
      read -r file word <<<"$rest"
      [[ -f $file ]] && grep -qiwF -- "$word" "$file" && fail "$file: the word \"$word\" occurs" ;;
    lines)
      read -r file count <<<"$rest"
      got=$( [[ -f $file ]] && wc -l <"$file" || echo missing )
      [[ $got == "$count" ]] || fail "$file has $got lines, expected $count" ;;
    file)
      read -r file tol <<<"$rest"
      if [[ ! -f $file ]]; then
        fail "$file was not written"
      else
        mask "$file" >"$file.masked"
        mask "expected/$file" >"$file.expected"
        report=$(compare_numbers "$file.masked" "$file.expected" "${tol:-1e-6}") ||
          fail "$file differs: $report"
      fi ;;
    exists)
      [[ -e $rest ]] || fail "$rest was not written" ;;
    absent)
      [[ -e $rest ]] && fail "$rest should not exist" ;;
    notemporary)
      compgen -G "$rest.tmp[0-9]*" >/dev/null && fail "a temporary of $rest was left behind" ;;
    *)
      fail "unknown check \"$check\"" ;;
  esac
done < <(checks)

if ((failures > 0)); then
  echo "---- screen of case $name (exit status $status):"
  cat screen.txt stderr.txt
  exit 1
fi
echo "case $name passed"
