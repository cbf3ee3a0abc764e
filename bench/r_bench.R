# Bendings of 10-trait sets through the R package, as a simulation study makes them:
# N calls of bend() (default 10,000) over 100 replicates, for the optimized procedure
# with each search (exact and canonical) and for a fixed factor, and the canonical call
# through bend()'s compiled part alone (the checks and the result made in C++, no R code
# around them); prints the processor time per call (and the wall time: on a shared
# machine only the first is a measure).
# Each replicate estimates G from 40 and R from 200 draws of a population whose true
# parameters are the prior (heritability 0.25, genetic correlations 0.3, phenotypic
# correlations 0.2): the estimates of G are often not positive definite.
#
# With BENCH, the benchmark program (build/vcshrink_bench), the library's own call on
# replicates of the same kind (BM_library_call_*) is timed before and after, in the same
# sitting, and each R figure is given over the library's.
#
# usage: Rscript bench/r_bench.R [N [BENCH]]     (the package installed, e.g. as in the README's quick start)
library(vcshrink)

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) > 0L) as.integer(args[[1]]) else 10000L
bench <- if (length(args) > 1L) args[[2]] else ""
nt <- 10L
set.seed(1)
prior <- matrix(0.3, nt, nt)
diag(prior) <- 0.25
g_true <- matrix(0.25 * 0.3, nt, nt)
diag(g_true) <- 0.25
p_true <- matrix(0.2, nt, nt)
diag(p_true) <- 1
r_true <- p_true - g_true
estimate <- function(covariance, draws) {
  x <- matrix(stats::rnorm(draws * nt), draws) %*% chol(covariance)
  crossprod(x) / draws
}
sets <- lapply(seq_len(100L), function(k) {
  list(g = estimate(g_true, 40L), r = estimate(r_true, 200L), prior = prior)
})

# The library call's processor time in microseconds, by procedure and search.
library_calls <- function() {
  out <- system2(bench, c("--benchmark_filter=BM_library_call_", "--benchmark_format=csv"), stdout = TRUE, stderr = FALSE)
  rows <- utils::read.csv(text = out[grep("^name,", out):length(out)])
  stats::setNames(rows$cpu_time, sub("^BM_library_call_", "", rows$name))
}
library_before <- if (nzchar(bench)) library_calls() else NULL

time_calls <- function(label, call, library_key = NULL) {
  # A first round unmeasured, so that loading and first-call costs stay out.
  for (k in seq_along(sets)) call(sets[[k]])
  t <- system.time(for (i in seq_len(n)) call(sets[[(i - 1L) %% length(sets) + 1L]]))
  cpu <- t[["user.self"]] + t[["sys.self"]]
  cat(sprintf("%-24s %6d calls  processor %7.2f s = %8.1f us per call  (wall %7.2f s)\n", label, n, cpu,
              1e6 * cpu / n, t[["elapsed"]]))
  times[[label]] <<- list(us = 1e6 * cpu / n, key = library_key)
}
times <- list()

cat(sprintf("bend() at %d traits, R %s, vcshrink %s\n", nt, getRversion(), utils::packageVersion("vcshrink")))
for (method in c("exact", "canonical")) {
  time_calls(paste0("optimized, ", method), function(s) {
    bend(s$g, s$r, prior = s$prior, method = method, quiet = TRUE)
  }, method)
}
time_calls("fixed factor 0.3", function(s) bend(s$g, s$r, factor = 0.3, quiet = TRUE), "fixed")
compiled <- get("bend_plain", envir = asNamespace("vcshrink"))
time_calls("compiled part, canonical", function(s) {
  compiled(s$g, s$r, s$prior, 1, NULL, NULL, FALSE, "canonical", TRUE)
}, "canonical")

if (nzchar(bench)) {
  library_after <- library_calls()
  lib <- (library_before + library_after[names(library_before)]) / 2
  cat("the library's own call (C++, BM_library_call_*), processor time before and after:\n")
  for (key in names(lib)) {
    cat(sprintf("  %-10s %8.1f us, %8.1f us\n", key, library_before[[key]], library_after[[key]]))
  }
  for (label in names(times)) {
    key <- times[[label]]$key
    cat(sprintf("%-24s / library call: %.2f\n", label, times[[label]]$us / lib[[key]]))
  }
}
