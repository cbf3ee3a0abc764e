# print() and plot() of a bending.

test_that("print shows the factor, the parameters before and after and the changes", {
  traits <- c("milk", "fat")
  g <- `dimnames<-`(two_g, list(traits, traits))
  out <- capture.output(b <- print(bend(g, two_r, prior = two_prior)))
  expect_s3_class(b, "vcshrink")
  text <- paste(out, collapse = "\n")
  expect_match(text, "optimized procedure, 2 traits")
  expect_match(text, "Bending factor: 0.514 (optimized; score 0.5536)", fixed = TRUE)
  expect_match(text, "Parameters before bending")
  expect_match(text, "Parameters after bending")
  # The before table as the report lays it out: h2 on the diagonal, rg below, rp above.
  before <- which(grepl("Parameters before", out))
  expect_match(out[before + 2], "^milk +0\\.3000 +0\\.25")
  expect_match(out[before + 3], "^fat +0\\.4082 +0\\.20")
  expect_match(text, "largest |change|", fixed = TRUE)
  expect_match(text, "root mean square")

  out <- capture.output(print(bend(two_g, two_r, factor = 0.3)))
  expect_match(paste(out, collapse = "\n"), "Bending factor: 0.3 (fixed)", fixed = TRUE)
  d <- capture.output(print(bend(dairy_g, dairy_r, coefficient = 0.25, prior = dairy_prior,
                                 weights = dairy_weights, positive_definite = TRUE)))
  expect_match(paste(d, collapse = "\n"), "best of the whole grid: 0.077", fixed = TRUE)
  r <- capture.output(suppressWarnings(print(bend(two_g, matrix(c(1, 2, 2, 1), 2), factor = 0.3))))
  expect_match(paste(r, collapse = "\n"), "R is not positive definite")
})

test_that("plot draws both procedures and a residual matrix that is not positive definite", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  old <- graphics::par("mfrow")
  expect_invisible(plot(bend(two_g, two_r, prior = two_prior)))
  expect_invisible(plot(bend(dairy_g, dairy_r, coefficient = 0.25, prior = dairy_prior,
                             weights = dairy_weights, positive_definite = TRUE)))
  expect_invisible(plot(bend(two_g, two_r, factor = 0.3)))
  expect_invisible(suppressWarnings(plot(bend(two_g, matrix(c(1, 2, 2, 1), 2), factor = 0.3))))
  expect_identical(graphics::par("mfrow"), old)
})

# n traits: G with some negative eigenvalues of R^-1 G, named t1, t2, ...; R the identity.
many_traits <- function(n) {
  set.seed(n)
  a <- matrix(stats::rnorm(n * n), n)
  g <- crossprod(a) / n * 0.3 - 0.05 * diag(n)
  traits <- paste0("t", seq_len(n))
  list(G = `dimnames<-`(g, list(traits, traits)), R = diag(n), prior = diag(0.3, n))
}

test_that("print stays within about 40 lines at any number of traits", {
  for (n in c(1L, 6L, 10L, 60L, 500L)) {
    s <- many_traits(n)
    b <- bend(s$G, s$R, prior = if (n <= 60L) s$prior, factor = if (n > 60L) 0.3, quiet = TRUE)
    out <- capture.output(print(b))
    expect_lte(length(out), 42L)
    text <- paste(out, collapse = "\n")
    expect_match(text, "Bending factor")
    expect_match(text, "largest |change|", fixed = TRUE)
    if (n > 10L) expect_match(text, sprintf("the other %d", n - 10L))
    if (n > 6L) expect_match(text, "Genetic correlations: before")
  }
  # The warnings are shown, a few of them.
  w <- capture.output(print(bend(three_g, three_r, prior = `diag<-`(three_prior, c(1.2, 0.25, 0.1)), quiet = TRUE)))
  expect_true(any(grepl("^Warnings \\(", w)))
})

test_that("summary() is a data frame of every trait, as.data.frame() the long form of every changed element", {
  s <- many_traits(12L)
  b <- bend(s$G, s$R, factor = 0.25, quiet = TRUE)
  h <- summary(b)
  expect_s3_class(h, "data.frame")
  expect_identical(h$trait, rownames(s$G))
  expect_identical(h$heritability_before, unname(b$parameters_before$heritabilities))
  expect_identical(h$heritability_after, unname(b$parameters_after$heritabilities))
  expect_identical(h$genetic_variance_after, unname(diag(b$matrices$genetic_full_bent)))

  long <- as.data.frame(b)
  expect_identical(names(long), c("what", "row", "column", "trait_row", "trait_column", "before", "after", "change"))
  cov <- long[long$what == "covariance", ]
  changed <- lower.tri(s$G, diag = TRUE) & b$matrices$genetic_bent != b$matrices$genetic
  expect_identical(nrow(cov), sum(changed))
  expect_true(all(cov$row >= cov$column))
  expect_identical(cov$after, b$matrices$genetic_bent[cbind(cov$row, cov$column)])
  expect_identical(cov$change, cov$after - cov$before)
  expect_identical(cov$trait_row, rownames(s$G)[cov$row])
  rg <- long[long$what == "genetic_correlation", ]
  expect_true(all(rg$row > rg$column))
  # A factor of 0 changes nothing.
  expect_identical(nrow(as.data.frame(bend(s$G, s$R, factor = 0, quiet = TRUE))), 0L)
})

test_that("the help renders without markdown left in it", {
  rd <- tools::Rd_db("vcshrink")
  for (page in c("bend.Rd", "print.vcshrink.Rd", "summary.vcshrink.Rd")) {
    text <- paste(utils::capture.output(tools::Rd2txt(rd[[page]], options = list(underline_titles = FALSE))),
                  collapse = "\n")
    expect_false(grepl("`", text, fixed = TRUE), label = page)
    expect_false(grepl("[bend()]", text, fixed = TRUE), label = page)
  }
})
