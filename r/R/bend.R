#' Bend a genetic (co)variance matrix toward the residual matrix
#'
#' Replaces the genetic (co)variance matrix G by \eqn{(1 - f) G + f m R}, where R is
#' the residual matrix and \eqn{m} the mean eigenvalue of \eqn{R^{-1} G}: every
#' eigenvalue of \eqn{R^{-1} G} is drawn toward their mean by the fraction \eqn{f}.
#' With `factor` given, that factor is used (the fixed procedure). Without it, the
#' factors 0.000, 0.001, ..., 1.000 are tried and the one kept whose bent matrices give
#' the selection index that correlates best with the trait-weighted aggregate genotype,
#' judged under the prior genetic parameters `prior` (the optimized procedure).
#'
#' @section Matrices:
#' `G`, `R` and `prior` each take one of three forms:
#' * a full symmetric numeric matrix (a data frame, or a matrix of the Matrix package,
#'   dense or sparse, is taken as its ordinary matrix); one whose
#'   every element above the diagonal is 0, and not every one below it, is read as a
#'   lower triangle;
#' * a square numeric matrix whose every element above the diagonal is `NA`: its lower
#'   triangle;
#' * a numeric vector holding the lower triangle row by row, as the console program's
#'   input file does: `G[1,1], G[2,1], G[2,2], G[3,1], ...`.
#'
#' A lower triangle is mirrored. A full matrix must equal its transpose exactly: the
#' first pair of elements that differ is named in the error. The trait names are taken
#' from the row or column names of `G`, else of `R`, else of `prior`; where two
#' matrices both have names they must agree (checked once their sizes and forms are
#' known to fit: the error lists the names that differ, and says so where one set looks
#' like what `read.csv()` makes of the other without `check.names = FALSE`). They name
#' the rows and columns of every matrix of the result and the elements of every
#' per-trait vector.
#'
#' @param G The additive genetic (co)variance component of the analysis: the sire
#'   component of a halfsib analysis, the additive genetic (co)variance matrix of an
#'   animal model.
#' @param R The residual (co)variance component, of the same size.
#' @param coefficient The coefficient of relationship of the analysis: 0.25 for a
#'   halfsib analysis, 0.5 for a fullsib analysis, 1 for an animal model. G divided by
#'   it is the full additive genetic matrix. Greater than 0.
#' @param factor The bending factor, from 0 to 1, for the fixed procedure; `NULL` for
#'   the optimized procedure.
#' @param prior The prior genetic parameters for the optimized procedure: heritabilities
#'   on the diagonal, genetic correlations off it. Needed without `factor`, refused
#'   with it.
#' @param weights The economic weight of each trait for the optimized procedure, in
#'   the order of the traits (or named by trait); `NULL` for equal weights (1 each).
#' @param positive_definite `TRUE` to accept only factors that leave G positive
#'   definite: a fixed factor that does not is an error, and the search chooses among
#'   the factors that do.
#' @param method The search of the optimized procedure: `"exact"` (every grid factor's
#'   matrices inverted, in the console program's order of operations; up to 30 traits,
#'   refused beyond) or `"canonical"` (one decomposition, then each factor in the
#'   canonical basis of G and R; any number of traits up to 2000); `NULL` for the exact
#'   one up to 30 traits and the canonical one beyond, as the console program searches.
#'   Up to 30 traits the canonical search's scores equal the exact ones within about
#'   1e-12 of the largest, so it chooses the same factor except where two grid scores
#'   tie that closely; it adds `continuous_bending_factor` and `continuous_score` to
#'   `search`, and an R that is not positive definite ends it with a
#'   `vcshrink_singular_error` (status 2).
#' @param quiet `TRUE` to signal none of the program's warnings; they are kept in the
#'   result's attribute `"warnings"` (or the error's `warnings`) either way. A loop over
#'   many replicates wants it.
#'
#' @return A list of class `"vcshrink"` with the keys and nesting of the console
#'   program's JSON summary: `traits`, `coefficient`, `procedure`, `bending_factor`,
#'   `weights`, `matrices` (`genetic`, `residual`, `prior`, `genetic_full`,
#'   `phenotypic`, `genetic_bent`, `genetic_full_bent`, `phenotypic_bent`),
#'   `parameters_before` and `parameters_after` (`heritabilities`,
#'   `genetic_correlations`, `phenotypic_correlations`, `zeroed_traits`,
#'   `zeroed_pairs`), `eigenvalues` (`residual_positive_definite`, `mean`, `before`,
#'   `after`, `bent_positive_definite`, `smallest_positive_definite_factor`), `search`
#'   (optimized procedure: `scores` of the 1001 grid factors, `best_index`,
#'   `best_score`, with the canonical search `continuous_bending_factor` and
#'   `continuous_score`, ...; `NULL` for the fixed procedure) and `deviation` (how far
#'   bending moved the elements of G, `covariance`, and of the genetic correlations,
#'   `correlation`: the largest absolute change and where, the mean absolute change,
#'   the root mean square change and the correlation of the elements before and
#'   after), and `warnings` (each as the summary lists it: `kind`, `class`, `source` and
#'   `line`, both `NULL`, and `text`). Where the summary writes
#'   `null` for a number that is not finite, the list holds the number (`NaN`, `Inf`).
#'   The warnings, as data, are in the attribute `"warnings"`; the search that ran,
#'   `"exact"` or `"canonical"`, in the attribute `"method"` (`NULL` for the fixed
#'   procedure).
#'
#' @section Conditions:
#' Input that cannot be bent is an error of class `vcshrink_error` (with `status`,
#' the console program's exit status for the same problem, and the program's
#' diagnostic as its message); a matrix that cannot be inverted has class
#' `vcshrink_singular_error` as well, a search that can choose no factor
#' `vcshrink_no_factor_error`, input of the wrong form `vcshrink_input_error`. Each of
#' the program's warnings is an R warning of class `vcshrink_warning` with its `code`
#' and the `traits` it names. The warnings given before an error are signalled before
#' it, as the program writes them before its diagnostic (with `quiet = TRUE` none is
#' signalled; the error's `warnings` holds them).
#'
#' @seealso [summary.vcshrink()] for the heritabilities of every trait as a data frame,
#'   [as.data.frame.vcshrink()] for every changed element, [print.vcshrink()],
#'   [plot.vcshrink()]; `vignette("vcshrink")` for a whole workflow.
#'
#' @examples
#' G <- matrix(c(0.30, 0.10, 0.10, 0.20), 2, dimnames = list(c("milk", "fat"), c("milk", "fat")))
#' R <- matrix(c(0.70, 0.15, 0.15, 0.80), 2)
#' fixed <- bend(G, R, factor = 0.3)
#' fixed$matrices$genetic_bent
#' prior <- c(0.30, 0.40, 0.25)   # lower triangle: h2 milk, rg, h2 fat
#' best <- bend(G, R, prior = prior)
#' best$bending_factor
#' print(best)
#' @export
bend <- function(G, R, coefficient = 1, factor = NULL, prior = NULL, weights = NULL,
                 positive_definite = FALSE, method = NULL, quiet = FALSE) {
  # Double matrices (or lower-triangle vectors) whose names agree, and plain numbers and
  # flags, as a loop over replicates passes them: checked and bent in one compiled call.
  # Every other form, and every argument that is wrong, comes back NULL, to be converted
  # and checked here, where the errors are named.
  out <- bend_plain(G, R, prior, coefficient, factor, weights, positive_definite, method, quiet)
  if (is.null(out)) {
    out <- bend_converted(G, R, coefficient, factor, prior, weights, positive_definite, method, quiet)
  }
  if (!inherits(out, "vcshrink")) {
    # The warnings given before an error come first, as the console program writes them
    # before its diagnostic.
    if (!quiet) signal_warnings(out$warnings)
    bend_error(out$error, out$warnings)
  }
  if (!quiet) signal_warnings(attr(out, "warnings", exact = TRUE))
  out
}

# bend() for arguments in any form: each converted and checked, then bent.
bend_converted <- function(G, R, coefficient, factor, prior, weights, positive_definite, method, quiet) {
  g <- trait_matrix(G, "G")
  r <- trait_matrix(R, "R")
  p <- if (is.null(prior)) NULL else trait_matrix(prior, "prior")
  # Names that do not agree are an error only once the sizes and forms, which the
  # bending checks first, are known to fit: a wrong size is the likelier mistake.
  named <- trait_names(list(g, r, p), c("G", "R", "prior"))
  names <- named$names

  if (!is.numeric(coefficient) || length(coefficient) != 1L) {
    input_error("the coefficient of relationship must be one number")
  }
  if (!is.null(factor) && (!is.numeric(factor) || length(factor) != 1L)) {
    input_error("the bending factor must be one number, or NULL for the optimized procedure")
  }
  if (!is.null(weights)) {
    if (!is.numeric(weights)) input_error("the trait weights must be a numeric vector")
    weights <- weights_in_trait_order(weights, names)
  }
  if (!is.logical(positive_definite) || length(positive_definite) != 1L || is.na(positive_definite)) {
    input_error("positive_definite must be TRUE or FALSE")
  }
  if (!is.logical(quiet) || length(quiet) != 1L || is.na(quiet)) input_error("quiet must be TRUE or FALSE")
  if (is.null(method)) {
    method <- ""
  } else if (!is.character(method) || length(method) != 1L || !method %in% c("exact", "canonical")) {
    input_error("the method must be \"exact\" or \"canonical\", or NULL for the default")
  }

  out <- bend_core(g$values, g$lower, r$values, r$lower,
                   if (is.null(p)) NULL else p$values, !is.null(p) && p$lower,
                   as.double(coefficient), if (is.null(factor)) NULL else as.double(factor),
                   if (is.null(weights)) NULL else as.double(weights), positive_definite, method,
                   if (is.null(names)) NULL else as.character(names))
  # Names that differ are the error where the bending found none.
  if (inherits(out, "vcshrink") && !is.null(named$problem)) input_error(named$problem)
  out
}

signal_warnings <- function(warnings) {
  for (w in warnings) {
    warning(structure(class = c("vcshrink_warning", "warning", "condition"),
                      list(message = w$text, call = NULL, code = w$code, traits = w$traits)))
  }
}

# A matrix argument as a numeric matrix and whether only its lower triangle is to be
# read, with its trait names (NULL for none).
trait_matrix <- function(x, what) {
  if (is.data.frame(x) || inherits(x, "Matrix")) x <- as.matrix(x)
  if (!is.numeric(x) && !(is.logical(x) && all(is.na(x)))) {
    input_error(sprintf("%s must be a numeric matrix or a numeric vector holding its lower triangle", what))
  }
  if (is.null(dim(x))) {
    # The lower triangle row by row: n (n + 1) / 2 numbers for n traits.
    len <- length(x)
    n <- as.integer(round((sqrt(8 * len + 1) - 1) / 2))
    if (len == 0L || n * (n + 1L) / 2L != len) {
      input_error(sprintf("%s holds %d numbers, which is no lower triangle: n traits take n (n + 1) / 2 numbers",
                          what, len))
    }
    m <- matrix(NA_real_, n, n)
    m[upper.tri(m, diag = TRUE)] <- as.double(x)   # row i of the lower triangle is column i of the upper one
    return(list(values = t(m), lower = TRUE, names = NULL))
  }
  if (length(dim(x)) != 2L) {
    input_error(sprintf("%s must be a matrix, not an array of %d dimensions", what, length(dim(x))))
  }
  if (max(dim(x)) > 65536L) {
    input_error(sprintf("%s is too large: %d rows of %d values", what, nrow(x), ncol(x)))
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  lower <- FALSE
  if (anyNA(x) && nrow(x) == ncol(x) && nrow(x) > 1L) {
    upper <- x[upper.tri(x)]
    lower <- all(is.na(upper) & !is.nan(upper))
  }
  list(values = x, lower = lower, names = names_of(x, what))
}

# The trait names of a matrix: its row names, else its column names; both must agree.
names_of <- function(x, what) {
  dn <- dimnames(x)
  if (is.null(dn)) return(NULL)
  rn <- dn[[1L]]
  cn <- dn[[2L]]
  if (!is.null(rn) && !is.null(cn) && !identical(rn, cn)) {
    input_error(sprintf("the row and column names of %s name different traits", what))
  }
  if (is.null(rn)) cn else rn
}

# list(names, problem): the trait names of the first matrix that has them, and where
# another's differ, the error that says how (NULL for none).
trait_names <- function(ms, what) {
  names <- NULL
  from <- NULL
  for (k in seq_along(ms)) {
    n <- ms[[k]]$names
    if (is.null(n)) next
    if (is.null(names)) {
      names <- n
      from <- what[k]
    } else if (!identical(n, names)) {
      return(list(names = names, problem = names_differ(names, n, from, what[k])))
    }
  }
  list(names = names, problem = NULL)
}

# The error for the trait names a of x and b of y that differ: the first few pairs that
# differ, and a hint where one set is what read.csv() makes of the other.
names_differ <- function(a, b, x, y) {
  quote <- function(v) paste0("\"", v, "\"")
  if (length(a) != length(b)) {
    pairs <- sprintf("%s names %s, %s %s", x, toString(quote(a)), y, toString(quote(b)))
  } else {
    k <- which(a != b)
    shown <- utils::head(k, 5L)
    pairs <- paste(sprintf("trait %d: %s in %s, %s in %s", shown, quote(a[shown]), x, quote(b[shown]), y),
                   collapse = "; ")
    if (length(k) > length(shown)) pairs <- sprintf("%s; and %d more", pairs, length(k) - length(shown))
  }
  text <- sprintf("the trait names of %s and %s differ: %s", x, y, pairs)
  if (length(a) == length(b) && (identical(make.names(a), b) || identical(make.names(b), a))) {
    text <- paste(text, "(read.csv() changes names such as \"fat yield\" to \"fat.yield\":",
                  "read the file with check.names = FALSE)")
  }
  text
}

# Named weights follow the trait names; unnamed ones are in trait order.
weights_in_trait_order <- function(weights, names) {
  wn <- names(weights)
  weights <- as.double(weights)
  if (is.null(wn) || is.null(names)) return(weights)
  if (length(wn) != length(names) || anyDuplicated(wn) || !setequal(wn, names)) {
    input_error("the names of the trait weights are not the trait names")
  }
  weights[match(names, wn)]
}

input_error <- function(text) {
  stop(structure(class = c("vcshrink_input_error", "vcshrink_error", "error", "condition"),
                 list(message = text, call = NULL, status = 1L, notice = "")))
}

bend_error <- function(e, warnings = list()) {
  kind <- switch(as.character(e$status), "2" = "vcshrink_singular_error", "3" = "vcshrink_no_factor_error",
                 "vcshrink_input_error")
  stop(structure(class = c(kind, "vcshrink_error", "error", "condition"),
                 list(message = e$diagnostic, call = NULL, status = e$status, notice = e$notice,
                      warnings = warnings)))
}
