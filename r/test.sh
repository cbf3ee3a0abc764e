#!/usr/bin/env bash
# Tests the R package as a user gets it: runs the build-and-install commands of the
# README's R quick start word for word in a scratch folder (installing into a library of
# its own there), then the package's testthat suite against that installation, with
# the console program PROGRAM to compare with and the source tree's examples.
#
# usage: r/test.sh PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
root=$(dirname "$here")
program=$(cd "$(dirname "$1")" && pwd -P)/$(basename "$1")
[ -x "$program" ] || { echo "r/test.sh: $1 is not the console program" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/library"
ln -s "$root/r" "$work/r"

# The first sh block after the README's "### R" heading.
cmd=$(awk '/^##/ { r = ($0 == "### R") } r && /^```sh$/ { b = 1; next } b && /^```$/ { exit } b { print }' \
  "$root/README.md")
[ -n "$cmd" ] || { echo "r/test.sh: README.md has no sh block under '### R'" >&2; exit 1; }
echo "== the README's R build and install: $cmd"
# Two compilers at a time at most, unless the caller says otherwise.
(cd "$work" && MAKEFLAGS="${MAKEFLAGS:--j2}" R_LIBS="$work/library" bash -euo pipefail -c "$cmd")

echo "== the R package's tests"
cd "$work"
R_LIBS="$work/library" VCSHRINK_PROGRAM="$program" VCSHRINK_SOURCE_DIR="$root" \
  Rscript -e "testthat::test_dir('$root/r/tests/testthat', package = 'vcshrink', load_package = 'installed',
                                 reporter = 'summary', stop_on_failure = TRUE)"
