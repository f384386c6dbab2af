#!/usr/bin/env bash
# Every file under src/ includes only its own folder and the folders below it, in the order that
# docs/architecture.md gives on its line "Order, bottom up:". Prints each include that breaks it and fails.
# With --planted, checks a small tree with one upward include instead, and passes only when that is caught.
set -euo pipefail
root="$1"
tree="$root"
if [[ "${2:-}" == --planted ]]; then
    tree="$(mktemp -d)"
    trap 'rm -rf "$tree"' EXIT
    mkdir -p "$tree/src/base" "$tree/src/ui"
    printf '#include "base/text.h"\n' >"$tree/src/ui/fine.cpp"
    printf '#include "base/text.h"\n#include "ui/style.h"\n' >"$tree/src/base/upward.cpp"
    if output="$("$0" "$root" --check "$tree")"; then
        echo "the planted upward include was not caught"
        exit 1
    fi
    grep -q 'src/base/upward.cpp:2 includes ui/style.h' <<<"$output" || { echo "unexpected report: $output"; exit 1; }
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
exit "$status"
