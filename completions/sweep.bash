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
    local jobs='1 2 4 8 16'
    local i
    # After "--" every word is the path argument.
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            _sweep_paths "$cur"
            return
        fi
    done
    # "--jobs=N": bash splits it at "=" (the "=" a word of its own, before
    # or as the word completed), unless COMP_WORDBREAKS leaves "=" out.
    if [[ $cur == = && $prev == --jobs ]]; then
        COMPREPLY=($(compgen -W "$jobs"))
        return
    fi
    if [[ $prev == = && $COMP_CWORD -ge 2 && ${COMP_WORDS[COMP_CWORD - 2]} == --jobs ]]; then
        COMPREPLY=($(compgen -W "$jobs" -- "$cur"))
        return
    fi
    if [[ $cur == --jobs=* ]]; then
        COMPREPLY=($(compgen -P --jobs= -W "$jobs" -- "${cur#--jobs=}"))
        return
    fi
    case $prev in
    --jobs | -j | -[rqnvx0hV]*j)
        COMPREPLY=($(compgen -W "$jobs" -- "$cur"))
        return
        ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-r -q -n -0 -v -x -j -h -V -- --dry-run --null --verbose
            --one-file-system --jobs --jobs= --help --version' -- "$cur"))
        [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    _sweep_paths "$cur"
}

complete -F _sweep sweep
