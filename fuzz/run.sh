#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs them: fuzz/run.sh [target|all] [seconds]
#
# Each target runs for the given time (default 60 s) at the lowest CPU priority, starting from
# the seeds that fuzz/make_seeds.py writes and the corpus kept from earlier runs. Findings go to
# <build>/findings/, logs to <build>/logs/ (one per target and run); a summary line per target
# gives the executions and their rate. Exits non-zero when a target reports a finding.
#
# WEX_FUZZ_RUNS=N ends each target after N executions instead (the time then only bounds it).
# WEX_FUZZ_TIMEOUT=S reports an input that takes more than S seconds (default 30): the clock is
# the wall clock, so on a machine busy with other work a longer time avoids false reports.
#
# A target stops at its first finding. With WEX_FUZZ_KEEP_GOING=1 it runs in libFuzzer's fork
# mode instead and goes on after findings, collecting each of them in <build>/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

TARGETS=(unzip untar descriptor text_rewrite icon flags json_request appstore_meta http_range http_multipart http_request)
BUILD_DIR=${WEX_FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${WEX_JOBS:-$(nproc)}
target=${1:-all}
seconds=${2:-60}

if [[ "$target" != all && ! " ${TARGETS[*]} " =~ " $target " ]]; then
  echo "usage: ./dev fuzz [all|${TARGETS[*]// /|}] [seconds]" >&2
  exit 2
fi
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "fuzz: seconds must be a whole number" >&2; exit 2; }
for setting in WEX_FUZZ_RUNS WEX_FUZZ_TIMEOUT; do
  [[ -z "${!setting:-}" || "${!setting}" =~ ^[0-9]+$ ]] || {
    echo "fuzz: $setting must be a whole number" >&2
    exit 2
  }
done

# clang and libFuzzer are needed only here, not by the normal build and tests.
missing=()
for p in clang-14 libclang-rt-14-dev; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  echo "fuzz: installing ${missing[*]}" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DWEX_FUZZ=ON -DBUILD_TESTING=OFF \
  >/dev/null
if [[ "$target" == all ]]; then selected=("${TARGETS[@]}"); else selected=("$target"); fi
nice -n 19 cmake --build "$BUILD_DIR" -j "$JOBS" --target "${selected[@]/%/_fuzzer}"

rm -rf "$BUILD_DIR/seeds"
python3 fuzz/make_seeds.py "$BUILD_DIR/seeds"
mkdir -p "$BUILD_DIR/findings" "$BUILD_DIR/logs"

# Inputs stay small: a package of a few KiB already reaches every code path of the readers, and
# a small input cannot unpack to much (each file the targets write is capped at 4 MiB as well).
max_len() {
  case "$1" in
    unzip | untar) echo 8192 ;;
    icon) echo 16384 ;;
    # Request bodies: a few fields or a small document; the JSON target builds its deep nesting
    # itself from two bytes of the input.
    json_request | appstore_meta) echo 2048 ;;
    # A Range header of a few hundred ranges, enough to pass kMaxRanges.
    http_range) echo 2048 ;;
    # A few requests on one connection, and headers past the smaller bounds the input picks.
    http_request) echo 4096 ;;
    *) echo 4096 ;;
  esac
}

# The package readers write and remove a small tree per input: in memory that is ten times
# faster than on disk.
if [[ -z "${WEX_FUZZ_TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then WEX_FUZZ_TMPDIR=/dev/shm; fi
export TMPDIR=${WEX_FUZZ_TMPDIR:-${TMPDIR:-/tmp}}

failed=0
for t in "${selected[@]}"; do
  corpus="$BUILD_DIR/corpus/$t"
  mkdir -p "$corpus"
  # Findings written after this moment belong to this run (the corpus folder's own time moves
  # with every input the run adds, so it cannot tell).
  started=$(date '+%Y-%m-%d %H:%M:%S.%N')
  # The ZIP reader logs every entry; the log goes nowhere while fuzzing (run a finding directly
  # to see it).
  quiet=()
  [[ "$t" == unzip ]] && quiet=(-close_fd_mask=2)
  mode=()
  [[ "${WEX_FUZZ_KEEP_GOING:-}" == 1 ]] && mode=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  dict=()
  [[ -f "fuzz/$t.dict" ]] && dict=(-dict="fuzz/$t.dict")
  runs_limit=()
  [[ -n "${WEX_FUZZ_RUNS:-}" ]] && runs_limit=(-runs="$WEX_FUZZ_RUNS")
  log="$BUILD_DIR/logs/$t-$(date -u +%Y%m%dT%H%M%S).log"
  echo "fuzz: $t for ${seconds}s${WEX_FUZZ_RUNS:+ or $WEX_FUZZ_RUNS executions} (log $log)" >&2
  rc=0
  nice -n 19 "$BUILD_DIR/fuzz/${t}_fuzzer" "$corpus" "$BUILD_DIR/seeds/$t" "${dict[@]}" \
    -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout="${WEX_FUZZ_TIMEOUT:-30}" -rss_limit_mb=3072 \
    "${quiet[@]}" "${mode[@]}" "${runs_limit[@]}" -print_final_stats=1 \
    -artifact_prefix="$BUILD_DIR/findings/$t-" \
    >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [[ -z "$runs" ]]; then  # fork mode: the last progress line "#N: cov: ... exec/s R ..."
    runs=$(sed -n 's/^#\([0-9]*\): cov.*/\1/p' "$log" | tail -1)
    rate=$(sed -n 's/^#[0-9]*: cov.* exec\/s \([0-9]*\) .*/\1/p' "$log" | tail -1)
  fi
  found=$(find "$BUILD_DIR/findings" -name "$t-*" -newermt "$started" 2>/dev/null | wc -l)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  if ((found == 0)) && grep -q 'libFuzzer: run interrupted' "$log"; then
    # Stopped from outside (Ctrl-C, or a script that ends several runs together): not a finding.
    echo "$t: interrupted after ${runs:-?} executions, ${rate:-?} exec/s, ${cov:-cov: ?}, no finding"
  elif ((rc != 0 || found > 0)); then
    failed=1
    echo "$t: FINDINGS ($found) in ${runs:-?} executions; see $log and $BUILD_DIR/findings/"
  else
    echo "$t: ${runs:-?} executions, ${rate:-?} exec/s, ${cov:-cov: ?}, no finding"
  fi
done
exit $failed
