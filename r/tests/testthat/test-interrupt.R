# Ctrl-C during a long call: R's interrupt within about a second, nothing returned, and
# the package as usable as before.

test_that("an interrupt ends a 2000-trait call within a second", {
  skip_if(.Platform$OS.type != "unix", "the interrupt is sent with kill")
  n <- 2000
  set.seed(7)
  a <- matrix(rnorm(n * n), n) / sqrt(n)
  b <- matrix(rnorm(n * n), n) / sqrt(n)
  G <- tcrossprod(a) * 0.3 + diag(0.1, n)
  R <- tcrossprod(b) * 0.7 + diag(0.3, n)
  prior <- matrix(0.2, n, n)
  diag(prior) <- 0.3
  sent_at <- tempfile()
  system(sprintf("sleep 1 && date +%%s.%%N > %s && kill -INT %d", sent_at, Sys.getpid()), wait = FALSE)
  result <- NULL
  caught <- tryCatch(
    {
      result <- suppressWarnings(bend(G, R, prior = prior))
      "finished"
    },
    interrupt = function(e) "interrupted"
  )
  now <- as.numeric(Sys.time())
  expect_identical(caught, "interrupted")
  expect_null(result)
  latency <- now - as.numeric(readLines(sent_at))
  expect_lt(latency, 1)
  r <- bend(matrix(c(0.3, 0.1, 0.1, 0.2), 2), matrix(c(0.7, 0.15, 0.15, 0.8), 2), factor = 0.2)
  expect_equal(r$bending_factor, 0.2)
})
