# fish completion for sweep: its options with what each does, and the files
# and directories of the path argument (fish offers them by itself).
# Installed as share/fish/vendor_completions.d/sweep.fish.

complete -c sweep -s r -d 'Also remove every directory left empty, the starting one too'
complete -c sweep -s q -d 'Quiet: no confirmation, no progress lines, no totals'
complete -c sweep -s n -l dry-run -d 'Delete nothing, list what would go'
complete -c sweep -s 0 -l null -d 'With -n: list only the paths, each ended by NUL'
complete -c sweep -s v -l verbose -d 'A line for each file deleted and each directory removed'
complete -c sweep -s x -l one-file-system -d 'Do not enter directories on other file systems'
complete -c sweep -s j -l jobs -x -a '1 2 4 8 16' -d 'Threads to work with, 1 to 256'
complete -c sweep -s h -l help -d 'Show the help'
complete -c sweep -s V -l version -d 'Show the version'
