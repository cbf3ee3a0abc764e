# Running the console program on the same matrices and answers, and comparing its JSON
# summary with a result of bend() double for double.

# The console program named by VCSHRINK_PROGRAM, or a skip that says why not.
console_program <- function() {
  p <- Sys.getenv("VCSHRINK_PROGRAM")
  if (!nzchar(p) || !file.exists(p)) {
    skip("VCSHRINK_PROGRAM names no console program: the agreement with it is not tested")
  }
  if (!requireNamespace("jsonlite", quietly = TRUE)) skip("jsonlite is not installed")
  normalizePath(p)
}

# Runs the program in dir with the answers (a character vector, one per line) and the
# options: list(status, summary (parsed, or NULL), warnings, diagnostic).
run_program <- function(program, dir, answers, options = character()) {
  writeLines(answers, file.path(dir, "answers"))
  unlink(file.path(dir, c("run.json", "stderr")))
  owd <- setwd(dir)
  on.exit(setwd(owd))
  status <- system2(program, c("--summary", "run.json", options), stdin = "answers", stdout = FALSE,
                    stderr = "stderr")
  err <- readLines("stderr")
  err <- err[!err %in% c("Program Completed", "Press Enter to Continue.")]
  list(status = status,
       summary = if (status == 0L) jsonlite::fromJSON("run.json", simplifyVector = FALSE) else NULL,
       warnings = sub("^warning: ", "", grep("^warning: ", err, value = TRUE)),
       diagnostic = grep("^warning: ", err, value = TRUE, invert = TRUE))
}

# The places where the result r of bend() and the parsed summary j differ, as paths;
# empty when they hold the same keys in the same order and the same doubles, bit for
# bit (a summary's null is a number that is not finite). The title is not compared:
# bend() takes none.
differences <- function(r, j, path = "") {
  if (is.list(j) && !is.null(names(j))) {
    if (!is.list(r) || !identical(names(r), names(j))) {
      return(sprintf("%s: keys %s, expected %s", path, toString(names(r)), toString(names(j))))
    }
    keys <- setdiff(names(j), "title")
    return(unlist(lapply(keys, function(k) differences(r[[k]], j[[k]], paste0(path, "/", k)))))
  }
  if (is.null(j)) {
    if (is.null(r) || (is.numeric(r) && length(r) == 1L && !is.finite(r))) return(character())
    return(sprintf("%s: %s, expected null", path, format(r)))
  }
  if (is.list(j)) {
    if (is.matrix(r)) {
      if (nrow(r) != length(j)) return(sprintf("%s: %d rows, expected %d", path, nrow(r), length(j)))
      return(unlist(lapply(seq_along(j), function(i) differences(unname(r[i, ]), j[[i]], sprintf("%s[%d]", path, i)))))
    }
    if (length(r) != length(j)) {
      return(sprintf("%s: %d values, expected %d", path, length(r), length(j)))
    }
    # A list of objects (the warnings) keeps each element's names; a vector's are dropped.
    element <- function(i) if (is.list(r)) r[[i]] else unname(r[[i]])
    return(unlist(lapply(seq_along(j), function(i) differences(element(i), j[[i]], sprintf("%s[%d]", path, i)))))
  }
  same <- if (is.numeric(j)) {
    is.numeric(r) && length(r) == 1L && is.finite(r) && identical(as.double(r), as.double(j)) &&
      (r != 0 || identical(1 / as.double(r), 1 / as.double(j)))
  } else {
    identical(r, j)
  }
  if (same) character() else sprintf("%s: %s, expected %s", path, format(r, digits = 17), format(j, digits = 17))
}

# bend() with its warnings and error kept: list(result, warnings, error).
bend_caught <- function(...) {
  ws <- character()
  res <- tryCatch(withCallingHandlers(bend(...), warning = function(w) {
    ws[[length(ws) + 1L]] <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }), vcshrink_error = function(e) e)
  if (inherits(res, "vcshrink_error")) list(result = NULL, warnings = ws, error = res)
  else list(result = res, warnings = ws, error = NULL)
}

# Expects bend() and the program to agree: the same summary, warnings, or error.
expect_agreement <- function(ours, theirs, label) {
  if (theirs$status == 0L) {
    expect_null(ours$error, label = label)
    if (is.null(ours$error)) {
      d <- differences(unclass(ours$result), theirs$summary)
      expect(length(d) == 0L, sprintf("%s: %s", label, paste(utils::head(d, 5L), collapse = "; ")))
    }
    expect_identical(ours$warnings, theirs$warnings, label = label)
  } else {
    # The warnings the program writes before its diagnostic come before the error.
    expect_false(is.null(ours$error), label = label)
    if (!is.null(ours$error)) {
      expect_identical(ours$error$status, as.integer(theirs$status), label = label)
      expect_identical(conditionMessage(ours$error), theirs$diagnostic, label = label)
      expect_identical(ours$warnings, theirs$warnings, label = label)
    }
  }
}

# A lower triangle as the input file's rows, from the exact decimal texts of its values.
triangle_lines <- function(text) {
  n <- as.integer(round((sqrt(8 * length(text) + 1) - 1) / 2))
  ends <- cumsum(seq_len(n))
  vapply(seq_len(n), function(i) paste(text[(ends[i] - i + 1L):ends[i]], collapse = " "), "")
}
