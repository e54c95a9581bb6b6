# bash completion for sweep: its options, and the files and directories of
# the path argument. Installed as share/bash-completion/completions/sweep.

_sweep_paths()
{
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$1"))
}

_sweep()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local i
    # After "--" every word is the path argument.
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            _sweep_paths "$cur"
            return
        fi
    done
    case $prev in
    --jobs | -j | -[rqnxhV]*j)
        COMPREPLY=($(compgen -W '1 2 4 8 16' -- "$cur"))
        return
        ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-r -q -n -x -j -h -V -- --dry-run --one-file-system --jobs --help
            --version' -- "$cur"))
        return
    fi
    _sweep_paths "$cur"
}

complete -F _sweep sweep
