# Part analyses in R: the documented example, and the pooled matrices bit for bit those of
# the console program's summary.

test_that("docs/parts.md's R example pools, bends and exports the bundled table", {
  source_dir <- Sys.getenv("VCSHRINK_SOURCE_DIR")
  if (!nzchar(source_dir)) skip("VCSHRINK_SOURCE_DIR names no source tree")
  examples <- file.path(source_dir, "examples")
  # The r block of the section "## R", run from the source tree as the page is read.
  lines <- readLines(file.path(source_dir, "docs/parts.md"), encoding = "UTF-8")
  start <- which(lines == "## R")
  first <- start + which(lines[-seq_len(start)] == "```r")[1]
  last <- first + which(lines[-seq_len(first)] == "```")[1]
  code <- lines[(first + 1L):(last - 1L)]
  env <- new.env(parent = globalenv())
  old <- setwd(source_dir)
  on.exit(setwd(old))
  output <- capture.output(source(exprs = parse(text = code), local = env, print.eval = TRUE))
  expect_true(any(grepl("!genetic us() starting values", output, fixed = TRUE)))
  expect_identical(rownames(env$b$matrices$genetic_bent)[1:2], c("milk", "fat"))

  program <- console_program()
  dir <- tempfile("parts")
  dir.create(dir)
  status <- system2(program, c("--parts", shQuote(file.path(examples, "dairy-ten-traits.parts.csv")), "--report",
                               shQuote(file.path(dir, "r.txt")), "--coefficient", "1", "--fixed", "0", "--summary",
                               shQuote(file.path(dir, "s.json"))), stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  s <- jsonlite::fromJSON(file.path(dir, "s.json"), simplifyVector = TRUE)
  expect_identical(unname(env$pooled$genetic), s$matrices$genetic)
  expect_identical(unname(env$pooled$residual), s$matrices$residual)
  expect_identical(s$trait_names, rownames(env$pooled$genetic))
})

test_that("a bad parts table is an error naming the file, line and column", {
  path <- tempfile(fileext = ".csv")
  writeLines(c("analysis,component,trait_1,trait_2,estimate", "a,gen,x,x,1"), path)
  expect_error(read_parts(path), "line 2, column 3: unknown component \"gen\"", fixed = TRUE)
})
