# bend(): both procedures, the forms of its matrices, trait names, positive definite
# results, and the result's layout.

test_that("the fixed procedure draws G toward the mean eigenvalue times R", {
  for (f in c(0, 0.3, 1)) {
    b <- bend(two_g, two_r, factor = f)
    m <- b$eigenvalues$mean
    # The bent matrix as the library forms it, element by element: (f m) R + (1 - f) G.
    expect_identical(b$matrices$genetic_bent, (f * m) * two_r + (1 - f) * two_g)
    expect_identical(b$matrices$phenotypic_bent, b$matrices$genetic_bent + two_r)
    expect_identical(b$bending_factor, f)
    expect_identical(b$procedure, "fixed")
    expect_null(b$search)
    expect_null(b$weights)
    expect_null(b$matrices$prior)
  }
  # The mean eigenvalue is that of R^-1 G; the eigenvalues are drawn toward it.
  b <- bend(two_g, two_r, factor = 0.3)
  lambda <- sort(eigen(solve(two_r) %*% two_g)$values)
  expect_equal(b$eigenvalues$mean, mean(lambda), tolerance = 1e-12)
  expect_equal(b$eigenvalues$before, lambda, tolerance = 1e-12)
  expect_equal(b$eigenvalues$after, 0.7 * lambda + 0.3 * mean(lambda), tolerance = 1e-12)
  # Nothing is changed by the factor 0: the parameters after equal those before.
  b0 <- bend(two_g, two_r, factor = 0)
  expect_identical(b0$parameters_after, b0$parameters_before)
  expect_identical(b0$deviation$covariance$largest_absolute_change, 0)
})

test_that("the coefficient of relationship scales the full genetic matrix and the heritabilities", {
  b <- bend(two_g, two_r, coefficient = 0.25, factor = 0.3)
  expect_identical(b$coefficient, 0.25)
  expect_identical(b$matrices$genetic_full, 4 * two_g)
  expect_identical(b$matrices$genetic_full_bent, 4 * b$matrices$genetic_bent)
  expect_equal(b$parameters_before$heritabilities, 4 * diag(two_g) / diag(two_g + two_r))
})

test_that("the optimized procedure chooses the factor of the best index", {
  cases <- list(
    list(g = two_g, r = two_r, prior = two_prior, coefficient = 1, weights = NULL, factor = 0.514),
    list(g = three_g, r = three_r, prior = three_prior, coefficient = 1, weights = NULL, factor = 0.406),
    list(g = three_g, r = three_r, prior = three_prior, coefficient = 1, weights = c(1, 0.5, 2), factor = 0.46),
    list(g = three_g, r = three_r, prior = three_prior, coefficient = 0.25, weights = NULL, factor = 0.406),
    # A prior that holds the input's own parameters: the unbent matrices are best.
    list(g = three_g, r = three_r, coefficient = 1, weights = NULL, factor = 0,
         prior = from_lower(c(0.2, 0.805, 0.25, -0.1414, 0.3162, 0.1))),
    # The score still rises at the end of the grid.
    list(g = matrix(c(10, 9, 9, 12), 2), r = matrix(c(40, 0, 0, 50), 2), coefficient = 1, weights = NULL,
         factor = 1, prior = matrix(c(0.2, -0.5, -0.5, 0.2), 2))
  )
  for (k in seq_along(cases)) {
    x <- cases[[k]]
    b <- bend(x$g, x$r, coefficient = x$coefficient, prior = x$prior, weights = x$weights)
    expect_identical(b$bending_factor, 0.001 * round(x$factor * 1000), label = paste("case", k))
    s <- b$search
    expect_length(s$scores, 1001L)
    expect_identical(s$best_index, as.integer(round(x$factor * 1000)))
    expect_identical(s$best_score, s$scores[[s$best_index + 1L]])
    expect_identical(s$best_score, max(s$scores[is.finite(s$scores)]))
    expect_identical(b$weights, if (is.null(x$weights)) rep(1, nrow(x$g)) else x$weights)
    # The result is that of the fixed procedure at the chosen factor.
    fixed <- bend(x$g, x$r, coefficient = x$coefficient, factor = b$bending_factor)
    expect_identical(b$matrices$genetic_bent, fixed$matrices$genetic_bent)
    expect_identical(b$parameters_after, fixed$parameters_after)
  }
})

test_that("every form of a matrix gives the same bending", {
  g_lower_na <- two_g
  g_lower_na[upper.tri(g_lower_na)] <- NA
  g_lower_zero <- two_g
  g_lower_zero[upper.tri(g_lower_zero)] <- 0
  forms <- list(
    full = two_g,
    lower_na = g_lower_na,
    lower_zero = g_lower_zero,
    packed = c(0.30, 0.10, 0.20),
    data_frame = as.data.frame(two_g)
  )
  reference <- bend(two_g, two_r, prior = two_prior)
  for (name in names(forms)) {
    b <- bend(forms[[name]], c(0.70, 0.15, 0.80), prior = c(0.30, 0.40, 0.25))
    expect_identical(without_names(b), without_names(reference), label = name)
  }
  # Upper triangles are ignored where only the lower one is read, also for the prior.
  prior_na <- two_prior
  prior_na[1, 2] <- NA
  expect_identical(bend(two_g, two_r, prior = prior_na)$search, reference$search)
  # A 1 x 1 matrix and a single number are one trait.
  one <- bend(matrix(2), 3, factor = 0.5)
  expect_identical(one$traits, 1L)
  expect_identical(one$matrices$genetic_bent, (0.5 * one$eigenvalues$mean) * matrix(3) + 0.5 * matrix(2))
})

test_that("trait names from the dimnames name every matrix and per-trait vector of the result", {
  traits <- c("milk", "fat", "protein")
  named <- function(m) `dimnames<-`(m, list(traits, traits))
  check <- function(b) {
    for (m in b$matrices) if (!is.null(m)) expect_identical(dimnames(m), list(traits, traits))
    for (p in list(b$parameters_before, b$parameters_after)) {
      expect_identical(names(p$heritabilities), traits)
      expect_identical(dimnames(p$genetic_correlations), list(traits, traits))
      expect_identical(dimnames(p$phenotypic_correlations), list(traits, traits))
    }
  }
  b <- bend(named(three_g), three_r, prior = three_prior)
  check(b)
  expect_identical(names(b$weights), traits)
  # Names from R or the prior when G has none, from column names alone too.
  check(bend(three_g, named(three_r), factor = 0.2))
  check(bend(three_g, three_r, prior = `colnames<-`(three_prior, traits)))
  # Named weights go by name.
  w <- c(protein = 2, milk = 1, fat = 0.5)
  b <- bend(named(three_g), three_r, prior = three_prior, weights = w)
  expect_identical(b$weights, c(milk = 1, fat = 0.5, protein = 2))
  expect_identical(b$bending_factor, 0.46)
  # Without names nothing is named.
  expect_null(dimnames(bend(three_g, three_r, factor = 0.2)$matrices$genetic_bent))
})

test_that("names that do not agree are refused", {
  traits <- c("milk", "fat", "protein")
  g <- `dimnames<-`(three_g, list(traits, traits))
  r <- `dimnames<-`(three_r, list(rev(traits), rev(traits)))
  expect_error(bend(g, r, factor = 0.2), "the trait names of G and R differ", class = "vcshrink_input_error")
  expect_error(bend(`dimnames<-`(three_g, list(traits, rev(traits))), three_r, factor = 0.2),
               "the row and column names of G name different traits", class = "vcshrink_input_error")
  expect_error(bend(g, three_r, prior = three_prior, weights = c(milk = 1, fat = 1, yield = 1)),
               "names of the trait weights", class = "vcshrink_input_error")
})

test_that("sizes and forms are checked before names, and a name error lists the names that differ", {
  traits <- c("milk", "fat yield", "protein yield")
  named <- function(m, n = traits) `dimnames<-`(m, list(n, n))
  cases <- list(
    # A size mismatch is the size mismatch, whatever the names.
    list(named(three_g), named(diag(2), c("a", "b")), "^the residual matrix R has 2 traits, the genetic matrix G 3$"),
    list(named(three_g), matrix(1, 3, 2), "R"),
    # Names listed where they differ, with read.csv()'s mangling recognised.
    list(named(three_g), named(three_r, make.names(traits)),
         paste0("^the trait names of G and R differ: trait 2: \"fat yield\" in G, \"fat.yield\" in R; ",
                "trait 3: .*check.names = FALSE")),
    list(named(three_g), named(three_r, c("milk", "fat", "protein")), "trait 2: \"fat yield\" in G, \"fat\" in R"))
  for (case in cases) {
    e <- tryCatch(bend(case[[1]], case[[2]], factor = 0.2, quiet = TRUE), vcshrink_error = function(e) e)
    expect_s3_class(e, "vcshrink_error")
    expect_match(conditionMessage(e), case[[3]])
  }
  e <- tryCatch(bend(named(three_g), named(three_r, c("milk", "fat", "protein")), factor = 0.2),
                vcshrink_error = function(e) e)
  expect_false(grepl("check.names", conditionMessage(e)))
})

test_that("Matrix objects, dense and sparse, bend as ordinary matrices", {
  skip_if_not_installed("Matrix")
  reference <- bend(three_g, three_r, prior = three_prior)
  for (m in list(Matrix::Matrix(three_g), Matrix::forceSymmetric(Matrix::Matrix(three_g)),
                 methods::as(Matrix::Matrix(three_g, sparse = TRUE), "CsparseMatrix"))) {
    expect_identical(bend(m, Matrix::Matrix(three_r), prior = Matrix::Matrix(three_prior)), reference)
  }
})

test_that("quiet = TRUE signals no warning and keeps them on the result and the error", {
  loud <- quietly(bend(three_g, three_r, prior = `diag<-`(three_prior, c(1.2, 0.25, 0.1))))
  expect_gt(length(loud$warnings), 0L)
  expect_silent(quiet <- bend(three_g, three_r, prior = `diag<-`(three_prior, c(1.2, 0.25, 0.1)), quiet = TRUE))
  expect_identical(quiet, loud$value)
  e <- tryCatch(bend(diag(2) * 1e6, matrix(1, 2, 2), factor = 0.1, quiet = TRUE), vcshrink_error = function(e) e)
  expect_s3_class(e, "vcshrink_singular_error")
  expect_identical(vapply(e$warnings, `[[`, "", "code"), "residual_not_positive_definite")
  expect_error(bend(three_g, three_r, factor = 0.2, quiet = NA), "quiet must be TRUE or FALSE")
})

test_that("with positive definite results only the search keeps to factors that leave G positive definite", {
  free <- quietly(bend(dairy_g, dairy_r, coefficient = 0.25, prior = dairy_prior, weights = dairy_weights))$value
  expect_identical(free$bending_factor, 0.077)
  expect_false(free$eigenvalues$bent_positive_definite)
  expect_identical(free$eigenvalues$smallest_positive_definite_factor, 0.107)
  expect_null(free$search$positive_definite_only)

  b <- bend(dairy_g, dairy_r, coefficient = 0.25, prior = dairy_prior, weights = dairy_weights,
            positive_definite = TRUE)
  expect_identical(b$bending_factor, 0.107)
  expect_true(b$eigenvalues$bent_positive_definite)
  expect_true(b$search$positive_definite_only)
  expect_true(b$search$restriction_applied)
  expect_identical(b$search$unrestricted_index, 77L)
  expect_identical(b$search$unrestricted_bending_factor, 0.077)
  expect_identical(b$search$unrestricted_score, free$search$best_score)
  expect_lt(b$search$best_score, free$search$best_score)
  expect_identical(b$search$scores, free$search$scores)
  # The fixed procedure takes a factor that leaves G positive definite, as without.
  fixed <- bend(dairy_g, dairy_r, coefficient = 0.25, factor = 0.107, positive_definite = TRUE)
  expect_identical(fixed$matrices$genetic_bent, b$matrices$genetic_bent)
  # When the best factor is positive definite already nothing changes but the flags.
  two <- bend(two_g, two_r, prior = two_prior, positive_definite = TRUE)
  expect_false(two$search$restriction_applied)
  expect_identical(two$bending_factor, 0.514)
})

test_that("the changes by bending are measured over G's lower triangle and the genetic correlations", {
  b <- bend(three_g, three_r, factor = 0.4)
  lower <- lower.tri(three_g, diag = TRUE)
  change <- (b$matrices$genetic_bent - three_g)[lower]
  g <- b$deviation$covariance
  expect_identical(g$elements, 6L)
  expect_equal(g$largest_absolute_change, max(abs(change)), tolerance = 1e-14)
  at <- which(abs(b$matrices$genetic_bent - three_g) == max(abs(change)) & lower, arr.ind = TRUE)
  expect_identical(g$largest_absolute_change_at, unname(at[order(at[, 1], at[, 2]), , drop = FALSE][1, ]))
  expect_equal(g$mean_absolute_change, mean(abs(change)), tolerance = 1e-12)
  expect_equal(g$root_mean_square_change, sqrt(mean(change^2)), tolerance = 1e-12)
  expect_equal(g$correlation, cor(three_g[lower], b$matrices$genetic_bent[lower]), tolerance = 1e-12)
  rg <- b$deviation$correlation
  below <- lower.tri(three_g)
  rchange <- (b$parameters_after$genetic_correlations - b$parameters_before$genetic_correlations)[below]
  expect_identical(rg$elements, 3L)
  expect_equal(rg$mean_absolute_change, mean(abs(rchange)), tolerance = 1e-12)
  # One trait has no correlations to change.
  one <- bend(matrix(2), matrix(3), factor = 0.5)$deviation$correlation
  expect_identical(one$elements, 0L)
  expect_null(one$largest_absolute_change_at)
})

test_that("the result has the summary's layout", {
  b <- bend(two_g, two_r, prior = two_prior)
  expect_s3_class(b, "vcshrink")
  expect_identical(names(b), c("program", "version", "title", "traits", "trait_names", "coefficient", "procedure",
                               "bending_factor", "weights", "matrices", "parameters_before",
                               "parameters_after", "eigenvalues", "search", "deviation", "warnings"))
  expect_identical(names(b$matrices), c("genetic", "residual", "prior", "genetic_full", "phenotypic",
                                        "genetic_bent", "genetic_full_bent", "phenotypic_bent"))
  expect_identical(names(b$search), c("scores", "best_index", "best_score"))
  expect_identical(b$program, "vcshrink")
  expect_identical(b$version, as.character(utils::packageVersion("vcshrink")))
  # The fixed procedure keeps every key, with NULL where the optimized one has a value.
  f <- bend(two_g, two_r, factor = 0.5)
  expect_identical(names(f), names(b))
  expect_true("search" %in% names(f) && is.null(f$search))
})

# G and R positive definite and far from singular, on one scale; a prior that fits them
# (G's own parameters, shrunk a little), and weights.
well_conditioned_set <- function(nt) {
  a <- matrix(stats::rnorm(nt * nt), nt)
  b <- matrix(stats::rnorm(nt * nt), nt)
  g <- crossprod(a) / nt * 0.3 + diag(0.05, nt)
  r <- crossprod(b) / nt + diag(0.5, nt)
  d <- sqrt(diag(g))
  prior <- g / outer(d, d) * stats::runif(1L, 0.3, 0.9)
  diag(prior) <- diag(g) / diag(g + r) * stats::runif(1L, 0.5, 1.2)
  list(G = g, R = r, prior = prior, weights = stats::runif(nt, 0.2, 3))
}

test_that("the canonical search agrees with the exact one up to 30 traits", {
  set.seed(2112)
  cases <- c(list(list(G = three_g, R = three_r, prior = three_prior),
                  list(G = dairy_g, R = dairy_r, coefficient = 0.25, prior = dairy_prior, weights = dairy_weights,
                       positive_definite = TRUE)),
             lapply(c(1L, 2L, 5L, 12L, 30L), well_conditioned_set))
  for (k in seq_along(cases)) {
    label <- paste("case", k)
    exact <- do.call(bend, cases[[k]])
    canonical <- do.call(bend, c(cases[[k]], list(method = "canonical")))
    expect_identical(unclass(do.call(bend, c(cases[[k]], list(method = "exact")))), unclass(exact), label = label)
    expect_identical(c(attr(exact, "method"), attr(canonical, "method")), c("exact", "canonical"), label = label)
    # The scores agree to rounding, relative to the largest; the same factor is chosen
    # unless two grid scores tie within that tolerance.
    e <- exact$search
    s <- canonical$search
    tolerance <- 1e-12 * max(abs(e$scores), na.rm = TRUE)
    expect_identical(is.na(s$scores), is.na(e$scores), label = label)
    expect_lte(max(abs(s$scores - e$scores), na.rm = TRUE), tolerance, label = label)
    if (s$best_index != e$best_index) {
      expect_lte(abs(e$scores[[s$best_index + 1L]] - e$best_score), tolerance, label = label)
    } else {
      expect_identical(canonical$bending_factor, exact$bending_factor, label = label)
      expect_equal(canonical$matrices$genetic_bent, exact$matrices$genetic_bent, tolerance = 1e-12, label = label)
    }
    expect_equal(canonical$eigenvalues$before, exact$eigenvalues$before, tolerance = 1e-12, label = label)
    expect_identical(canonical$eigenvalues$smallest_positive_definite_factor,
                     exact$eigenvalues$smallest_positive_definite_factor, label = label)
    # Only the canonical search gives the best factor between grid points, within a step
    # of the grid's best and at least its score, in the summary's place.
    expect_null(e$continuous_bending_factor)
    expect_identical(names(s)[4:5], c("continuous_bending_factor", "continuous_score"), label = label)
    best <- if (is.null(s$unrestricted_index)) s$best_index else s$unrestricted_index
    expect_lte(abs(s$continuous_bending_factor - best / 1000), 0.001 + 1e-15, label = label)
    expect_gte(s$continuous_score, s$scores[[best + 1L]] - tolerance, label = label)
  }
})

test_that("the default search is the exact one up to 30 traits and the canonical one beyond", {
  set.seed(30)
  for (nt in c(30L, 31L, 45L)) {
    x <- well_conditioned_set(nt)
    b <- bend(x$G, x$R, prior = x$prior, weights = x$weights)
    method <- if (nt <= 30L) "exact" else "canonical"
    expect_identical(attr(b, "method"), method)
    expect_identical(b$traits, nt)
    expect_identical("continuous_score" %in% names(b$search), nt > 30L)
    expect_identical(b$search$best_score, max(b$search$scores, na.rm = TRUE))
    if (nt > 30L) {
      expect_identical(unclass(bend(x$G, x$R, prior = x$prior, weights = x$weights, method = "canonical")), unclass(b))
    }
  }
  # The fixed procedure runs no search.
  expect_null(attr(bend(x$G, x$R, factor = 0.2), "method"))
})

test_that("arguments checked in the compiled call give what the R code's conversions give", {
  # bend() checks plain arguments in its compiled part and leaves every other form to its
  # R code: both must make the same result, attributes included, and the same error.
  traits <- c("milk", "fat", "yield")
  named_g <- `dimnames<-`(three_g, list(traits, traits))
  lower_g <- three_g
  lower_g[upper.tri(lower_g)] <- NA
  nan_above <- three_g
  nan_above[1, 2] <- NaN
  bigger_r <- diag(4)
  cases <- list(
    list(G = named_g, R = three_r, prior = three_prior, method = "canonical"),
    list(G = three_g, R = `dimnames<-`(three_r, list(NULL, traits)), factor = 0.3, weights = 3:1),
    list(G = lower_g, R = three_r[lower.tri(three_r, diag = TRUE)], prior = c(0.2, 0.3, 0.25, 0.1, 0.2, 0.1),
         method = "exact", positive_definite = TRUE),
    list(G = named_g, R = three_r, prior = three_prior, weights = c(1, 0.5, 2), coefficient = 0.25),
    list(G = dairy_g, R = dairy_r, factor = 0.05),
    list(G = nan_above, R = three_r, factor = 0.3),
    list(G = three_g, R = bigger_r, factor = 0.3),
    list(G = three_g, R = three_r, factor = 1.5)
  )
  converted <- get("bend_converted", envir = asNamespace("vcshrink"))
  compiled <- get("bend_plain", envir = asNamespace("vcshrink"))
  outcome <- function(f) {
    tryCatch(suppressWarnings(f()), vcshrink_error = function(e) unclass(e))
  }
  for (k in seq_along(cases)) {
    x <- cases[[k]]
    args <- utils::modifyList(list(coefficient = 1, factor = NULL, prior = NULL, weights = NULL,
                                   positive_definite = FALSE, method = NULL), x)
    # Each case is one the compiled part takes on (it gives NULL for the others).
    expect_false(is.null(compiled(args$G, args$R, args$prior, args$coefficient, args$factor, args$weights,
                                  args$positive_definite, args$method, TRUE)), label = paste("case", k))
    plain <- outcome(function() do.call(bend, c(args, quiet = TRUE)))
    from_r <- outcome(function() {
      out <- do.call(converted, c(args, quiet = TRUE))
      if (!inherits(out, "vcshrink")) stop(structure(class = c("vcshrink_error", "error", "condition"),
                                                     list(message = out$error$diagnostic, call = NULL,
                                                          status = out$error$status)))
      out
    })
    if (inherits(plain, "vcshrink")) {
      expect_identical(plain, from_r, label = paste("case", k))
    } else {
      expect_identical(plain$message, from_r$message, label = paste("case", k))
      expect_identical(plain$status, from_r$status, label = paste("case", k))
    }
  }
})
