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
command -v unzip >/dev/null || { echo "skipped: unzip is not installed (Debian package unzip)"; exit 77; }
if [ -n "${SELFTUNE_SANITIZED:-}" ]; then
    echo "skipped: built with -fsanitize=$SELFTUNE_SANITIZED, whose runtimes an FMU does not carry"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/builtin.toml" # the built-in scenario
faults=0
fault() { echo "$1"; faults=$((faults + 1)); }

# Each case: the FMI version, the name of the FMU's binary, what to export.
cases=("3 law_coef law_coef -p 0.5" "3 pole2_r pole2_r -p 2" "2 ug2_back ug2_back"
       "3 selftune_controller --controller $work/builtin.toml" "2 selftune_controller --controller $work/builtin.toml"
       "3 selftune_process --process $work/builtin.toml")
for one in "${cases[@]}"; do
    {
        read -r version block export_args <<<"$one"
        fmu="$work/export/$block-$version.fmu"
        mkdir -p "$work/export" "$work/run-$version-$block/tmp"
        # shellcheck disable=SC2086
        "$selftune" fmu export $export_args --fmi "$version" --out "$fmu" || { fault "$block: export failed"; continue; }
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
        case "$block" in
            selftune_controller) plugins="pole2_m_v1 law_threepoly" ;;
            selftune_process) plugins="" ;;
            *) plugins=$block ;;
        esac
        for p in $plugins; do
            grep -q "^loaded: $unpacked/.*/blocks/$p.so" <<<"$out" || fault "$block: the plug-in $p was not the FMU's"
        done

        # What the binaries need: the runtimes of the system and the host library beside them, found at $ORIGIN.
        mkdir -p "$run/x" && (cd "$run/x" && unzip -q "$run/copy.fmu") ||
            { fault "$block (FMI $version): the FMU could not be unpacked for its binaries' needs"; continue; }
        while IFS= read -r so; do
            while IFS= read -r needed; do
                case "$needed" in
                    libstdc++.so.6 | libm.so.6 | libgcc_s.so.1 | libc.so.6) ;;
                    *) [ -f "$(dirname "$so")/$needed" ] || [ -f "$(dirname "$(dirname "$so")")/$needed" ] ||
                           fault "${so#"$run/x/"} needs $needed, which the FMU does not carry" ;;
                esac
            done < <(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
            paths=$(readelf -d "$so" | sed -n 's/.*Library r\(un\)\{0,1\}path: \[\(.*\)\]$/\2/p')
            IFS=: read -r -a entries <<<"$paths"
            for e in "${entries[@]}"; do
                case "$e" in '$ORIGIN' | '$ORIGIN/'*) ;; *) fault "${so#"$run/x/"}: run path entry '$e' is not relative to the FMU's files" ;; esac
            done
        done < <(find "$run/x/binaries" -name '*.so*' -type f)
    }
done
if ((faults)); then
    echo "$faults fault(s)"
    exit 1
fi
echo "every FMU ran from a fresh folder with only system libraries and its own"
