# Many replicates bent on other R processes - a PSOCK cluster, future_lapply on a
# multisession plan - give what a loop in this process gives, to the bit.

# Replicates of a simulation study of 10 traits: R estimated from 200 draws, G as the
# difference of two estimates, as variance components are (often not positive definite).
replicate_sets <- function(count, seed = 29L) {
  set.seed(seed)
  n <- 10L
  prior <- matrix(0.3, n, n)
  diag(prior) <- 0.25
  p_true <- matrix(0.2, n, n)
  diag(p_true) <- 1
  r_true <- p_true - 0.25 * prior
  diag(r_true) <- 0.75
  estimate <- function(m, size) {
    x <- matrix(stats::rnorm(size * n), size) %*% chol(m)
    crossprod(x) / size
  }
  lapply(seq_len(count), function(i) {
    r <- estimate(r_true, 200L)
    list(G = estimate(p_true, 80L) - estimate(r_true, 200L), R = r, prior = prior)
  })
}

bend_one <- function(s) vcshrink::bend(s$G, s$R, prior = s$prior, quiet = TRUE)

test_that("a PSOCK cluster and future_lapply bend 1000 replicates as a loop does", {
  skip_if_not_installed("future.apply")
  sets <- replicate_sets(1000L)
  expected <- lapply(sets, bend_one)
  expect_true(any(vapply(expected, function(b) length(attr(b, "warnings")) > 0L, NA)))

  cluster <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cluster))
  got <- parallel::parLapply(cluster, sets, bend_one)
  expect_true(identical(got, expected, num.eq = FALSE))

  old <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old), add = TRUE)
  got <- future.apply::future_lapply(sets, bend_one, future.seed = NULL)
  expect_true(identical(got, expected, num.eq = FALSE))
})
