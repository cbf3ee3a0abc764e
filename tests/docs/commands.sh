#!/usr/bin/env bash
# Runs the console program's commands that the README and the pages under docs/ show,
# word for word: every indented command (outside code blocks) that starts the program
# from the build folder (`./build/vcshrink`, `../build/vcshrink`, `cd examples &&
# ../build/vcshrink`), its continued lines and here-document included. Each runs in a
# scratch copy of the examples with `build` standing for the build folder, from the top
# (`../build/...` from examples/, as the page has just gone there). A command must end
# with status 0, except where the table below says otherwise; a failing command's
# standard error must be shown on its page, line for line.
# Other commands (cmake, the install script, pip, R, the benchmarks) are run by the
# quick-start, Python and R tests and by CI's steps.
#
# usage: tests/docs/commands.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd -P)
source_dir=$(cd "$2" && pwd -P)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A part of a command, and the status it ends with.
expected_status() {
  case "$1" in
    *--sumary*) echo 1 ;;
    *) echo 0 ;;
  esac
}

# The commands of the page $1, each as one record ended by a NUL.
commands() {
  awk '
    /^```/ { fence = !fence; next }
    fence { next }
    heredoc != "" { cmd = cmd "\n" substr($0, 5); if (substr($0, 5) == heredoc) { printf "%s%c", cmd, 0; heredoc = ""; cmd = "" } next }
    cont { cmd = cmd "\n" substr($0, 5); if ($0 !~ /\\$/) { printf "%s%c", cmd, 0; cont = 0; cmd = "" } next }
    /^    (\.\/build\/vcshrink|\.\.\/build\/vcshrink|cd examples && \.\.\/build\/vcshrink)/ {
      cmd = substr($0, 5)
      if (match(cmd, /<<.?EOF.?$/)) { heredoc = "EOF"; next }
      if (cmd ~ /\\$/) { cont = 1; next }
      printf "%s%c", cmd, 0; cmd = ""
    }' "$1"
}

ran=0
for page in "$source_dir/README.md" "$source_dir"/docs/*.md; do
  while IFS= read -r -d '' cmd; do
    dir=$work/run-$ran
    mkdir -p "$dir"
    cp -R "$source_dir/examples" "$dir/examples"
    ln -s "$build" "$dir/build"
    where=$dir
    case "$cmd" in ../build/*) where=$dir/examples ;; esac
    status=0
    (cd "$where" && bash -c "$cmd") </dev/null >"$dir/stdout" 2>"$dir/stderr" || status=$?
    want=$(expected_status "$cmd")
    if [ "$status" != "$want" ]; then
      echo "${page#"$source_dir"/}: ended with status $status, not $want: $cmd" >&2
      cat "$dir/stderr" >&2
      exit 1
    fi
    if [ "$want" != 0 ]; then
      while IFS= read -r line; do
        grep -qxF "    $line" "$page" ||
          { echo "${page#"$source_dir"/}: '$cmd' writes a line the page does not show: $line" >&2; exit 1; }
      done <"$dir/stderr"
    fi
    # A report written for a bundled example is the one bundled with it.
    for out in "$dir"/examples/*.out; do
      [ -e "$out" ] && [ -e "${out%.out}.report" ] || continue
      cmp "$out" "${out%.out}.report" ||
        { echo "${page#"$source_dir"/}: '$cmd' wrote another report than $(basename "${out%.out}.report")" >&2; exit 1; }
    done
    echo "ok ${page#"$source_dir"/}: $cmd"
    ran=$((ran + 1))
  done < <(commands "$page")
done
# An extraction that finds nothing would pass with nothing run.
[ "$ran" -gt 0 ] || { echo "no command found in the pages" >&2; exit 1; }
