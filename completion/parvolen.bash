# bash completion for parvolen: options, modes, and the names of the sites defined in the
# run-control file (the one given with -r or --rcfile, else ~/.parvolenrc).

# Prints the site names of run-control file $1, one a line, read the way parvolen reads
# them: the value after a "site" keyword, in double quotes (a backslash taking the next
# character) or up to a blank or "#".
_parvolen_site_names()
{
    local line name quoted i c
    [[ -r $1 && ! -d $1 ]] || return 0
    while IFS= read -r line || [[ -n $line ]]; do
        line=${line#"${line%%[![:space:]]*}"}
        [[ $line == site[[:space:]]* ]] || continue
        line=${line#site}
        line=${line#"${line%%[![:space:]]*}"}
        if [[ $line == \"* ]]; then
            quoted=${line:1}
            name=
            for ((i = 0; i < ${#quoted}; i++)); do
                c=${quoted:i:1}
                if [[ $c == '\' ]]; then
                    ((i++))
                    name+=${quoted:i:1}
                elif [[ $c == '"' ]]; then
                    break
                else
                    name+=$c
                fi
            done
        else
            name=${line%%[[:space:]#]*}
        fi
        [[ -n $name ]] && printf '%s\n' "$name"
    done <"$1"
}

# Prints the run-control file the command line being completed names, else the default.
# Only the word under the cursor is left out: it may be a file name still being typed.
_parvolen_rcfile()
{
    local file=~/.parvolenrc i word
    for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
        ((i == COMP_CWORD)) && continue
        word=${COMP_WORDS[i]}
        case $word in
            -r | --rcfile)
                # bash splits "--rcfile=FILE" into three words at the "=".
                if [[ ${COMP_WORDS[i + 1]-} == = ]]; then
                    ((i + 2 != COMP_CWORD)) && file=${COMP_WORDS[i + 2]-}
                    ((i += 2))
                elif ((i + 1 != COMP_CWORD)); then
                    file=${COMP_WORDS[i + 1]-}
                    ((i++))
                fi
                ;;
            -[!-]*r)
                # A cluster of flags ending in -r: the next word is the file.
                [[ $word == -*[djp]*r ]] && continue
                ((i + 1 != COMP_CWORD)) && file=${COMP_WORDS[i + 1]-}
                ((i++))
                ;;
            -[!-]*)
                # A cluster whose -r carries the file name ("-rFILE", "-arFILE"); a -d, -j
                # or -p before it takes the rest of the word as its own value.
                word=${word#-}
                word=${word%%[djp]*}
                [[ $word == *r?* ]] && file=${COMP_WORDS[i]#-*r}
                ;;
        esac
    done
    [[ $file == "~/"* ]] && file=$HOME/${file#"~/"}
    printf '%s\n' "$file"
}

_parvolen()
{
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        -r | --rcfile)
            _filedir
            return
            ;;
        -p | --storepath)
            _filedir -d
            return
            ;;
        -j | --connections)
            COMPREPLY=($(compgen -W '{1..16}' -- "$cur"))
            return
            ;;
        -d | --debug)
            # Trace levels add up: 1 socket, 2 files, 4 run-control file, 8 HTTP,
            # 16 FTP, 32 WebDAV PROPFIND answers, 64 SSH and SFTP, 128 authentication, 512 update.
            COMPREPLY=($(compgen -W '1 2 4 8 16 32 64 128 512' -- "$cur"))
            return
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-a --allsites -d --debug= -h --help -j --connections= -k --keep-going
            -p --storepath= --checksum --remote --lock-wait= --json -q --quiet -qq --silent -r --rcfile= -y --prompting
            -V --version -l --list -ll --flatlist -u --update -s --synchronize
            -f --fetch -c --catchup -i --initialize -v --view --verify' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi

    local name rcfile
    rcfile=$(_parvolen_rcfile)
    COMPREPLY=()
    while IFS= read -r name; do
        [[ $name == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$name")")
    done < <(_parvolen_site_names "$rcfile")
} &&
    complete -F _parvolen parvolen
