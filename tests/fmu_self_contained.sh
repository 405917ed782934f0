#!/usr/bin/env bash
# An exported FMU runs from a fresh folder with nothing of selftune around it: the FMU and a driver that
# links only our importer are copied into a temporary folder and run there with an empty environment
# (no LD_LIBRARY_PATH, no SELFTUNE_BLOCK_PATH), from another working folder. Every shared object the run
# loads must be the system's or come out of the unpacked FMU, and the FMU's binaries may need no library
# beyond the C and C++ runtimes and what they carry themselves.
# Usage: fmu_self_contained.sh SELFTUNE FMU_DRIVE
set -u
selftune=${1:?usage: fmu_self_contained.sh SELFTUNE FMU_DRIVE}
drive=${2:?usage: fmu_self_contained.sh SELFTUNE FMU_DRIVE}
command -v readelf >/dev/null || { echo "skipped: readelf is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
faults=0
fault() { echo "$1"; faults=$((faults + 1)); }

for version in 3 2; do
    for spec in "law_coef -p 0.5" "pole2_r -p 2" "ug2_back"; do
        read -r block params <<<"$spec"
        fmu="$work/export/$block-$version.fmu"
        mkdir -p "$work/export" "$work/run-$version-$block/tmp"
        # shellcheck disable=SC2086
        "$selftune" fmu export "$block" $params --fmi "$version" --out "$fmu" || { fault "$block: export failed"; continue; }
        run="$work/run-$version-$block"
        cp "$fmu" "$run/copy.fmu"
        cp "$drive" "$run/fmu_drive"
        out=$(cd / && env -i PATH=/usr/bin:/bin TMPDIR="$run/tmp" "$run/fmu_drive" "$run/copy.fmu" 3 2>&1)
        rc=$?
        [ "$rc" -eq 0 ] || { fault "$block (FMI $version): the run failed ($rc): $out"; continue; }
        unpacked=$(sed -n 's/^unpacked: //p' <<<"$out")
        [ -n "$unpacked" ] || { fault "$block: no unpacked folder reported"; continue; }
        while IFS= read -r lib; do
            case "$lib" in
                "$unpacked"/*) ;;
                /lib/* | /lib64/* | /usr/lib/* | /usr/lib64/* | linux-vdso*) ;;
                "$run/fmu_drive") ;;
                *) fault "$block (FMI $version): loaded $lib from outside the FMU" ;;
            esac
        done < <(sed -n 's/^loaded: //p' <<<"$out")
        grep -q "^loaded: $unpacked/.*/libselftune_host.so" <<<"$out" || fault "$block: the host library was not the FMU's"
        grep -q "^loaded: $unpacked/.*/blocks/$block.so" <<<"$out" || fault "$block: the plug-in was not the FMU's"

        # What the binaries need: the runtimes of the system and the host library beside them, found at $ORIGIN.
        mkdir -p "$run/x" && (cd "$run/x" && unzip -q "$run/copy.fmu")
        while IFS= read -r so; do
            while IFS= read -r needed; do
                case "$needed" in
                    libselftune_host.so.* | libstdc++.so.6 | libm.so.6 | libgcc_s.so.1 | libc.so.6) ;;
                    *) fault "${so#"$run/x/"} needs $needed" ;;
                esac
            done < <(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
            paths=$(readelf -d "$so" | sed -n 's/.*Library r\(un\)\{0,1\}path: \[\(.*\)\]$/\2/p')
            IFS=: read -r -a entries <<<"$paths"
            for e in "${entries[@]}"; do
                case "$e" in '$ORIGIN' | '$ORIGIN/'*) ;; *) fault "${so#"$run/x/"}: run path entry '$e' is not relative to the FMU's files" ;; esac
            done
        done < <(find "$run/x/binaries" -name '*.so*' -type f)
    done
done
if ((faults)); then
    echo "$faults fault(s)"
    exit 1
fi
echo "every FMU ran from a fresh folder with only system libraries and its own"
