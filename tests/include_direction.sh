#!/usr/bin/env bash
# The simulator's wings include one way only: scenario -> loop -> results -> output -> studies -> api. A
# header of a later wing included from an earlier one, or a path that climbs out of its folder, fails.
# The command line (app/) includes only the public headers (selftune/...) and its own: any other quoted
# include there fails.
# Usage: include_direction.sh SOURCE_DIR
set -u
root=${1:?usage: include_direction.sh SOURCE_DIR}
wings=(scenario loop results output studies api)
rank() { local i; for i in "${!wings[@]}"; do [ "${wings[$i]}" = "$1" ] && { echo "$i"; return; }; done; echo -1; }

faults=0
for wing in "${wings[@]}"; do
    [ -d "$root/sim/$wing" ] || { echo "missing wing sim/$wing"; faults=$((faults + 1)); continue; }
    own=$(rank "$wing")
    while IFS= read -r hit; do
        file=${hit%%:*}
        rest=${hit#*:}; line=${rest%%:*}; text=${rest#*:}
        target=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"$text")
        [ -n "$target" ] || continue
        where=${file#"$root"/}
        if [[ $target == *..* ]]; then
            echo "$where:$line: includes \"$target\": name a wing's header from sim/, not by climbing out"
            faults=$((faults + 1))
            continue
        fi
        first=${target%%/*}
        [ "$first" != "$target" ] || continue
        theirs=$(rank "$first")
        if ((theirs > own)); then
            echo "$where:$line: sim/$wing includes \"$target\" of sim/$first, which comes after it"
            faults=$((faults + 1))
        fi
    done < <(grep -rnH '#[[:space:]]*include' "$root/sim/$wing" --include='*.hpp' --include='*.cpp' --include='*.h')
done
while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}; line=${rest%%:*}; text=${rest#*:}
    target=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"$text")
    [ -n "$target" ] || continue
    [[ $target == selftune/* ]] && continue
    [[ $target != */* && -f "$root/app/$target" ]] && continue
    echo "${file#"$root"/}:$line: includes \"$target\": the command line uses the public API (selftune/...) only"
    faults=$((faults + 1))
done < <(grep -rnH '#[[:space:]]*include' "$root/app" --include='*.hpp' --include='*.cpp' --include='*.h')
if ((faults)); then
    echo "$faults include(s) against the order ${wings[*]} or past the public API"
    exit 1
fi
echo "every include of sim/ follows the order ${wings[*]}; app/ includes the public API only"
