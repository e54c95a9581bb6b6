#!/bin/sh
# The shell completions, each loaded in its own shell, the user's start-up
# files left out: "--dr" completes to "--dry-run", and the start of a
# directory's name completes to that directory. bash and fish are asked
# directly; zsh's completion runs only in its line editor, so an interactive
# zsh on a pseudo-terminal (zsh's own zpty) is given the keys, and a key bound
# to a widget of the test's own writes down the line the completion left.
#
# usage: completion_test.sh bash|zsh|fish SOURCE_DIR
set -eu
shell=$1
src=$2

if ! command -v "$shell" >/dev/null 2>&1; then
    echo "SKIP: $shell is not installed (Debian package $shell)"
    exit 77
fi

work=$(mktemp -d -t sweep-completion-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL ($shell): $*" >&2
    exit 1
}

# The tree the path argument is completed in: one name starts with "subd".
tree="$work/tree"
mkdir -p "$tree/subdir_one" "$tree/other"
: >"$tree/file.txt"

case $shell in
bash)
    # What the completion function leaves in COMPREPLY for the words given,
    # the last being the one completed; one per line.
    complete_bash() {
        env -i PATH="$PATH" bash --norc --noprofile -c '
            . "$1" || exit 1
            cd "$2" || exit 1
            shift 2
            COMP_WORDS=("$@")
            COMP_CWORD=$(($# - 1))
            COMP_LINE="$*"
            COMP_POINT=${#COMP_LINE}
            function=$(complete -p sweep | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
            [ -n "$function" ] || exit 1
            "$function" sweep "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
            printf "%s\n" "${COMPREPLY[@]}"' \
            bash "$src/completions/sweep.bash" "$tree" "$@"
    }
    got=$(complete_bash sweep --dr) || fail "the completion does not load"
    [ "$got" = --dry-run ] || fail "--dr gives: $got"
    got=$(complete_bash sweep -q subd)
    [ "$got" = subdir_one ] || fail "subd gives: $got"
    got=$(complete_bash sweep -- --dr)
    [ -z "$got" ] || fail "after --, --dr gives: $got"
    got=$(complete_bash sweep --nu)
    [ "$got" = --null ] || fail "--nu gives: $got"
    # "--jobs=" as bash splits it at "=", before the value and in it, and
    # as one word where COMP_WORDBREAKS leaves "=" out.
    jobs=$(printf '%s\n' 1 2 4 8 16)
    got=$(complete_bash sweep --jobs =)
    [ "$got" = "$jobs" ] || fail "--jobs= gives: $got"
    got=$(complete_bash sweep --jobs = 4)
    [ "$got" = 4 ] || fail "--jobs=4 gives: $got"
    got=$(complete_bash sweep --jobs=)
    [ "$got" = "$(printf -- '--jobs=%s\n' 1 2 4 8 16)" ] || fail "--jobs= as one word gives: $got"
    got=$(complete_bash sweep -rj '')
    [ "$got" = "$jobs" ] || fail "-rj gives: $got"
    ;;
fish)
    # What fish offers for the command line, name and description.
    complete_fish() {
        env -i PATH="$PATH" HOME="$work" fish --no-config -c \
            'source $argv[1]; or exit 1; cd $argv[2]; or exit 1; complete -C $argv[3]' \
            "$src/completions/sweep.fish" "$tree" "$1"
    }
    got=$(complete_fish "sweep --dr") || fail "the completion does not load"
    [ "$got" = "$(printf '%s\t%s' --dry-run 'Delete nothing, list what would go')" ] ||
        fail "--dr gives: $got"
    got=$(complete_fish "sweep -q subd")
    [ "$got" = subdir_one/ ] || fail "subd gives: $got"
    got=$(complete_fish "sweep --verb")
    [ "$got" = "$(printf '%s\t%s' --verbose 'A line for each file deleted and each directory removed')" ] ||
        fail "--verb gives: $got"
    ;;
zsh)
    cat >"$work/drive.zsh" <<'DRIVE'
# usage: zsh -f drive.zsh FUNCTION_DIR TREE OUT LINE...
# Types each LINE, then Tab, then Ctrl-X, in an interactive zsh whose $fpath
# starts with FUNCTION_DIR; Ctrl-X appends the line as completed to OUT.
function_dir=$1 tree=$2 out=$3
shift 3
zmodload zsh/zpty || exit 3
zpty z env -i PATH=$PATH TERM=xterm HOME=$tree zsh -f -i || exit 3
zpty -w z "PS1='> '; fpath=(${(q)function_dir} \$fpath); autoload -Uz compinit; compinit -u -D; cd ${(q)tree}"
zpty -w z "dump() { print -r -- \"\$BUFFER\" >>${(q)out}; BUFFER=; }; zle -N dump; bindkey '^X' dump"
: >$out
n=0
for line in "$@"; do
    # One line at a time, each typed once the one before it is written down.
    zpty -w -n z "$line"$'\t\C-x'
    (( n++ ))
    for i in {1..600}; do
        (( $(wc -l <$out) >= n )) && break
        zpty -r -t z junk >/dev/null 2>&1
        sleep 0.05
    done
done
zpty -d z
DRIVE
    mkdir "$work/functions"
    cp "$src/completions/_sweep" "$work/functions/_sweep"
    timeout 120 zsh -f "$work/drive.zsh" "$work/functions" "$tree" "$work/out" \
        "sweep --dr" "sweep -q subd" "sweep -r --one" "sweep -n --nu" ||
        fail "zsh could not be driven on a pseudo-terminal (status $?)"
    expected=$(printf '%s\n' "sweep --dry-run " "sweep -q subdir_one/" "sweep -r --one-file-system " \
        "sweep -n --null ")
    [ "$(cat "$work/out")" = "$expected" ] || fail "the lines completed: $(cat "$work/out")"
    ;;
*)
    fail "no such shell to test"
    ;;
esac
echo "$shell completion: ok"
