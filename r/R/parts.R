#' Read a parts table
#'
#' Reads the estimates of part analyses from a CSV file with the columns `analysis`,
#' `component` (`genetic`, `residual` or `prior`), `trait_1`, `trait_2`, `estimate` and
#' optionally `se` and `weight` (any order and letter case, quoted fields, UTF-8).
#'
#' @param path The file.
#' @return A data.frame with all seven columns (`se` NA and `weight` 1 where not given).
#'   An unreadable table is an error naming the file, the line and the column.
#' @export
read_parts <- function(path) {
  bytes <- readBin(path, "raw", file.info(path)$size)
  text <- rawToChar(bytes)
  Encoding(text) <- "UTF-8"
  out <- read_parts_core(text, path)
  if (!is.null(out$error)) stop(out$error, call. = FALSE)
  as.data.frame(out, stringsAsFactors = FALSE)
}

#' Pool part analyses
#'
#' Pools each component of a parts table on its own: by maximum likelihood (`"ml"`,
#' each part a Wishart draw of its block) or by the weighted mean of each element
#' (`"mean"`).
#'
#' @param parts A data.frame as [read_parts()] gives, or the path of a parts table.
#' @param method `"ml"` or `"mean"`.
#' @param bend_parts Bend each genetic part that is not positive semidefinite toward its
#'   residual part first, by the smallest grid factor that makes it so.
#' @return A list: `genetic`, `residual` and `prior` (NULL without prior rows) as matrices
#'   with dimnames, and `pooling`, what pooling did (per component the iterations, the
#'   log-likelihood, whether it converged, the smallest eigenvalue, the unobserved pairs
#'   and the largest spread; the traits of one component only; the bent parts).
#' @export
pool <- function(parts, method = "ml", bend_parts = FALSE) {
  if (is.character(parts)) parts <- read_parts(parts)
  if (!is.data.frame(parts)) stop("parts must be a data.frame or a path", call. = FALSE)
  if (!method %in% c("ml", "mean")) stop('the method must be "ml" or "mean"', call. = FALSE)
  names(parts) <- tolower(names(parts))
  missing <- setdiff(c("analysis", "component", "trait_1", "trait_2", "estimate"), names(parts))
  if (length(missing)) stop("the parts table has no column ", paste0('"', missing, '"', collapse = ", "), call. = FALSE)
  n <- nrow(parts)
  se <- if (is.null(parts$se)) rep(NA_real_, n) else as.numeric(parts$se)
  weight <- if (is.null(parts$weight)) rep(1, n) else as.numeric(parts$weight)
  out <- pool_core(as.character(parts$analysis), tolower(as.character(parts$component)), as.character(parts$trait_1),
                   as.character(parts$trait_2), as.numeric(parts$estimate), se, weight, method, isTRUE(bend_parts))
  if (!is.null(out$error)) stop(out$error, call. = FALSE)
  diagnostics <- function(c) c[setdiff(names(c), c("matrix", "se"))]
  list(genetic = out$genetic$matrix, residual = out$residual$matrix,
       prior = if (is.null(out$prior)) NULL else out$prior$matrix,
       pooling = list(method = out$method, analyses = out$analyses, genetic = diagnostics(out$genetic),
                      residual = diagnostics(out$residual), genetic_only_traits = out$genetic_only_traits,
                      residual_only_traits = out$residual_only_traits, bent_parts = out$bent_parts,
                      genetic_se = out$genetic$se))
}

#' Export bent matrices for another program
#'
#' @param result A result of [bend()].
#' @param format `"csv"` (both matrices with names), `"blupf90"` (full rows under a
#'   parameter file's keywords) or `"asreml"` (row-wise lower triangles of `us()`
#'   starting values).
#' @return The text, lines ended by line feeds.
#' @export
export <- function(result, format = "csv") {
  g <- result$matrices$genetic_bent
  out <- export_core(unname(g), unname(result$matrices$residual), rownames(g), format)
  if (!is.null(out$error)) stop(out$error, call. = FALSE)
  out$text
}
