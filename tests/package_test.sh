#!/bin/sh
# The Debian package, built here from the finished build tree into a
# temporary folder: its control fields, its contents (the binary, the
# compressed manual page, the completions for bash, zsh and fish, the
# copyright file and the changelog, nothing else), a hardened binary,
# lintian's verdict where lintian is installed, and the binary extracted from
# it sweeping a small tree.
#
# usage: package_test.sh SOURCE_DIR CPACK CPACK_CONFIG CONFINED_RUN [hardened|unhardened]
# (unhardened, for the sanitizer and unoptimized builds: the hardening is not
# checked)
set -eu
src=$1
cpack=$2
config=$3
confine=$4
hardening=${5:-hardened}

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

. "$(dirname "$0")/confined.sh"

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
expected=$(printf '%s\n' "-rwxr-xr-x ./usr/bin/sweep" "-rw-r--r-- ./usr/share/man/man1/sweep.1.gz" \
    "-rw-r--r-- ./usr/share/doc/sweep/copyright" "-rw-r--r-- ./usr/share/doc/sweep/changelog.gz" \
    "-rw-r--r-- ./usr/share/bash-completion/completions/sweep" "-rw-r--r-- ./usr/share/zsh/vendor-completions/_sweep" \
    "-rw-r--r-- ./usr/share/fish/vendor_completions.d/sweep.fish" | sort)
[ "$listing" = "$expected" ] || fail "package holds: $(echo "$listing" | tr '\n' ' ')"

dpkg-deb -x "$deb" "$work/root"
gzip -dc "$work/root/usr/share/man/man1/sweep.1.gz" | cmp -s - "$src/man/sweep.1" ||
    fail "the packaged manual page is not man/sweep.1"
for pair in bash-completion/completions/sweep:sweep.bash zsh/vendor-completions/_sweep:_sweep \
    fish/vendor_completions.d/sweep.fish:sweep.fish; do
    cmp -s "$work/root/usr/share/${pair%%:*}" "$src/completions/${pair#*:}" ||
        fail "the packaged ${pair%%:*} is not completions/${pair#*:}"
done

# The copyright file is pkg/copyright, and the licence text in it is the one
# in LICENSE, from its permission notice on, in the file's form: each line
# indented by one space, an empty line written " .".
doc="$work/root/usr/share/doc/sweep"
cmp -s "$doc/copyright" "$src/pkg/copyright" || fail "the packaged copyright file is not pkg/copyright"
notice=$(sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE" | sed -e 's/^$/./' -e 's/^/ /')
[ -n "$notice" ] || fail "no permission notice in LICENSE"
awk 'p { print } $0 == "License: Expat" && last == "" { p = 1 } { last = $0 }' "$doc/copyright" >"$work/notice"
[ "$(cat "$work/notice")" = "$notice" ] || fail "the licence text in pkg/copyright is not the one in LICENSE"
holder=$(sed -n 's/^Copyright (c) //p' "$src/LICENSE")
grep -qx "Copyright: $holder" "$doc/copyright" || fail "pkg/copyright does not name '$holder' as LICENSE does"

# The changelog is pkg/changelog, and its latest entry is this version.
gzip -dc "$doc/changelog.gz" | cmp -s - "$src/pkg/changelog" || fail "the packaged changelog is not pkg/changelog"
top=$(gzip -dc "$doc/changelog.gz" | head -n 1)
case $top in
"sweep ($(field Version)) "*) ;;
*) fail "the changelog's latest entry is not version $(field Version): $top" ;;
esac

# A hardened binary: position-independent, relocations read-only and bound
# at start, stack protector and fortified calls in use.
bin="$work/root/usr/bin/sweep"
if [ "$hardening" = hardened ] && command -v readelf >/dev/null 2>&1; then
    elf=$(readelf -hlW -d --dyn-syms "$bin")
    for want in 'Type: *DYN ' 'GNU_RELRO ' '(FLAGS) .*BIND_NOW' ' UND __stack_chk_fail' ' UND __[a-z]*_chk@'; do
        echo "$elf" | grep -q -- "$want" || fail "the packaged binary is not hardened: no '$want' in readelf"
    done
fi

# lintian, where it is installed: no error, no warning, and in a hardened
# build no hardening tag at any level.
if command -v lintian >/dev/null 2>&1; then
    timeout 300 lintian -I "$deb" >"$work/lintian.log" 2>"$work/lintian.err" || {
        cat "$work/lintian.log" "$work/lintian.err" >&2
        fail "lintian could not check the package"
    }
    tags='^[EW]: '
    [ "$hardening" != hardened ] || tags="$tags| hardening-"
    if grep -Eq "$tags" "$work/lintian.log"; then
        cat "$work/lintian.log" >&2
        fail "lintian reports errors, warnings or hardening tags"
    fi
else
    echo "note: lintian is not installed, the package was not checked by it"
fi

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
