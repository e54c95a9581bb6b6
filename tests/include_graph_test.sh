#!/bin/sh
# Usage: include_graph_test.sh SRC
# The include graph of the sources below SRC, checked by include_graph.sh;
# first the check itself, on small trees that break each rule once and on
# one that keeps them all.
here=$(dirname "$0")
check="$here/include_graph.sh"
src=${1:?usage: include_graph_test.sh SRC}
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failed=0

# tree NAME FILE=INCLUDE... makes $work/NAME with each FILE including each
# INCLUDE given for it ("-" for none).
tree() {
    root="$work/$1"
    shift
    for pair in "$@"; do
        file=${pair%%=*}
        to=${pair#*=}
        mkdir -p "$root/$(dirname "$file")"
        touch "$root/$file"
        [ "$to" = - ] || echo "#include \"$to\"" >>"$root/$file"
    done
}

# expect NAME STATUS TEXT: the check of tree NAME ends with STATUS and, where
# TEXT is not empty, says it.
expect() {
    said=$(sh "$check" "$work/$1" 2>&1)
    status=$?
    if [ "$status" -ne "$2" ]; then
        echo "FAIL: $1: status $status, not $2: $said"
        failed=1
    elif [ -n "$3" ] && ! printf '%s\n' "$said" | grep -qF -- "$3"; then
        echo "FAIL: $1: does not say \"$3\": $said"
        failed=1
    fi
}

tree sound front/run.cpp=platform/os2.h front/run.cpp=text/quote.h front/run.cpp=front.h front/front.h=- \
    platform/os2.h=- platform/files.cpp=platform/os2.h platform/files.cpp=text/quote.h text/quote.h=- \
    text/quote.cpp=text/quote.h front/run.cpp=string
expect sound 0 ""

tree upward platform/files.cpp=front/front.h front/front.h=-
expect upward 1 "platform/files.cpp includes front/front.h"

tree into_sweep platform/files.cpp=sweep/sweep.h sweep/sweep.h=-
expect into_sweep 1 "platform/files.cpp includes sweep/sweep.h"

tree text_up text/quote.cpp=platform/os2.h platform/os2.h=-
expect text_up 1 "text/quote.cpp includes platform/os2.h"

tree circle platform/a.h=platform/b.h platform/b.h=c.h platform/c.h=platform/a.h
expect circle 1 "an include circle"

tree itself front/a.h=front/a.h
expect itself 1 "an include circle: front/a.h -> front/a.h"

if [ "$failed" -ne 0 ]; then
    echo "the include check itself is wrong; the sources were not checked"
    exit 1
fi

sh "$check" "$src"
