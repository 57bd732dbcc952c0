# What the checks in .ci/ share; sourced by each, from the top of the tree.
# A check sets CHECK to its name first, for its messages.

fail() {
    echo "${CHECK:-check}: $*" >&2
    exit 1
}

step() {
    echo "-- $*"
}

# On CI (CI=true, as tests/harness.py reads it), what cannot be shown fails.
in_ci() {
    local ci=${CI:-}
    case "${ci,,}" in
    true | 1 | yes) return 0 ;;
    *) return 1 ;;
    esac
}

# The version of project(), as the configured build folder $1 holds it.
project_version() {
    local version
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt")
    [ -n "$version" ] || fail "no project version in $1/CMakeCache.txt"
    echo "$version"
}

# In the current folder: splits a random sample.bin of 3000001 bytes at
# 1000000 with the program run as "$@", which must end quietly with the four
# pieces sample.aa to sample.ad, the last of 1 byte.
split_sample() {
    head -c 3000001 /dev/urandom >sample.bin
    "$@" sample.bin 1000000 2>err || fail "carvex sample.bin 1000000 failed: $(cat err)"
    [ ! -s err ] || fail "a successful split wrote to standard error: $(cat err)"
    [ "$(echo sample.??)" = "sample.aa sample.ab sample.ac sample.ad" ] ||
        fail "unexpected pieces: $(echo sample.??)"
    [ "$(stat -c %s sample.ad)" -eq 1 ] || fail "the last piece is not 1 byte"
}
