# Shared by the install checks. A check whose tools are missing is skipped (status 77),
# unless PARVOLEN_REQUIRE_PEERS=1 asks for every check to run, as scripts/test does.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Skips (or fails) the check unless every named program is on PATH.
need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 && continue
        if [ "${PARVOLEN_REQUIRE_PEERS:-0}" = 1 ]; then
            fail "$tool is missing (scripts/install-deps installs it)"
        fi
        echo "skipped: $tool is missing"
        exit 77
    done
}

# A scratch directory removed when the check ends.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/parvolen-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
