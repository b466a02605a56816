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
