#!/bin/sh
# Usage: include_graph.sh SRC
# Reads the #include "..." lines of every .h and .cpp below SRC (the folder
# the sources name their headers from, as "platform/os2.h") and fails,
# naming each, where an arrow points the wrong way or the arrows close a
# circle. The arrows point one way: the logic (front/, sweep/) over the
# platform (platform/), and the text code (text/) below both. So platform/
# includes nothing of front/ or sweep/, and text/ nothing of the other
# three. An include that names no file below SRC (a system header) is no
# arrow; one that names a file beside the includer ("reader.h") is.
src=${1:?usage: include_graph.sh SRC}
cd "$src" || exit 2
files=$(find . -type f \( -name '*.h' -o -name '*.cpp' \) | sed 's|^\./||' | sort)
[ -n "$files" ] || { echo "include_graph.sh: no sources below $src" >&2; exit 2; }
# One line per arrow: "FROM TO".
arrows=$(for f in $files; do
    dir=$(dirname "$f")
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f" | while read -r to; do
        if [ -f "$to" ]; then
            echo "$f $to"
        elif [ -f "$dir/$to" ]; then
            echo "$f $dir/$to"
        fi
    done
done)
echo "$arrows" | awk '
    NF == 2 {
        from = $1; to = $2
        part_from = from; sub(/\/.*/, "", part_from)
        part_to = to; sub(/\/.*/, "", part_to)
        if (part_from == "platform" && (part_to == "front" || part_to == "sweep")) {
            print "error: " from " includes " to ": the platform includes nothing of the logic"
            bad = 1
        }
        if (part_from == "text" && part_to != "text") {
            print "error: " from " includes " to ": the text code includes nothing above it"
            bad = 1
        }
        count[from]++
        edge[from, count[from]] = to
        node[from] = 1; node[to] = 1
    }
    # Depth first: a file met again while it is still on the path closes a
    # circle, which is said from that file round to it again.
    function visit(n,    i, m, j, ring) {
        state[n] = 1
        path[++depth] = n
        for (i = 1; i <= count[n]; i++) {
            m = edge[n, i]
            if (state[m] == 1) {
                ring = m
                for (j = depth; j >= 1 && path[j] != m; j--)
                    ;
                for (j++; j <= depth; j++)
                    ring = ring " -> " path[j]
                print "error: an include circle: " ring " -> " m
                bad = 1
            } else if (state[m] == 0) {
                visit(m)
            }
        }
        depth--
        state[n] = 2
    }
    END {
        for (n in node)
            if (state[n] == 0)
                visit(n)
        exit bad
    }' >&2
