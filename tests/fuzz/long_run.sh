#!/usr/bin/env bash
# Longer local runs of the fuzz targets, one after the other at low priority:
#   tests/fuzz/long_run.sh [-r RUNS] [-t SECONDS] [-m MAX_LEN] [NAME...]
# Each target runs until RUNS executions (10 million by default) or SECONDS
# (no limit by default), inputs up to MAX_LEN bytes (libFuzzer's own choice by
# default), over its work folder and its checked-in corpus, and
# one summary line per target goes to build/fuzz/long-run.txt: executions,
# seconds, result (clean, or the finding's file).
set -uo pipefail
cd "$(dirname "$0")/../.."
runs=10000000
secs=0
maxlen=()
while getopts "r:t:m:" o; do
  case $o in
    r) runs=$OPTARG ;;
    t) secs=$OPTARG ;;
    m) maxlen=(-max_len="$OPTARG") ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
bin=build/fuzz/tests/fuzz
names=("$@")
[ ${#names[@]} -gt 0 ] || names=($(ls $bin | sed -n 's/^fuzz_//p' | grep -v '\.'))
summary=build/fuzz/long-run.txt
for n in "${names[@]}"; do
  work=$bin/work/$n
  mkdir -p "$work"
  log=build/fuzz/long-run-$n.log
  dict=(); [ -f tests/fuzz/dict/$n.dict ] && dict=(-dict=tests/fuzz/dict/$n.dict)
  start=$(date +%s)
  nice -n 19 $bin/fuzz_$n -runs="$runs" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/" "${maxlen[@]}" "${dict[@]}" "$work" tests/fuzz/corpus/$n >"$log" 2>&1
  rc=$?
  took=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  finding=$(grep -o "Test unit written to [^ ]*" "$log" | tail -1)
  result=clean; [ $rc -ne 0 ] && result="exit $rc ${finding:-see $log}"
  echo "$(date -u +%FT%TZ) $n executions=${execs:-?} seconds=$took result=$result" | tee -a "$summary"
done
