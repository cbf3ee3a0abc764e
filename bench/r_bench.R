# Bendings of 10-trait sets through the R package, as a simulation study makes them:
# N calls of bend() (default 10,000) over 100 random sets, for the optimized procedure
# with each search the package offers and for a fixed factor; prints the processor time
# per call (and the wall time: on a shared machine only the first is a measure).
# The sets give no warnings (G and R positive definite, the prior in range).
#
# usage: Rscript bench/r_bench.R [N]     (the package installed, e.g. as in the README)
library(vcshrink)

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) > 0L) as.integer(args[[1]]) else 10000L
nt <- 10L
set.seed(1)
sets <- lapply(seq_len(100L), function(k) {
  a <- matrix(stats::rnorm(nt * nt), nt)
  b <- matrix(stats::rnorm(nt * nt), nt)
  prior <- diag(stats::runif(nt, 0.1, 0.5))
  prior[lower.tri(prior)] <- stats::runif(nt * (nt - 1L) / 2L, -0.5, 0.5)
  list(g = crossprod(b) / nt * 0.5, r = crossprod(a) / nt + diag(nt), prior = prior)
})

time_calls <- function(label, call) {
  # A first round unmeasured, so that loading and first-call costs stay out.
  for (k in seq_along(sets)) call(sets[[k]])
  t <- system.time(for (i in seq_len(n)) call(sets[[(i - 1L) %% length(sets) + 1L]]))
  cpu <- t[["user.self"]] + t[["sys.self"]]
  cat(sprintf("%-24s %6d calls  processor %7.2f s = %8.1f us per call  (wall %7.2f s)\n", label, n, cpu,
              1e6 * cpu / n, t[["elapsed"]]))
}

cat(sprintf("bend() at %d traits, R %s, vcshrink %s\n", nt, getRversion(), utils::packageVersion("vcshrink")))
for (method in c("exact", "canonical")) {
  offered <- tryCatch({
    suppressWarnings(bend(sets[[1]]$g, sets[[1]]$r, prior = sets[[1]]$prior, method = method))
    TRUE
  }, vcshrink_error = function(e) conditionMessage(e))
  if (!isTRUE(offered)) {
    cat(sprintf("%-24s not offered: %s\n", paste0("optimized, ", method), offered))
    next
  }
  time_calls(paste0("optimized, ", method), function(s) {
    bend(s$g, s$r, prior = s$prior, method = method)
  })
}
time_calls("fixed factor 0.3", function(s) bend(s$g, s$r, factor = 0.3))
