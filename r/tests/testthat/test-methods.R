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
