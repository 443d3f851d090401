#!/usr/bin/env bash
# Runs every fuzz target in BUILD_DIR for SECONDS each, all at once, each from its seed corpus in
# tests/fixtures/fuzz/<name>/ plus what earlier runs found (kept in BUILD_DIR/corpus/<name>/).
# Fails when any target finds a crash, a leak, undefined behaviour, a time-out or a failed round
# trip; the input that did it is left in BUILD_DIR/findings/<name>/.
set -uo pipefail
build=${1:?usage: run.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$build" || exit 2
build=$(pwd) # the targets change their current directory, so every path they get is absolute

targets=(fuzz_*)
[ -x "${targets[0]}" ] || { echo "run.sh: no fuzz targets in $build" >&2; exit 2; }
pids=()
for target in "${targets[@]}"; do
    [ -x "$target" ] || continue
    name=${target#fuzz_}
    mkdir -p "corpus/$name" "findings/$name"
    ./"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/findings/$name/" "$build/corpus/$name" "$top/tests/fixtures/fuzz/$name" \
        >"findings/$name.log" 2>&1 &
    pids+=("$!:$name")
done

failed=0
for entry in "${pids[@]}"; do
    pid=${entry%%:*} name=${entry#*:}
    if wait "$pid"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "findings/$name.log")
        printf '%-12s ok, %s executions in %s s\n' "$name" "${runs:-?}" "$seconds"
    else
        failed=1
        printf '%-12s FAILED; see %s/findings/%s.log and the input in findings/%s/\n' \
            "$name" "$build" "$name" "$name"
        grep -m 3 -E 'ERROR|SUMMARY|runtime error' "findings/$name.log" | sed 's/^/    /'
    fi
done
exit $failed
