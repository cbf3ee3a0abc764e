# Matrices and answers shared by the tests.

# The two-trait example of the console program.
two_g <- matrix(c(0.30, 0.10, 0.10, 0.20), 2)
two_r <- matrix(c(0.70, 0.15, 0.15, 0.80), 2)
two_prior <- matrix(c(0.30, 0.40, 0.40, 0.25), 2)

# A three-trait set whose optimized factor is known: 0.406 with equal weights.
three_g <- matrix(c(20, 18, -2, 18, 25, 5, -2, 5, 10), 3)
three_r <- matrix(c(80, 10, 5, 10, 75, 8, 5, 8, 90), 3)
three_prior <- matrix(c(0.2, 0.3, 0.1, 0.3, 0.25, 0.2, 0.1, 0.2, 0.1), 3)

# A symmetric matrix from its lower triangle given row by row.
from_lower <- function(x) {
  n <- as.integer(round((sqrt(8 * length(x) + 1) - 1) / 2))
  m <- matrix(0, n, n)
  m[upper.tri(m, diag = TRUE)] <- x
  m <- t(m)
  m[upper.tri(m)] <- t(m)[upper.tri(m)]
  m
}

# Six dairy traits from a paternal halfsib analysis (coefficient 0.25), the console
# program's larger example: a sire matrix with one negative eigenvalue of R^-1 G.
dairy_g <- from_lower(c(
  2.700000,
  -0.078428, 0.011250,
  -0.024801, 0.004002, 0.002531,
  0.077942, 0.001006, 0.000955, 0.036000,
  0.066136, -0.001067, -0.000253, 0.016228, 0.010125,
  0.025562, 0.000825, 0.000783, 0.023613, -0.004696, 0.024200))
dairy_r <- from_lower(c(
  33.300000,
  -0.461572, 0.078750,
  -0.155199, 0.020748, 0.019969,
  0.282058, 0.006194, 0.004445, 1.404000,
  0.743864, -0.004333, -0.002447, 0.091772, 0.799875,
  0.304438, 0.005775, 0.005817, 0.174387, 0.103696, 1.185800))
dairy_prior <- from_lower(c(
  0.30,
  -0.45, 0.50,
  -0.30, 0.75, 0.45,
  0.25, 0.05, 0.10, 0.10,
  0.40, -0.10, -0.05, 0.50, 0.05,
  0.10, 0.05, 0.10, 0.45, 0.20, 0.08))
dairy_weights <- c(1, 0.8, 0.8, 0.3, 0.5, 0.4)

# The bending with its warnings kept aside: list(value, warnings).
quietly <- function(expr) {
  ws <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    ws[[length(ws) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = ws)
}

# x without its class, attributes, trait names and dimnames, at every depth.
without_names <- function(x) {
  if (is.list(x)) {
    out <- lapply(x, without_names)
    # The names themselves, where the result keeps them.
    if ("trait_names" %in% names(x)) out["trait_names"] <- list(NULL)
    return(`attributes<-`(out, list(names = names(x))))
  }
  if (!is.null(x)) {
    names(x) <- NULL
    dimnames(x) <- NULL
  }
  x
}
