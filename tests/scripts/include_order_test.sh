#!/usr/bin/env bash
# Every file under src/ includes only its own folder and the folders below it, in the order that
# docs/architecture.md gives on its line "Order, bottom up:"; no two folders (a subfolder counts as a folder of its
# own) include each other; and the back-end files of one seam (name_x11.cpp beside name.h) neither include another
# back-end's header nor call each other. Prints each break and fails. With --planted, checks a small tree with one
# of each break instead, and passes only when every one is caught.
set -euo pipefail
root="$1"
tree="$root"
if [[ "${2:-}" == --planted ]]; then
    tree="$(mktemp -d)"
    trap 'rm -rf "$tree"' EXIT
    mkdir -p "$tree/src/base" "$tree/src/ui/notes" "$tree/src/platform"
    printf '#include "base/text.h"\n' >"$tree/src/ui/fine.cpp"
    printf '#include "base/text.h"\n#include "ui/style.h"\n' >"$tree/src/base/upward.cpp"
    printf '#include "ui/notes/list.h"\n' >"$tree/src/ui/window.cpp"
    printf '#include "ui/window.h"\n' >"$tree/src/ui/notes/list.cpp"
    printf 'void f();\n' >"$tree/src/platform/seam.h"
    printf '#include "platform/seam.h"\n#include "platform/seam_b.h"\n' >"$tree/src/platform/seam_a.h"
    printf 'std::unique_ptr<Seam> make_a_seam() {\n    return make_b_seam();\n}\n' >"$tree/src/platform/seam_a.cpp"
    printf 'std::unique_ptr<Seam> make_b_seam() {\n    return make_a_seam();\n}\n' >"$tree/src/platform/seam_b.cpp"
    printf 'std::unique_ptr<Seam> make_a_seam();\n' >"$tree/src/platform/seam_b.h"
    if output="$("$0" "$root" --check "$tree")"; then
        echo "the planted breaks were not caught"
        exit 1
    fi
    for report in 'src/base/upward.cpp:2 includes ui/style.h' 'src/ui and src/ui/notes include each other' \
        'src/platform/seam_a.h includes platform/seam_b.h, another back-end of platform/seam' \
        'src/platform/seam_a.cpp and src/platform/seam_b.cpp call each other'; do
        grep -qF "$report" <<<"$output" || { echo "not reported: $report; the report: $output"; exit 1; }
    done
    exit 0
fi
[[ "${2:-}" == --check ]] && tree="$3"

order_line="$(grep -m1 '^Order, bottom up:' "$root/docs/architecture.md")" || {
    echo "docs/architecture.md has no line starting with 'Order, bottom up:'"
    exit 1
}
mapfile -t order < <(grep -o '`[a-z_]*`' <<<"$order_line" | tr -d '`')
declare -A rank=()
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

status=0
for folder in "$tree"/src/*/; do
    name="$(basename "$folder")"
    if [[ -z "${rank[$name]+set}" ]]; then
        echo "src/$name is not in the order of docs/architecture.md"
        status=1
        continue
    fi
    while IFS=: read -r file line included; do
        target="${included%%/*}"
        [[ -n "${rank[$target]+set}" ]] || continue
        if ((rank[$target] > rank[$name])); then
            echo "${file#"$tree"/}:$line includes $included, from $target above $name"
            status=1
        fi
    done < <(grep -rnoE '^#include "[a-z_]+/[^"]+"' "$folder" | sed -E 's/#include "([^"]+)"/\1/')
done

# Folder (as "ui/notes") of every file under src/, and the folders each one includes.
declare -A includes=()
while IFS= read -r -d '' file; do
    from="$(dirname "${file#"$tree"/src/}")"
    while IFS= read -r included; do
        to="$(dirname "$included")"
        [[ "$to" != "$from" && -d "$tree/src/$to" ]] && includes["$from>$to"]=1
    done < <(grep -oE '^#include "[a-z_/]+/[^"]+"' "$file" | sed -E 's/#include "([^"]+)"/\1/')
done < <(find "$tree/src" -type f \( -name '*.cpp' -o -name '*.h' \) -print0)
for pair in "${!includes[@]}"; do
    from="${pair%>*}" to="${pair#*>}"
    if [[ "$from" < "$to" && -n "${includes["$to>$from"]+set}" ]]; then
        echo "src/$from and src/$to include each other"
        status=1
    fi
done

# The functions a file defines at the level of its namespace: a line that starts in the first column and ends
# with the opening brace of the body.
defined_functions() {
    grep -oE '^[A-Za-z][^;(]*[ *&]([a-z_][a-z0-9_]*)\(.*\)( const)? \{$' "$1" |
        sed -E 's/^[^(]*[ *&]([a-z_][a-z0-9_]*)\(.*/\1/' | sort -u
}

# Whether {file} uses one of the functions that {other} defines, other than those it defines itself.
calls_into() {
    local file="$1" other="$2" name
    while IFS= read -r name; do
        [[ -n "$name" ]] || continue
        defined_functions "$file" | grep -qx "$name" && continue
        grep -qE "(^|[^a-z0-9_])$name\(" "$file" && return 0
    done < <(defined_functions "$other")
    return 1
}

for seam_header in "$tree"/src/*/*.h; do
    seam="${seam_header%.h}"
    shopt -s nullglob
    backends=("$seam"_*.cpp "$seam"_*.h)
    shopt -u nullglob
    for file in "${backends[@]}"; do
        mine="$(basename "${file%.*}")"
        while IFS= read -r included; do
            name="$(basename "${included%.h}")"
            folder="$(dirname "$included")"
            if [[ -f "$tree/src/$included" && "$tree/src/$folder/$name" == "$seam"_* && "$name" != "$mine" ]]; then
                echo "${file#"$tree"/} includes $included, another back-end of ${seam#"$tree"/src/}"
                status=1
            fi
        done < <(grep -oE '^#include "[a-z_/]+\.h"' "$file" | sed -E 's/#include "([^"]+)"/\1/')
    done
    sources=()
    for file in "${backends[@]}"; do [[ "$file" == *.cpp ]] && sources+=("$file"); done
    for ((i = 0; i < ${#sources[@]}; i++)); do
        for ((j = i + 1; j < ${#sources[@]}; j++)); do
            if calls_into "${sources[$i]}" "${sources[$j]}" && calls_into "${sources[$j]}" "${sources[$i]}"; then
                echo "${sources[$i]#"$tree"/} and ${sources[$j]#"$tree"/} call each other"
                status=1
            fi
        done
    done
done
exit "$status"
