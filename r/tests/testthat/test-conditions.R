# What bend() refuses, with the program's diagnostics, and the warnings it gives.

test_that("input that cannot be bent is refused with its diagnostic and status", {
  g3 <- three_g
  asym <- two_g
  asym[1, 2] <- 0.11
  with_nan <- two_g
  with_nan[2, 1] <- NaN
  with_na <- two_g
  with_na[2, 2] <- NA
  cases <- list(
    # what, call, the class beside vcshrink_error, a pattern of the message, status
    list("non-square", function() bend(matrix(1:6 / 10, 2), two_r, factor = 0.3),
         "vcshrink_input_error", "not square", 1L),
    list("asymmetric", function() bend(asym, two_r, factor = 0.3),
         "vcshrink_input_error", "not symmetric: \\(1, 2\\) is 0.11 but \\(2, 1\\) is 0.1", 1L),
    list("NaN", function() bend(with_nan, two_r, factor = 0.3), "vcshrink_input_error", "not a finite number", 1L),
    list("NA", function() bend(with_na, two_r, factor = 0.3), "vcshrink_input_error", "not a finite number", 1L),
    list("infinite weight", function() bend(two_g, two_r, prior = two_prior, weights = c(1, Inf)),
         "vcshrink_input_error", "weight for trait 2", 1L),
    list("size mismatch", function() bend(g3, two_r, factor = 0.3), "vcshrink_input_error", "traits", 1L),
    list("prior size mismatch", function() bend(two_g, two_r, prior = three_prior),
         "vcshrink_input_error", "prior", 1L),
    list("more traits than weights", function() bend(g3, three_r, prior = three_prior, weights = c(1, 1)),
         "vcshrink_input_error", "more traits \\(3\\) than trait weights \\(2\\)", 1L),
    list("more weights than traits", function() bend(two_g, two_r, prior = two_prior, weights = c(1, 1, 1)),
         "vcshrink_input_error", "trait weights \\(3\\)", 1L),
    list("singular R", function() bend(two_g, matrix(c(1, 1, 1, 1), 2), factor = 0.3),
         "vcshrink_singular_error", "the residual matrix R cannot be inverted", 2L),
    list("coefficient 0", function() bend(two_g, two_r, coefficient = 0, factor = 0.3),
         "vcshrink_input_error", "Coefficient of relationship must be greater than 0!", 1L),
    list("factor above 1", function() bend(two_g, two_r, factor = 1.5),
         "vcshrink_input_error", "Bending factor must be between 0 and 1!", 1L),
    list("prior with a factor", function() bend(two_g, two_r, factor = 0.3, prior = two_prior),
         "vcshrink_input_error", "prior", 1L),
    list("no prior, no factor", function() bend(two_g, two_r), "vcshrink_input_error", "prior", 1L),
    list("every weight 0", function() bend(two_g, two_r, prior = two_prior, weights = c(0, 0)),
         "vcshrink_no_factor_error", "every trait weight is zero", 3L),
    list("factor not positive definite", function() {
      bend(dairy_g, dairy_r, coefficient = 0.25, factor = 0.05, positive_definite = TRUE)
    }, "vcshrink_input_error", "Bending factor must be at least 0.107 for a positive definite genetic matrix!", 1L),
    list("R not positive definite", function() {
      bend(two_g, matrix(c(1, 2, 2, 1), 2), factor = 0.3, positive_definite = TRUE)
    }, "vcshrink_no_factor_error", "the residual matrix R is not positive definite", 3L),
    list("not a number matrix", function() bend(matrix("a", 2, 2), two_r, factor = 0.3),
         "vcshrink_input_error", "G must be a numeric matrix", 1L),
    list("too large", function() bend(matrix(0, 65537, 1), two_r, factor = 0.3),
         "vcshrink_input_error", "G is too large: 65537 rows of 1 values", 1L),
    list("packed vector of no triangle", function() bend(c(1, 2), two_r, factor = 0.3),
         "vcshrink_input_error", "G holds 2 numbers, which is no lower triangle", 1L),
    list("unknown method", function() bend(two_g, two_r, prior = two_prior, method = "fast"),
         "vcshrink_input_error", "method", 1L),
    list("two factors", function() bend(two_g, two_r, factor = c(0.1, 0.2)),
         "vcshrink_input_error", "one number", 1L)
  )
  for (x in cases) {
    e <- tryCatch(x[[2]](), error = function(e) e)
    expect_s3_class(e, x[[3]])
    expect_s3_class(e, "vcshrink_error")
    expect_match(conditionMessage(e), x[[4]], label = x[[1]])
    expect_identical(e$status, x[[5]], label = x[[1]])
  }
  # A singular matrix shows the console's notice as well.
  e <- tryCatch(bend(two_g, matrix(c(1, 1, 1, 1), 2), factor = 0.3), error = function(e) e)
  expect_identical(e$notice, "matrix singulaer!")
})

test_that("the program's warnings are R warnings of the package's class, with their codes and traits", {
  prior <- matrix(c(1.2, 0.4, 0.4, 0.25), 2)
  got <- quietly(bend(two_g, two_r, prior = prior))
  # A heritability above 1 also makes the prior's genetic matrix exceed the phenotypic one.
  expect_length(got$warnings, 2L)
  expect_identical(got$warnings[[2]]$code, "prior_does_not_fit")
  w <- got$warnings[[1]]
  expect_s3_class(w, "vcshrink_warning")
  expect_identical(conditionMessage(w), "the prior heritability of trait 1 is 1.2, outside 0..1")
  expect_identical(w$code, "prior_heritability_range")
  expect_identical(w$traits, 1L)
  # The result is whole, and holds the warnings as data too.
  expect_length(got$value$search$scores, 1001L)
  expect_identical(attr(got$value, "warnings")[[1]]$code, "prior_heritability_range")

  got <- quietly(bend(dairy_g, dairy_r, coefficient = 0.25, prior = dairy_prior, weights = dairy_weights))
  expect_identical(vapply(got$warnings, function(w) w$code, ""), "bent_not_positive_definite")
  expect_match(conditionMessage(got$warnings[[1]]), "every eigenvalue is positive from bending factor 0.107")

  got <- quietly(bend(two_g, matrix(c(1, 2, 2, 1), 2), factor = 0.3))
  expect_identical(vapply(got$warnings, function(w) w$code, ""), "residual_not_positive_definite")
  expect_null(got$value$eigenvalues$before)
  expect_false(got$value$eigenvalues$residual_positive_definite)

  got <- quietly(bend(two_g * 1e10, two_r * 1e10, factor = 0.3))
  expect_identical(vapply(got$warnings, function(w) w$code, ""), c("units", "units"))
  expect_identical(lapply(got$warnings, function(w) w$traits), list(1L, 2L))

  expect_length(quietly(bend(two_g, two_r, prior = two_prior))$warnings, 0L)
})
