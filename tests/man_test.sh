#!/bin/sh
# The manual page formats without a single groff warning and has every
# section a reader looks for.
#
# usage: man_test.sh PAGE
set -eu
page=$1

if ! command -v groff >/dev/null 2>&1; then
    echo "SKIP: groff is not installed"
    exit 77
fi

warnings=$(timeout 60 groff -man -ww -z "$page" 2>&1) || {
    echo "FAIL: groff failed: $warnings" >&2
    exit 1
}
if [ -n "$warnings" ]; then
    echo "FAIL: groff warns:" >&2
    echo "$warnings" >&2
    exit 1
fi

for section in NAME SYNOPSIS DESCRIPTION OPTIONS PATTERNS PATHS "EXIT STATUS" EXAMPLES CAVEATS; do
    grep -qx "\.SH \"*$section\"*" "$page" || {
        echo "FAIL: no $section section" >&2
        exit 1
    }
done
echo "manual page: ok"
