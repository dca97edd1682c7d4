#!/usr/bin/env bash
# Records what tavrel-sim prints for each console script of console-cases/
# (run FILE, run -e with the script's lines on one line, and run --json),
# one file per script and mode, so that the outputs of two builds can be
# compared (diff -r) across a change that should keep them.
#
#   scripts/console-outputs.sh SIM OUTDIR [CASE...]
#
# SIM is a built tavrel-sim (build/cli/tavrel-sim); each script runs in a
# fresh working directory of its own (files it names are relative), with
# --seed 1 and the options of its "# options: ..." line. Standard error (the bridge's random host directories) is left
# out; the exit status is the last line of each file.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 SIM OUTDIR [CASE...]" >&2
  exit 2
fi
sim=$(realpath "$1")
out=$(realpath -m "$2")
cases_dir=$(cd "$(dirname "$0")/console-cases" && pwd)
mkdir -p "$out"
shift 2
if [ $# -eq 0 ]; then
  set -- $(cd "$cases_dir" && ls *.con | sed 's/\.con$//')
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/console-outputs.$$.XXXXXX")
trap 'rm -rf "$work"' EXIT
for name in "$@"; do
  script="$cases_dir/$name.con"
  # run -e: the script's commands on one line, without its comment lines.
  inline=$(grep -v '^[[:space:]]*#' "$script" | grep -v '^[[:space:]]*$' | awk 'NR > 1 { printf "; " } { printf "%s", $0 }')
  read -r -a opts <<<"$(sed -n 's/^# options: //p' "$script")"
  for mode in file inline json; do
    dir="$work/$name.$mode"
    mkdir -p "$dir"
    case $mode in
      file) args=(run "$script") ;;
      inline) args=(run -e "$inline") ;;
      json) args=(run --json "$script") ;;
    esac
    status=0
    (cd "$dir" && timeout 120 "$sim" --seed 1 ${opts[@]+"${opts[@]}"} "${args[@]}" </dev/null 2>/dev/null) >"$out/$name.$mode.txt" || status=$?
    echo "exit status $status" >>"$out/$name.$mode.txt"
  done
done
