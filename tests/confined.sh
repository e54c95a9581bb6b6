# Sourced by the shell tests that start the built or installed binary: it
# needs $confine (the confined_run helper) and $work (the test's work folder).
#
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
