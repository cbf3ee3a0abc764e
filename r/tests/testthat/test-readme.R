# The README's R example, run word for word.

test_that("the README's R example runs and shows what it says", {
  source_dir <- Sys.getenv("VCSHRINK_SOURCE_DIR")
  readme <- file.path(source_dir, "README.md")
  if (!nzchar(source_dir) || !file.exists(readme)) skip("VCSHRINK_SOURCE_DIR names no source tree with a README")
  lines <- readLines(readme, encoding = "UTF-8")
  section <- which(lines == "## R package")
  expect_length(section, 1L)
  rest <- lines[-seq_len(section)]
  rest <- rest[seq_len(which(c(grepl("^## ", rest), TRUE))[1] - 1L)]
  start <- which(rest == "```r")[1]
  expect_false(is.na(start))
  end <- start + which(rest[-seq_len(start)] == "```")[1]
  code <- rest[(start + 1L):(end - 1L)]

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  env <- new.env(parent = globalenv())
  output <- capture.output(source(exprs = parse(text = code), local = env, print.eval = TRUE))
  # What its comments say.
  expect_identical(env$b$bending_factor, 0.514)
  expect_identical(rownames(env$b$matrices$genetic_full_bent), c("milk", "fat"))
  expect_true(any(grepl("Bending factor: 0.514", output, fixed = TRUE)))
})
