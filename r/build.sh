#!/usr/bin/env bash
# Builds the R package's source tarball, which installs anywhere on its own. An R package
# compiles only what lies in its own folder, so a copy of r/ is made and the numerical
# core's sources are put into the copy's src/ (r/bring-core.sh). Nothing is copied into
# r/ itself. R CMD build builds the vignette, installing the package for it.
#
# usage: r/build.sh [OUTDIR]    (default: the current directory)
# Prints the path of the tarball, OUTDIR/vcshrink_VERSION.tar.gz.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
root=$(dirname "$here")
out=${1:-.}
mkdir -p "$out"
out=$(cd "$out" && pwd -P)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pkg=$work/vcshrink
mkdir -p "$pkg"
tar -C "$here" --exclude='./build.sh' --exclude='./bring-core.sh' --exclude='./check.sh' --exclude='./.gitignore' \
  --exclude='*.o' --exclude='*.so' --exclude='./src/Makevars' --exclude='./src/core_*.cpp' \
  --exclude='./src/vcshrink-core' --exclude='./inst/doc' -cf - . | tar -C "$pkg" -xf -

# The package's version is the program's.
version=$(sed -nE 's/^project\(vcshrink VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "r/build.sh: no version in CMakeLists.txt" >&2; exit 1; }
sed -i -E "s/^Version: .*/Version: $version/" "$pkg/DESCRIPTION"

# The numerical core's sources, into the copy's src/.
bash "$here/bring-core.sh" "$root" "$pkg"

# configure writes src/Makevars from src/Makevars.in with the version; the tarball's
# vignette is built here, with the package installed into a scratch library for it.
(cd "$work" && R CMD build --no-manual vcshrink >&2)
tarball=$(cd "$work" && ls vcshrink_*.tar.gz)
mv "$work/$tarball" "$out/$tarball"
echo "$out/$tarball"
