#!/usr/bin/env bash
# Times `parvolen -l` on a tree of 100,000 files in 10,000 directories against find(1)
# walking the same tree with one stat per entry, first without a state file (every entry
# is new) and again after `parvolen -c` (every entry is matched against a 100,000-line
# state file). Prints wall-time ratios and parvolen's peak memory.
#
# Usage: bench/scan.sh [path/to/parvolen]     (default: build/parvolen)
# Needs hyperfine and GNU time (/usr/bin/time). Targets: within 1.2x find's wall time,
# under 100 MB peak resident memory.

set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
parvolen=$(realpath "${1:-$here/../build/parvolen}")
runs=${RUNS:-5}

for tool in hyperfine /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "scan.sh: $tool is needed" >&2; exit 2; }
done
[ -x "$parvolen" ] || { echo "scan.sh: no program at $parvolen" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/parvolen-scan.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
home=$work/home

echo "Generating 100,000 files in 10,000 directories under $work ..."
mkdir -p "$home/.parvolen"
chmod 700 "$home/.parvolen"
mkdir -p "$tree"/d{0..99}/s{0..99}
for d in {0..99}; do
    for s in {0..99}; do
        dir=$tree/d$d/s$s
        for f in {0..9}; do
            printf '%d %d %d\n' "$d" "$s" "$f" >"$dir/page$f.html"
        done
    done
done

cat >"$home/.parvolenrc" <<EOF
site bench
  server 127.0.0.1
  username bench
  password bench
  remote /bench/
  local $tree
EOF
chmod 600 "$home/.parvolenrc"

# The binary must really list the site: 1 means "needs updating".
status=0
HOME=$home "$parvolen" -l bench >/dev/null 2>&1 || status=$?
if [ "$status" -ne 1 ]; then
    echo "scan.sh: '$parvolen -l bench' ended with $status instead of 1 (site needs updating)" >&2
    exit 1
fi

# Median wall time in seconds of a shell command.
median() {
    local json=$work/hf.json
    hyperfine --ignore-failure --warmup 1 --runs "$runs" --export-json "$json" "$1" >/dev/null
    sed -n 's/.*"median": *\([0-9.eE+-]*\).*/\1/p' "$json" | head -n 1
}

# Peak resident memory in kB.
peak_kb() {
    /usr/bin/time -f '%M' -o "$work/time.out" env HOME="$home" "$@" >/dev/null 2>&1 || true
    tail -n 1 "$work/time.out"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

find_s=$(median "find '$tree' -printf '%s %T@\n' >/dev/null")
new_s=$(median "HOME='$home' '$parvolen' -l bench >/dev/null")
new_kb=$(peak_kb "$parvolen" -l bench)

HOME=$home "$parvolen" -c bench >/dev/null
lines=$(wc -l <"$home/.parvolen/bench")
matched_s=$(median "HOME='$home' '$parvolen' -l bench >/dev/null")
matched_kb=$(peak_kb "$parvolen" -l bench)

echo
printf '%-36s %8s s\n' "find -printf '%s %T@'" "$find_s"
printf '%-36s %8s s  %5sx find  peak %6s MB\n' "parvolen -l (no state file)" "$new_s" \
    "$(ratio "$new_s" "$find_s")" "$(mb "$new_kb")"
printf '%-36s %8s s  %5sx find  peak %6s MB\n' "parvolen -l ($lines-line state file)" \
    "$matched_s" "$(ratio "$matched_s" "$find_s")" "$(mb "$matched_kb")"
echo "targets: at most 1.20x find, under 100 MB"
