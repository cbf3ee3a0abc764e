#!/usr/bin/env bash
# Brings the numerical core's sources into an R package folder, since an R package
# compiles only what lies in its own folder: the public header's folder include/,
# src/core, and every source folder that they include from, found by following the
# includes. The core must stay free of console, file and report code (the summary is text
# formed in memory, and may come along); a folder of those in the closure stops it. Run
# by r/build.sh on its copy of r/, and by r/configure when the package is installed from
# the repository (R CMD INSTALL r); what it writes under src/ is not tracked by git.
#
# usage: r/bring-core.sh REPOSITORY PACKAGE_DIR
set -euo pipefail
root=$(cd "$1" && pwd -P)
pkg=$(cd "$2" && pwd -P)

# The folders under src/ that the core reaches through its includes ("folder/file.h").
included_folders() {
  grep -hoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/[A-Za-z0-9_.]+"' "$@" 2>/dev/null |
    sed -E 's/.*"([a-z_]+)\/.*/\1/' | sort -u
}
forbidden=" dialogue driver files input plot records report "
folders=(core)
while :; do
  files=("$root/include/vcshrink"/*.h)
  for f in "${folders[@]}"; do files+=("$root/src/$f"/*.h "$root/src/$f"/*.cpp); done
  mapfile -t found < <(included_folders "${files[@]}" | grep -vx vcshrink || true)
  grown=0
  for f in "${found[@]}"; do
    [ -d "$root/src/$f" ] || continue
    case " ${folders[*]} " in *" $f "*) continue ;; esac
    case "$forbidden" in *" $f "*)
      echo "r/bring-core.sh: the core includes from src/$f, which holds console, file or report code" >&2
      exit 1 ;;
    esac
    folders+=("$f")
    grown=1
  done
  [ $grown = 1 ] || break
done

# The headers keep their places under src/vcshrink-core (found through -I); each source
# file is compiled through a file of its own in src/, since R compiles the files of src/
# itself and no deeper. That file first sets for g++ what the program's build gives with
# flags that R does not let a package set: optimisation as a Release build (-O3, with
# which the search takes about 0.5 ms at 10 traits instead of 0.85 ms at R's -O2), and no
# contraction of a product and a sum into one fused multiply-add (-ffp-contract=off;
# clang's own pragma for it); where Eigen is used, also no auto-vectorizer, which could
# fuse them too (Eigen's own vectors are off in Makevars). So the package's doubles are
# the program's, whatever flags R compiles with.
core=$pkg/src/vcshrink-core
rm -rf "$core" "$pkg"/src/core_*.cpp
mkdir -p "$core/include"
cp -R "$root/include/vcshrink" "$core/include/"
for f in "${folders[@]}"; do
  mkdir -p "$core/$f"
  cp "$root/src/$f"/*.h "$core/$f/" 2>/dev/null || true
  for c in "$root/src/$f"/*.cpp; do
    [ -e "$c" ] || continue
    name=$(basename "$c")
    cp "$c" "$core/$f/$name"
    options='"O3", "fp-contract=off"'
    quiet=
    if grep -q '#include <Eigen/' "$c"; then
      options+=', "no-tree-vectorize", "no-tree-slp-vectorize"'
      # Eigen's headers mix enumerations, which C++20 deprecates; they are not this code's.
      quiet='#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"'
    fi
    {
      echo "// The core source $f/$name, compiled into the package: every product and sum rounded"
      echo "// on its own."
      echo "#if defined(__clang__)"
      echo "#pragma STDC FP_CONTRACT OFF"
      echo "#elif defined(__GNUC__)"
      echo "#pragma GCC optimize($options)"
      [ -z "$quiet" ] || echo "$quiet"
      echo "#endif"
      echo "#include \"$f/$name\""
    } >"$pkg/src/core_${f}_$name"
  done
done

