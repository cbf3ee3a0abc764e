#' Show a bending
#'
#' Shows the procedure and the bending factor (and how it was chosen), the genetic
#' parameters before and after bending, the eigenvalues of \eqn{R^{-1} G}, how far
#' bending moved G and the warnings, in about 40 lines at most whatever the number of
#' traits. Up to 6 traits the parameters are shown as the console program's report lays
#' them out (heritabilities on the diagonal, genetic correlations below it, phenotypic
#' correlations above it); beyond, the heritabilities of the first 10 traits and the
#' range of the rest. [summary.vcshrink()] and [as.data.frame.vcshrink()] give every
#' trait and every element.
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
  if (x$traits <= 6L) {
    cat("\nParameters before bending (h2 on the diagonal, rg below, rp above):\n")
    print(parameter_table(x$parameters_before), digits = digits)
    cat("\nParameters after bending:\n")
    print(parameter_table(x$parameters_after), digits = digits)
  } else {
    h <- summary(x)
    shown <- utils::head(h, 10L)
    cat(sprintf("\nHeritabilities%s:\n", if (x$traits > 10L) " of the first 10 traits" else ""))
    tab <- cbind(before = fmt(shown$heritability_before), after = fmt(shown$heritability_after))
    rownames(tab) <- shown$trait
    print(noquote(tab), right = TRUE)
    if (x$traits > 10L) {
      rest <- h[-seq_len(10L), ]
      cat(sprintf("  the other %d: before %s, after %s (summary() gives each)\n", nrow(rest),
                  range_text(rest$heritability_before, fmt), range_text(rest$heritability_after, fmt)))
    }
    below <- lower.tri(x$parameters_before$genetic_correlations)
    cat(sprintf("Genetic correlations: before %s, after %s\n",
                range_text(x$parameters_before$genetic_correlations[below], fmt),
                range_text(x$parameters_after$genetic_correlations[below], fmt)))
  }
  e <- x$eigenvalues
  cat("\nEigenvalues of R^-1 G")
  if (is.null(e$before)) {
    cat(sprintf(": not formed (%s); mean %s\n",
                if (isTRUE(e$residual_positive_definite)) "too large to form" else "R is not positive definite",
                fmt(e$mean)))
  } else {
    cat(sprintf(" (mean %s)\n", fmt(e$mean)))
    cat("  before:", few(e$before, fmt), "\n")
    cat("  after: ", few(e$after, fmt), "\n")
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
  w <- attr(x, "warnings")
  if (length(w) > 0L) {
    cat(sprintf("\nWarnings (%d):\n", length(w)))
    for (one in utils::head(w, 3L)) cat(" ", strtrim(one$text, max(20L, getOption("width") - 4L)), "\n")
    if (length(w) > 3L) cat(sprintf("  and %d more: attr(x, \"warnings\")\n", length(w) - 3L))
  }
  invisible(x)
}

# The values of v, or the first and last five where there are more than ten.
few <- function(v, fmt) {
  if (length(v) <= 10L) return(fmt(v))
  c(fmt(utils::head(v, 5L)), sprintf("... (%d more) ...", length(v) - 10L), fmt(utils::tail(v, 5L)))
}

range_text <- function(v, fmt) {
  v <- v[is.finite(v)]
  if (length(v) == 0L) return("-")
  r <- range(v)
  sprintf("%s to %s", fmt(r[1L]), fmt(r[2L]))
}

#' Heritabilities of a bending, trait by trait
#'
#' @param object A result of [bend()].
#' @param ... Not used.
#' @return A data frame with one row per trait: `trait` (its name, or its number),
#'   `heritability_before` and `heritability_after`, `genetic_variance_before` and
#'   `genetic_variance_after` (the diagonal of the full additive genetic matrix, G over
#'   the coefficient of relationship, before and after bending) and
#'   `phenotypic_variance`.
#' @examples
#' b <- bend(matrix(c(0.3, 0.1, 0.1, 0.2), 2), matrix(c(0.7, 0.15, 0.15, 0.8), 2), factor = 0.3)
#' summary(b)
#' @export
summary.vcshrink <- function(object, ...) {
  traits <- rownames(object$matrices$genetic)
  if (is.null(traits)) traits <- as.character(seq_len(object$traits))
  data.frame(trait = traits,
             heritability_before = unname(object$parameters_before$heritabilities),
             heritability_after = unname(object$parameters_after$heritabilities),
             genetic_variance_before = unname(diag(object$matrices$genetic_full)),
             genetic_variance_after = unname(diag(object$matrices$genetic_full_bent)),
             phenotypic_variance = unname(diag(object$matrices$phenotypic)),
             stringsAsFactors = FALSE)
}

#' Every element that bending changed, in long form
#'
#' @param x A result of [bend()].
#' @param row.names,optional Not used (the generic's arguments).
#' @param ... Not used.
#' @return A data frame with one row per element that bending changed: of G (`what`
#'   `"covariance"`, the lower triangle with the diagonal, on the scale of the input)
#'   and of the genetic correlations (`"genetic_correlation"`, below the diagonal).
#'   Columns: `what`, `row` and `column` (row >= column), `trait_row` and
#'   `trait_column` (the trait names, or `NA`), `before`, `after` and `change` (after
#'   minus before). Elements that bending left as they were are not listed.
#' @examples
#' b <- bend(matrix(c(0.3, 0.1, 0.1, 0.2), 2), matrix(c(0.7, 0.15, 0.15, 0.8), 2), factor = 0.3)
#' as.data.frame(b)
#' @export
as.data.frame.vcshrink <- function(x, row.names = NULL, optional = FALSE, ...) {
  part <- function(what, before, after, diagonal) {
    keep <- lower.tri(before, diag = diagonal)
    idx <- which(keep, arr.ind = TRUE)
    idx <- idx[order(idx[, 1L], idx[, 2L]), , drop = FALSE]
    b <- before[idx]
    a <- after[idx]
    changed <- !(b == a & !is.na(b == a)) & !(is.na(a) & is.na(b))
    idx <- idx[changed, , drop = FALSE]
    names <- rownames(before)
    data.frame(what = rep(what, nrow(idx)), row = unname(idx[, 1L]), column = unname(idx[, 2L]),
               trait_row = if (is.null(names)) rep(NA_character_, nrow(idx)) else names[idx[, 1L]],
               trait_column = if (is.null(names)) rep(NA_character_, nrow(idx)) else names[idx[, 2L]],
               before = b[changed], after = a[changed], change = a[changed] - b[changed],
               stringsAsFactors = FALSE)
  }
  rbind(part("covariance", x$matrices$genetic, x$matrices$genetic_bent, TRUE),
        part("genetic_correlation", x$parameters_before$genetic_correlations,
             x$parameters_after$genetic_correlations, FALSE))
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
