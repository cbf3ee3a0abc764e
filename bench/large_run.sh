#!/usr/bin/env bash
# Times whole optimized runs of the program at 1000 traits (or N) beside one dsyevd of the
# same order, with the largest memory a run holds, and the in-process breakdown of a run
# from vcshrink_bench: reading, decomposition, search, report, flush.
# usage: bench/large_run.sh [BUILD-DIR] [RUNS] [N]   (default: build, 5 runs, 1000 traits)
# Needs a build with the program and vcshrink_bench, and GNU time (Debian: apt-get install
# time) for each run's time and memory.
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-5}
n=${3:-1000}
exe=$build/vcshrink
bench=$build/vcshrink_bench
[ -x "$exe" ] || { echo "large_run.sh: no program at $exe; build it first" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

# The input file of the in-process benchmark: covariances that fall off with the distance
# of two traits (both matrices positive definite), prior heritability 0.3, correlation 0.2.
awk -v n="$n" 'BEGIN {
  print n " traits, whole-run benchmark"
  print n
  for (i = 1; i <= n; i++) { s = ""; for (j = 1; j <= i; j++) s = s sprintf(j == 1 ? "%.4f" : " %.4f", i == j ? 1 + 0.002 * i : 0.2 * cos(i * 7 + j * 3) / (1 + i - j)); print s }
  for (i = 1; i <= n; i++) { s = ""; for (j = 1; j <= i; j++) s = s sprintf(j == 1 ? "%.4f" : " %.4f", i == j ? 3 + 0.004 * i : 0.3 * sin(i * 5 + j * 11) / (1 + i - j)); print s }
  for (i = 1; i <= n; i++) { s = ""; for (j = 1; j <= i; j++) s = s sprintf(j == 1 ? "%.2f" : " %.2f", i == j ? 0.3 : 0.2); print s }
}' >large.dat
printf 'large.dat\nlarge.out\n1\n1\n1\n' >large.answers

"$exe" <large.answers >/dev/null 2>&1 || { echo "large_run.sh: the $n-trait run failed" >&2; exit 1; }
# Each run timed on its own by GNU time: its wall time and its largest resident memory.
for _ in $(seq "$runs"); do
  /usr/bin/time -f '%e %M' -a -o runs.txt "$exe" <large.answers >/dev/null 2>&1
done
run_s=$(sort -n runs.txt | awk '{ t[NR] = $1 } END { printf "%.3f", NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }')
kb=$(sort -k2 -n runs.txt | tail -1 | awk '{ print $2 }')
echo "largest resident memory of a $n-trait run: $((kb / 1024)) MiB ($kb KiB), against" \
  "$((n * n * 8 * 20 / 1024)) KiB for 20 matrices of $n x $n doubles"
echo "whole $n-trait optimized run: median of $runs runs $run_s s"

if [ -x "$bench" ]; then
  "$bench" --benchmark_filter="BM_whole_run_steps/traits:$n/input:0/" --benchmark_color=false 2>/dev/null >inproc.txt
  # The counters of the in-process run: name=seconds.
  counter() { grep -o "$1=[0-9.e+-]*[a-z]*" inproc.txt | sed -n '1s/.*=//p'; }
  to_s() { awk -v x="$1" 'BEGIN { u = x; sub(/[0-9.e+-]+/, "", u); v = x + 0; if (u == "m") v /= 1000; if (u == "u") v /= 1e6; printf "%.3f", v }'; }
  d=$(to_s "$(counter dsyevd)")
  echo "in-process, seconds per run: reading $(to_s "$(counter reading)"), decomposition $(to_s "$(counter decomposition)")," \
    "search $(to_s "$(counter search)"), prior-fit check $(to_s "$(counter prior_fit)")," \
    "report $(to_s "$(counter report)"), flush $(to_s "$(counter flush)")," \
    "whole $(to_s "$(counter run)"); one dsyevd of order $n: $d"
  awk -v r="$run_s" -v d="$d" -v n="$n" 'BEGIN {
    printf "whole run / dsyevd: %.2f (target <= 3; the whole process against one dsyevd of order %d)\n", r / d, n }'
fi
