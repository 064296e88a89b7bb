#!/bin/sh
# pch-sum.sh <clang++> <header.pch> <build folder>
# Writes <header.pch>.sum, which ccache hashes in place of the header
# (CCACHE_PCH_EXTSUM): clang writes the build folder into the header, so its
# bytes differ between folders. The sum covers what the header was made of:
# the language, target and macro settings clang reads back from it, and the
# text of every file it includes; the build folder's name is left out.
set -e
compiler=$1 pch=$2 dir=$3
info=$("$compiler" -module-file-info "$pch")
{
    printf '%s\n' "$info" | sed "1d; s|$dir||g"
    printf '%s\n' "$info" | sed -n 's/^ *Input file: \(.*\)$/\1/p' | sed 's/ \[System\]$//' |
        xargs -d '\n' cat
} | sha256sum > "$pch.sum"
