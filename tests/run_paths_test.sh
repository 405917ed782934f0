#!/usr/bin/env bash
# Every ELF file under the folders given: each entry of its run path (RPATH or RUNPATH) is an absolute
# folder or starts with $ORIGIN. An empty entry means the current folder to the loader, and a relative one
# a folder below it: a library planted there would run its code in ours.
# Arguments: FOLDER...
set -euo pipefail
checked=0 bad=0
while IFS= read -r -d '' f; do
    head -c 4 "$f" 2>/dev/null | grep -q $'^\x7fELF' || continue
    checked=$((checked + 1))
    # "Library runpath: [a:b:]" or "Library rpath: [...]"
    while IFS= read -r paths; do
        IFS=: read -r -a entries <<<"$paths"
        # A trailing ':' leaves no element in the array; count it apart.
        [[ "$paths" == *: || "$paths" == :* || "$paths" == *::* || -z "$paths" ]] && {
            echo "$f: an empty entry in the run path [$paths]"; bad=$((bad + 1)); continue; }
        for e in "${entries[@]}"; do
            case "$e" in
                /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
                *) echo "$f: the relative entry '$e' in the run path [$paths]"; bad=$((bad + 1)) ;;
            esac
        done
    done < <(readelf -d "$f" 2>/dev/null | sed -n 's/.*Library r\(un\)\{0,1\}path: \[\(.*\)\]$/\2/p')
done < <(find "$@" -type f \( -name '*.so' -o -name '*.so.*' -o -perm -u+x \) -not -path '*/CMakeFiles/*' -print0)
echo "$checked ELF files checked, $bad bad run path entries"
[ "$checked" -gt 0 ] || { echo "no ELF file found under $*"; exit 1; }
[ "$bad" -eq 0 ]
