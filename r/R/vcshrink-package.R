#' vcshrink: bend a genetic (co)variance matrix toward the residual matrix
#'
#' [bend()] bends an additive genetic (co)variance matrix G toward a multiple of the
#' residual matrix R, with a typed bending factor or one chosen for the accuracy of a
#' selection index, and returns every number the console program's summary holds.
#'
#' @keywords internal
#' @useDynLib vcshrink, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
