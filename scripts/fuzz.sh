#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/ (built by `make fuzz` in build-fuzz/).
#   scripts/fuzz.sh run SECONDS [TARGET...]   each target for SECONDS from its
#       seed corpus (fuzz/corpus/TARGET) and what earlier runs found
#       (build-fuzz/corpus/TARGET), several targets at once; fails when one
#       found something, and says it as a console script where it can
#   scripts/fuzz.sh cov [TARGET...]   coverage of the drivers' lines reached
#       by the corpora (build-fuzz-cov/, llvm-cov)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}; shift || true
all_targets=(fpga_uart fpga_ir reset_key relay led dm9000 ir_formats pcap console_words bridge cmdline)
llvm_tool() { command -v "$1-14" || command -v "$1"; }

case "$mode" in
run)
  secs=${1:?usage: fuzz.sh run SECONDS [TARGET...]}; shift
  targets=("$@"); [ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
  jobs=$(nproc 2>/dev/null || echo 2)
  out=build-fuzz/runs; mkdir -p "$out"
  run_one() {
    local t=$1 secs=$2 out=$3
    mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
    local dirs=("build-fuzz/corpus/$t" "fuzz/corpus/$t")
    [ -d "fuzz/regressions/$t" ] && dirs+=("fuzz/regressions/$t")
    ./build-fuzz/fuzz/fuzz_"$t" -max_total_time="$secs" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/findings/$t/" "${dirs[@]}" >"$out/$t.log" 2>&1
  }
  export -f run_one
  failed=0
  printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {} '"$secs"' '"$out"' || echo {} >> '"$out"'/failed'
  printf '%-14s %12s %12s %8s %s\n' target executions exec/s corpus result
  for t in "${targets[@]}"; do
    log=$out/$t.log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    corp=$(ls "build-fuzz/corpus/$t" | wc -l)
    res=clean
    if grep -qx "$t" "$out/failed" 2>/dev/null; then res=FOUND; failed=1; fi
    printf '%-14s %12s %12s %8s %s\n' "$t" "${runs:-?}" "${rate:-?}" "$corp" "$res"
  done
  rm -f "$out/failed"
  if [ $failed -ne 0 ]; then
    for t in "${targets[@]}"; do
      for f in build-fuzz/findings/"$t"/*; do
        [ -f "$f" ] || continue
        echo "== $t: $f"
        grep -A30 -E '==tavrel-fuzz==|ERROR: (AddressSanitizer|libFuzzer)|runtime error' "$out/$t.log" | head -40 || true
        ./build/fuzz/tavrel-fuzz-script "$t" "$f" 2>&1 || true
        echo "   keep it: cp $f fuzz/regressions/$t/ (fuzz_replay_test runs it with the normal build)"
      done
    done
    exit 1
  fi
  ;;
cov)
  targets=("$@"); [ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
  prof=build-fuzz-cov/profiles; rm -rf "$prof"; mkdir -p "$prof"
  bins=()
  for t in "${targets[@]}"; do
    dirs=("fuzz/corpus/$t")
    [ -d "build-fuzz/corpus/$t" ] && dirs+=("build-fuzz/corpus/$t")
    [ -d "fuzz/regressions/$t" ] && dirs+=("fuzz/regressions/$t")
    LLVM_PROFILE_FILE="$prof/$t-%p.profraw" ./build-fuzz-cov/fuzz/fuzz_"$t" -runs=0 "${dirs[@]}" >/dev/null 2>&1 || true
    bins+=(-object "build-fuzz-cov/fuzz/fuzz_$t")
  done
  "$(llvm_tool llvm-profdata)" merge -sparse "$prof"/*.profraw -o "$prof/all.profdata"
  "$(llvm_tool llvm-cov)" report "${bins[@]:1}" -instr-profile="$prof/all.profdata" \
    $(git ls-files 'drivers/*.cpp' | grep -v _test.cpp) | sed 's#^/.*/drivers/#drivers/#'
  ;;
*)
  echo "usage: scripts/fuzz.sh run SECONDS [TARGET...] | cov [TARGET...]" >&2; exit 2 ;;
esac
