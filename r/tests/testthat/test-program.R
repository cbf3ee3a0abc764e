# bend() against the console program: on the bundled examples and on random sets, the
# program's --summary and the result hold the same doubles, bit for bit, and both give
# the same warnings or the same diagnostic and status.

test_that("the bundled examples give the program's summary", {
  program <- console_program()
  examples <- file.path(Sys.getenv("VCSHRINK_SOURCE_DIR"), "examples")
  if (!nzchar(Sys.getenv("VCSHRINK_SOURCE_DIR")) || !dir.exists(examples)) {
    skip("VCSHRINK_SOURCE_DIR names no source tree: the bundled examples are not tested")
  }
  dir <- tempfile("examples")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  file.copy(list.files(examples, pattern = "\\.(dat|answers)$", full.names = TRUE), dir)
  answers <- list.files(dir, pattern = "\\.answers$")
  expect_gte(length(answers), 3L)
  for (a in answers) {
    for (options in list(character(), "--positive-definite")) {
      theirs <- run_program(program, dir, readLines(file.path(dir, a)), options)
      expect_identical(theirs$status, 0L)
      # The matrices and answers as the program read them, from its summary.
      s <- theirs$summary
      m <- function(x) do.call(rbind, lapply(x, unlist))
      fixed <- s$procedure == "fixed"
      ours <- bend_caught(m(s$matrices$genetic), m(s$matrices$residual), coefficient = s$coefficient,
                          factor = if (fixed) s$bending_factor, prior = if (!fixed) m(s$matrices$prior),
                          weights = if (!fixed) unlist(s$weights), positive_definite = length(options) > 0L)
      expect_agreement(ours, theirs, paste(a, options))
    }
  }
})

# A random set: matrices of numbers with four decimals (exact decimal texts, and the
# doubles nearest to them), answers, and the call of bend() that asks the same.
random_set <- function(k, nt = sample(c(1:6, 8L, 10L, 15L, 30L), 1L, prob = c(1, 3, 3, 3, 2, 2, 2, 2, 1, 0.5))) {
  decimals <- function(x) {
    i <- round(x * 1e4)
    list(text = sprintf("%.4f", i / 1e4), value = i / 1e4)
  }
  lower <- function(m) t(m)[upper.tri(m, diag = TRUE)]
  a <- matrix(stats::rnorm(nt * nt), nt)
  r <- crossprod(a) / nt + diag(stats::runif(1L, 0.2, 2), nt)
  b <- matrix(stats::rnorm(nt * nt), nt)
  g <- crossprod(b) / nt * stats::runif(1L, 0.1, 1)
  # Some genetic matrices not positive definite, some far from it.
  g <- g - diag(stats::runif(1L, 0, 0.6) * stats::rbinom(1L, 1L, 0.5) * mean(diag(g)), nt)
  scale <- 10^stats::runif(1L, -1, 2)
  kind <- stats::runif(1L)
  if (kind < 0.04 && nt > 1L) {                                       # R singular: trait 2 a copy of 1
    r[2, ] <- r[1, ]
    r[, 2] <- r[, 1]
  }
  if (kind > 0.97) r[1, 1] <- -r[1, 1]                                # R not positive definite
  gd <- decimals(lower(g * scale))
  rd <- decimals(lower(r * scale))
  h2 <- round(stats::runif(nt, 0.05, 0.6), 2)
  if (stats::runif(1L) < 0.05) h2[1] <- 1.2                           # out of range: a warning
  prior <- diag(h2, nt)
  prior[lower.tri(prior)] <- round(stats::runif(nt * (nt - 1) / 2, -0.7, 0.7), 2)
  pd <- lower(prior)
  coefficient <- sample(c("0.25", "0.5", "1"), 1L)
  optimized <- stats::runif(1L) < 0.6
  positive_definite <- stats::runif(1L) < 0.25
  factor <- if (positive_definite) 1 else sample(0:1000, 1L) / 1000
  weights <- if (stats::runif(1L) < 0.4) sample(0:20, nt, replace = TRUE) / 10 else NULL

  input <- c("", nt, triangle_lines(gd$text), triangle_lines(rd$text),
             if (optimized) triangle_lines(sprintf("%.2f", pd)))
  answers <- c("set.dat", "set.out", coefficient, if (optimized) "1" else "2",
               if (!optimized) sprintf("%.3f", factor),
               if (optimized) if (is.null(weights)) "1" else c("2", sprintf("%.1f", weights)))
  args <- list(G = gd$value, R = rd$value, coefficient = as.numeric(coefficient), factor = if (!optimized) factor,
               prior = if (optimized) round(pd * 100) / 100, weights = if (optimized) weights,
               positive_definite = positive_definite)
  list(input = input, answers = answers, options = if (positive_definite) "--positive-definite" else character(),
       args = args, call = function(...) do.call(bend_caught, c(args, list(...))))
}

test_that("random sets give the program's summary, warnings and diagnostics", {
  program <- console_program()
  dir <- tempfile("random")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(20261213)
  statuses <- integer()
  for (k in seq_len(240)) {
    set <- random_set(k)
    writeLines(set$input, file.path(dir, "set.dat"))
    theirs <- run_program(program, dir, set$answers, set$options)
    expect_agreement(set$call(), theirs, paste("random set", k))
    statuses <- c(statuses, theirs$status)
  }
  # The sets reach the failures as well as the reports.
  expect_gte(sum(statuses == 0L), 200L)
  expect_true(all(c(0L, 2L, 3L) %in% statuses))
})

test_that("random sets of more than 30 traits give the program's summary: both search in the canonical basis", {
  program <- console_program()
  dir <- tempfile("many")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(3160)
  statuses <- integer()
  for (k in seq_len(12)) {
    set <- random_set(k, nt = sample(31:60, 1L))
    writeLines(set$input, file.path(dir, "set.dat"))
    theirs <- run_program(program, dir, set$answers, set$options)
    ours <- set$call()
    expect_agreement(ours, theirs, paste("set", k))
    if (!is.null(ours$result) && ours$result$procedure == "optimized") {
      expect_identical(attr(ours$result, "method"), "canonical")
      expect_true(all(c("continuous_bending_factor", "continuous_score") %in% names(ours$result$search)))
    }
    statuses <- c(statuses, theirs$status)
  }
  expect_gte(sum(statuses == 0L), 9L)
})

test_that("the Python module gives the same doubles as bend(), with the canonical search up to 30 traits", {
  module <- python_module()
  set.seed(2112)
  sets <- lapply(seq_len(60), function(k) random_set(k))
  calls <- lapply(sets, function(set) c(set$args, list(method = "canonical")))
  theirs <- run_python(module, calls)
  expect_length(theirs, length(sets))
  for (k in seq_along(sets)) {
    ours <- sets[[k]]$call(method = "canonical")
    expect_agreement(ours, theirs[[k]], paste("set", k))
  }
  expect_gte(sum(vapply(theirs, function(x) x$status == 0L, TRUE)), 50L)
})
