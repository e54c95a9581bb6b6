#!/bin/sh
# The Debian package, built here from the finished build tree into a
# temporary folder: its control fields, its contents (the binary and the
# compressed manual page, nothing else), and the binary extracted from it
# sweeping a small tree.
#
# usage: package_test.sh SOURCE_DIR CPACK CPACK_CONFIG CONFINED_RUN
set -eu
src=$1
cpack=$2
config=$3
confine=$4

if ! command -v dpkg-deb >/dev/null 2>&1; then
    echo "SKIP: dpkg-deb is not installed"
    exit 77
fi

work=$(mktemp -d -t sweep-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs a command in DIR with every mount read-only but the work folder that
# holds DIR; a run that cannot be confined is not made, and the test is
# skipped.
confined_in() {
    dir=$1
    shift
    rc=0
    (cd "$dir" && timeout 60 "$confine" "$work" -- "$@" </dev/null) || rc=$?
    if [ "$rc" -eq 77 ]; then
        echo "SKIP: the binary cannot be confined to its test tree here" >&2
        exit 77
    fi
    return "$rc"
}

timeout 300 "$cpack" -G DEB --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    fail "cpack"
}
set -- "$work"/out/sweep_1.0_*.deb
{ [ $# -eq 1 ] && [ -f "$1" ]; } || fail "no single sweep_1.0_*.deb: $*"
deb=$1

field() {
    dpkg-deb -f "$deb" "$1"
}
[ "$(field Package)" = sweep ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.0 ] || fail "Version: $(field Version)"
[ "$(field Maintainer)" = "sweep developers <sweep@developers.invalid>" ] || fail "Maintainer: $(field Maintainer)"
[ "$(field Description | head -n 1)" = "delete matching files throughout a directory tree" ] ||
    fail "Description summary: $(field Description | head -n 1)"
[ "$(field Description | wc -l)" -gt 1 ] || fail "no long description"

# The files of the package, with their modes.
listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort)
expected=$(printf '%s\n' "-rwxr-xr-x ./usr/bin/sweep" "-rw-r--r-- ./usr/share/man/man1/sweep.1.gz" | sort)
[ "$listing" = "$expected" ] || fail "package holds: $(echo "$listing" | tr '\n' ' ')"

dpkg-deb -x "$deb" "$work/root"
gzip -dc "$work/root/usr/share/man/man1/sweep.1.gz" | cmp -s - "$src/man/sweep.1" ||
    fail "the packaged manual page is not man/sweep.1"

bin="$work/root/usr/bin/sweep"
tree="$work/tree"
mkdir -p "$tree/old/older"
[ "$(confined_in "$tree" "$bin" --version)" = "sweep 1.0" ] || fail "packaged sweep --version"
for f in notes.txt x.tmp old/y.TMP old/older/z.tmp; do
    echo x >"$tree/$f"
done
out=$(confined_in "$tree" "$bin" '*.tmp' /q /r) || fail "packaged sweep /q /r: status $?"
[ "$out" = "sweep 1.0 - delete matching files throughout a directory tree" ] ||
    fail "packaged sweep /q /r printed: $out"
left=$(cd "$tree" && find . | sort | tr '\n' ' ')
[ "$left" = ". ./notes.txt " ] || fail "after the sweep: $left"
echo "package: ok"
