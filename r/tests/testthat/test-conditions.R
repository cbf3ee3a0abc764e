# What bend() refuses, with the program's diagnostics, and the warnings it gives.

test_that("input that cannot be bent is refused with its diagnostic and status", {
  g3 <- three_g
  asym <- two_g
  asym[1, 2] <- 0.11
  with_nan <- two_g
  with_nan[2, 1] <- NaN
  with_na <- two_g
  with_na[2, 2] <- NA
  nan_2001 <- matrix(0, 2001, 2001)
  nan_2001[1, 1] <- NaN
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
         "vcshrink_input_error", "one number", 1L),
    list("exact beyond 30 traits", function() bend(diag(31), diag(31), prior = diag(0.3, 31), method = "exact"),
         "vcshrink_input_error",
         "^the exact search serves up to 30 traits, and there are 31; the canonical search serves any number$", 1L),
    # Refused before any element is read: the NaN is not reached.
    list("2001 traits", function() bend(nan_2001, nan_2001, factor = 0.3),
         "vcshrink_input_error", "^the number of traits must be from 1 to 2000, found 2001$", 1L),
    # The canonical search rests on a Cholesky factor of R, at any number of traits.
    list("canonical, singular R", function() bend(three_g, matrix(1, 3, 3), prior = three_prior, method = "canonical"),
         "vcshrink_singular_error", "^the residual matrix R is not positive definite: its smallest eigenvalue is ", 2L),
    list("31 traits, R not positive definite", function() bend(diag(31), diag(c(-0.5, rep(1, 30))), factor = 0.3),
         "vcshrink_singular_error", "^the residual matrix R is not positive definite: its smallest eigenvalue is -0.5$",
         2L)
  )
  for (x in cases) {
    # The warnings some of these give first are tested below.
    e <- tryCatch(suppressWarnings(x[[2]]()), error = function(e) e)
    expect_s3_class(e, x[[3]])
    expect_s3_class(e, "vcshrink_error")
    expect_match(conditionMessage(e), x[[4]], label = x[[1]])
    expect_identical(e$status, x[[5]], label = x[[1]])
  }
  # A singular matrix shows the console's notice as well, in either search.
  for (method in c("exact", "canonical")) {
    e <- tryCatch(suppressWarnings(bend(two_g, matrix(c(1, 1, 1, 1), 2), prior = two_prior, method = method)),
                  error = function(e) e)
    expect_identical(e$notice, "matrix singulaer!", label = method)
  }
})

test_that("the program's warnings are R warnings of the package's class, with their codes and traits", {
  prior <- matrix(c(1.2, 0.4, 0.4, 0.25), 2)
  got <- quietly(bend(two_g, two_r, prior = prior))
  # A heritability above 1 also makes the prior's genetic matrix exceed the phenotypic one,
  # and the choice is the grid's lower edge.
  expect_length(got$warnings, 3L)
  expect_identical(got$warnings[[2]]$code, "prior_does_not_fit")
  expect_identical(got$warnings[[3]]$code, "factor_at_grid_edge")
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

  # A genetic variance below 0, with the optimized procedure.
  got <- quietly(bend(matrix(c(-0.05, 0.01, 0.01, 0.2), 2), two_r, prior = two_prior))
  expect_identical(got$warnings[[1]]$code, "negative_genetic_variance")
  expect_identical(got$warnings[[1]]$traits, 1L)
})

test_that("the warnings given before an error are signalled before it", {
  # Variances far from 1 warn, R is singular: the program writes both warnings and that R
  # is not positive definite, then ends with the diagnostic.
  events <- list()
  tryCatch(withCallingHandlers(bend(diag(2) * 1e10, matrix(1e10, 2, 2), factor = 0.1), warning = function(w) {
    events[[length(events) + 1L]] <<- w
    invokeRestart("muffleWarning")
  }), error = function(e) events[[length(events) + 1L]] <<- e)
  expect_length(events, 4L)
  units <- paste("the phenotypic variance of trait %d is 2e+10, outside 1e-04..1e+07, where results do not depend",
                 "on the units; express trait %d in units 10^5 times larger (variance 2)")
  for (k in 1:2) {
    expect_s3_class(events[[k]], "vcshrink_warning")
    expect_identical(events[[k]]$code, "units")
    expect_identical(events[[k]]$traits, k)
    expect_identical(conditionMessage(events[[k]]), sprintf(units, k, k))
  }
  expect_identical(events[[3]]$code, "residual_not_positive_definite")
  expect_identical(conditionMessage(events[[3]]),
                   paste("the residual matrix R is not positive definite;",
                         "whether the bent genetic matrix is positive definite is not checked"))
  expect_s3_class(events[[4]], "vcshrink_singular_error")
  expect_identical(conditionMessage(events[[4]]),
                   "the residual matrix R cannot be inverted: the pivot at trait 2 is below 1e-08")
  expect_identical(events[[4]]$notice, "matrix singulaer!")

  # The canonical search's refusal of R comes after the prior's warnings as well.
  prior <- matrix(c(1.2, 0.4, 0.4, 0.25), 2)
  expect_warning(expect_error(bend(two_g, -two_r, prior = prior, method = "canonical"),
                              "R is not positive definite: its smallest eigenvalue", class = "vcshrink_singular_error"),
                 "the prior heritability of trait 1 is 1.2, outside 0..1", class = "vcshrink_warning")
})
