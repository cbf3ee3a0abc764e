#' Show a bending
#'
#' Shows the procedure and the bending factor, the genetic parameters before and after
#' bending (heritabilities on the diagonal, genetic correlations below it, phenotypic
#' correlations above it, as in the console program's report), the eigenvalues of
#' \eqn{R^{-1} G} and how far bending moved G.
#'
#' @param x A result of [bend()].
#' @param digits Significant digits of the figures shown.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @export
print.vcshrink <- function(x, digits = 4L, ...) {
  fmt <- function(v) format(signif(v, digits), digits = digits)
  cat(sprintf("vcshrink: %s procedure, %d trait%s, coefficient of relationship %s\n", x$procedure, x$traits,
              if (x$traits == 1L) "" else "s", fmt(x$coefficient)))
  if (is.null(x$search)) {
    cat(sprintf("Bending factor: %s (fixed)\n", fmt(x$bending_factor)))
  } else {
    s <- x$search
    cat(sprintf("Bending factor: %.3f (optimized; score %s)\n", x$bending_factor, fmt(s$best_score)))
    if (isTRUE(s$restriction_applied)) {
      cat(sprintf("  best of the whole grid: %.3f (score %s), not positive definite\n",
                  s$unrestricted_bending_factor, fmt(s$unrestricted_score)))
    }
  }
  cat("\nParameters before bending (h2 on the diagonal, rg below, rp above):\n")
  print(parameter_table(x$parameters_before), digits = digits)
  cat("\nParameters after bending:\n")
  print(parameter_table(x$parameters_after), digits = digits)
  e <- x$eigenvalues
  cat("\nEigenvalues of R^-1 G")
  if (is.null(e$before)) {
    cat(sprintf(": not formed (%s); mean %s\n",
                if (isTRUE(e$residual_positive_definite)) "too large to form" else "R is not positive definite",
                fmt(e$mean)))
  } else {
    cat(sprintf(" (mean %s)\n", fmt(e$mean)))
    cat("  before:", fmt(e$before), "\n")
    cat("  after: ", fmt(e$after), "\n")
    cat(sprintf("  bent G positive definite: %s", if (isTRUE(e$bent_positive_definite)) "yes" else "no"))
    if (!is.null(e$smallest_positive_definite_factor)) {
      cat(sprintf("; from bending factor %.3f on", e$smallest_positive_definite_factor))
    }
    cat("\n")
  }
  cat("\nChange by bending (bent - given), of G and of the genetic correlations:\n")
  d <- x$deviation
  figure <- function(s) {
    at <- s$largest_absolute_change_at
    c(fmt(s$largest_absolute_change), if (is.null(at)) "-" else sprintf("(%d, %d)", at[1L], at[2L]),
      fmt(s$mean_absolute_change), fmt(s$root_mean_square_change), fmt(s$correlation))
  }
  tab <- cbind(`G (covariances)` = figure(d$covariance), `genetic correlations` = figure(d$correlation))
  rownames(tab) <- c("largest |change|", "at (row, column)", "mean |change|", "root mean square",
                     "correlation")
  print(noquote(tab), right = TRUE)
  invisible(x)
}

# The report's layout of a parameter table: heritabilities on the diagonal, genetic
# correlations below it, phenotypic correlations above it.
parameter_table <- function(p) {
  m <- p$genetic_correlations
  m[upper.tri(m)] <- p$phenotypic_correlations[upper.tri(m)]
  diag(m) <- p$heritabilities
  m
}

#' Draw a bending
#'
#' Draws the eigenvalues of \eqn{R^{-1} G} before bending (open circles) and after
#' (filled), each one's move as a line and zero as a dashed red line; for the
#' optimized procedure beside them the score of every bending factor from 0 to 1, the
#' chosen factor in red and the factors that leave G positive definite shaded green.
#'
#' @param x A result of [bend()].
#' @param ... Passed to the score curve's [graphics::plot()].
#' @return `x`, invisibly.
#' @export
plot.vcshrink <- function(x, ...) {
  optimized <- !is.null(x$search)
  old <- graphics::par(mfrow = c(1L, if (optimized) 2L else 1L))
  on.exit(graphics::par(old))
  e <- x$eigenvalues
  if (is.null(e$before)) {
    graphics::plot.new()
    graphics::title(main = "Eigenvalues of R^-1 G")
    graphics::text(0.5, 0.5, if (isTRUE(e$residual_positive_definite)) "could not be formed"
                             else "R is not positive definite")
  } else {
    k <- seq_along(e$before)
    range <- range(c(e$before, e$after, 0), finite = TRUE)
    graphics::plot(k, e$before, ylim = range, xlab = "eigenvalue (ascending)", ylab = "value",
                   main = "Eigenvalues of R^-1 G", xaxt = "n")
    graphics::axis(1, at = k)
    graphics::segments(k, e$before, k, e$after, col = "grey40")
    graphics::points(k, e$after, pch = 19)
    graphics::abline(h = 0, lty = 2, col = "red")
    graphics::legend("topleft", legend = c("before", sprintf("after (f = %.3f)", x$bending_factor)),
                     pch = c(1, 19), bty = "n")
  }
  if (optimized) {
    s <- x$search
    f <- seq(0, 1000) * 0.001
    scores <- s$scores
    scores[!is.finite(scores)] <- NA
    graphics::plot(f, scores, type = "n", xlab = "bending factor", ylab = "score",
                   main = "Index accuracy under the prior", ...)
    pd <- e$smallest_positive_definite_factor
    if (!is.null(pd)) {
      usr <- graphics::par("usr")
      graphics::rect(pd, usr[3], usr[2], usr[4], col = "#d8f0d8", border = NA)
    }
    graphics::lines(f, scores)
    graphics::abline(v = x$bending_factor, col = "red")
    if (isTRUE(s$restriction_applied)) graphics::abline(v = s$unrestricted_bending_factor, col = "grey50")
  }
  invisible(x)
}
