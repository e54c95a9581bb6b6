#!/bin/sh
# make install and make uninstall into a temporary DESTDIR, with the default
# PREFIX and with another one: exactly the binary, the compressed manual page
# and the completions for bash, zsh and fish land under DESTDIR/PREFIX, the
# installed binary sweeps a small tree, and uninstall takes every one of
# these files away again. Nothing is written outside the temporary folder.
#
# usage: install_test.sh SOURCE_DIR BUILD_DIR CONFINED_RUN
set -eu
src=$1
build=$2
confine=$3

work=$(mktemp -d -t sweep-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

. "$(dirname "$0")/confined.sh"

# The build is already done: -o build keeps make from configuring and
# building again in the tree the tests run from. The variables of an outer
# make (make test) stay out of this one.
run_make() {
    env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u DESTDIR -u PREFIX \
        timeout 120 make -s -C "$src" -o build BUILD_DIR="$build" "$@" >"$work/make.log" 2>&1 ||
        {
            cat "$work/make.log" >&2
            fail "make $*"
        }
}

# Every file (not directory) under a folder, relative, sorted.
files_under() {
    (cd "$1" && find . ! -type d | sort)
}

check_prefix() {
    prefix=$1 # empty: the Makefile's default
    n=$2      # tells this run's folders apart
    dest="$work/dest$n"
    mkdir -p "$dest"
    if [ -n "$prefix" ]; then
        set -- PREFIX="$prefix"
        shown=$prefix
    else
        set --
        shown=/usr/local
    fi

    run_make install DESTDIR="$dest" "$@"
    share=".$shown/share"
    expected=$(printf '%s\n' ".$shown/bin/sweep" "$share/man/man1/sweep.1.gz" \
        "$share/bash-completion/completions/sweep" "$share/zsh/site-functions/_sweep" \
        "$share/fish/vendor_completions.d/sweep.fish" | sort)
    [ "$(files_under "$dest")" = "$expected" ] ||
        fail "installed with PREFIX '$shown': $(files_under "$dest" | tr '\n' ' ')"
    bin="$dest$shown/bin/sweep"
    [ -x "$bin" ] || fail "$bin is not executable"
    gzip -dc "$dest$shown/share/man/man1/sweep.1.gz" | cmp -s - "$src/man/sweep.1" ||
        fail "the installed manual page is not man/sweep.1"
    for pair in bash-completion/completions/sweep:sweep.bash zsh/site-functions/_sweep:_sweep \
        fish/vendor_completions.d/sweep.fish:sweep.fish; do
        cmp -s "$dest$shown/share/${pair%%:*}" "$src/completions/${pair#*:}" ||
            fail "the installed ${pair%%:*} is not completions/${pair#*:}"
    done

    # The installed binary at work: a quiet run prints the banner alone and
    # deletes the matching files at every depth, in any letter case.
    tree="$work/tree$n"
    mkdir -p "$tree/sub/deep"
    for f in a.bak keep.txt sub/B.BAK sub/deep/c.bak sub/deep/c.bak.keep; do
        echo x >"$tree/$f"
    done
    out=$(confined_in "$tree" "$bin" '*.bak' /q) || fail "installed sweep /q: status $?"
    [ "$out" = "sweep 1.0 - delete matching files throughout a directory tree" ] ||
        fail "installed sweep /q printed: $out"
    left=$(files_under "$tree" | tr '\n' ' ')
    [ "$left" = "./keep.txt ./sub/deep/c.bak.keep " ] || fail "after the sweep: $left"

    run_make uninstall DESTDIR="$dest" "$@"
    [ -z "$(files_under "$dest")" ] || fail "left after uninstall: $(files_under "$dest")"
    # A second uninstall finds nothing to do and is no failure.
    run_make uninstall DESTDIR="$dest" "$@"
}

check_prefix "" 1
check_prefix /opt/sweep-test 2
echo "install and uninstall: ok"
