# bash completion for kova: its options, then the string directory and the listfile.
_kova() {
    local current=${COMP_WORDS[COMP_CWORD]}
    if [[ $current == -* ]]; then
        COMPREPLY=($(compgen -W "-B -C -Q -F --check --strict --utf8 --plain --report --report=json
                                 --dump --lsp --help --version" -- "$current"))
        return
    fi
    COMPREPLY=($(compgen -f -- "$current"))
}
complete -o filenames -F _kova kova
