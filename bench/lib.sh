# shellcheck shell=bash
# Shared by the transfer benchmarks: timing one tool's run, checking the server's tree and
# printing the ratios. The caller defines run_tool TOOL SET and sets $work (the local sets).

declare -A times

now() { date +%s.%N; }

# measure_into LABEL TOOL SET REMOTE_DIR: runs one tool on the local set, records its time under
# LABEL and says whether the server's copy (REMOTE_DIR) now equals the local set.
measure_into() {
    local label=$1 tool=$2 set=$3 remote=$4
    local start end
    start=$(now)
    if ! run_tool "$tool" "$set"; then
        echo "  $tool: FAILED"
        if [ "$tool" = parvolen ]; then tail -5 "$work/parvolen.out"; fi
    fi
    end=$(now)
    times[$label.$tool]=$(awk "BEGIN { print $end - $start }")
    if diff -r -q "$work/$set" "$remote" >/dev/null 2>&1; then
        printf '  %-9s %8.2f s  tree equal\n' "$tool" "${times[$label.$tool]}"
    else
        printf '  %-9s %8.2f s  TREE DIFFERS\n' "$tool" "${times[$label.$tool]}"
    fi
}

# ratios LABEL TOOL...: each tool's time divided by parvolen's (above 1: parvolen is faster).
ratios() {
    local label=$1
    shift
    local base=${times[$label.parvolen]}
    for tool in "$@"; do
        [ -n "${times[$label.$tool]:-}" ] || continue
        printf '  %s/parvolen = %.2f\n' "$tool" "$(awk "BEGIN { print ${times[$label.$tool]} / $base }")"
    done
}

# small_workloads TOOL...: workloads (1) to (3) on the 2,000-file set in $work/small, which
# must hold bench/workload.py's "small" tree: first upload, no change, then 1% changes.
small_workloads() {
    echo "(1) first upload: 2,000 files of 1-16 KiB in 100 directories"
    for tool in "$@"; do measure first "$tool" small; done
    echo "(2) no changes"
    for tool in "$@"; do measure same "$tool" small; done

    python3 bench/workload.py delta "$work/small"
    echo "(3) 1% changed, added, deleted and moved"
    for tool in "$@"; do measure delta "$tool" small; done
}
