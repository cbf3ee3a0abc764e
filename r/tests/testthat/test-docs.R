# The R examples of the README's quick start and of docs/r.md, run word for word.

# The lines of the first r block in the section of the file path that starts with the line
# heading (and ends at the next heading of its level or above).
r_block <- function(path, heading) {
  source_dir <- Sys.getenv("VCSHRINK_SOURCE_DIR")
  file <- file.path(source_dir, path)
  if (!nzchar(source_dir) || !file.exists(file)) skip(paste("VCSHRINK_SOURCE_DIR names no source tree with", path))
  lines <- readLines(file, encoding = "UTF-8")
  fence <- cumsum(startsWith(lines, "```")) %% 2L == 1L | startsWith(lines, "```")
  level <- nchar(sub(" .*", "", heading))
  start <- which(lines == heading & !fence)
  expect_length(start, 1L)
  rest <- lines[-seq_len(start)]
  rest_fence <- fence[-seq_len(start)]
  hashes <- ifelse(grepl("^#+ ", rest), nchar(sub(" .*", "", rest)), NA)
  end <- which(!rest_fence & !is.na(hashes) & hashes <= level)[1]
  if (!is.na(end)) rest <- rest[seq_len(end - 1L)]
  first <- which(rest == "```r")[1]
  expect_false(is.na(first))
  last <- first + which(rest[-seq_len(first)] == "```")[1]
  rest[(first + 1L):(last - 1L)]
}

run_block <- function(code) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  env <- new.env(parent = globalenv())
  output <- capture.output(source(exprs = parse(text = code), local = env, print.eval = TRUE))
  list(env = env, output = output)
}

test_that("the README's quick start and docs/r.md run and show what they say", {
  for (page in list(list("README.md", "### R", NULL), list("docs/r.md", "# R package", c("milk", "fat")))) {
    run <- run_block(r_block(page[[1]], page[[2]]))
    # What their comments say.
    expect_identical(run$env$b$bending_factor, 0.514)
    expect_identical(rownames(run$env$b$matrices$genetic_full_bent), page[[3]])
    expect_true(any(grepl("Bending factor: 0.514", run$output, fixed = TRUE)))
  }
})

test_that("docs/summary.md's R lines read the summary of the two-trait optimized example", {
  program <- console_program()
  dir <- tempfile("summary")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  examples <- file.path(Sys.getenv("VCSHRINK_SOURCE_DIR"), "examples")
  file.copy(file.path(examples, "two-traits.dat"), dir)
  run <- run_program(program, dir, readLines(file.path(examples, "two-traits-optimized.answers")))
  expect_identical(run$status, 0L)
  owd <- setwd(dir)
  on.exit(setwd(owd), add = TRUE, after = FALSE)
  run <- run_block(r_block("docs/summary.md", "# The summary"))
  expect_identical(run$env$s$bending_factor, 0.514)
  expect_true(any(grepl("\"0.514\"", run$output, fixed = TRUE)))
  expect_identical(dim(run$env$G_bent), c(2L, 2L))
})

test_that("docs/many-replicates.md's R example bends on a loop, a PSOCK cluster and future alike", {
  skip_if_not_installed("future.apply")
  run <- run_block(r_block("docs/many-replicates.md", "## R"))
  expect_length(run$env$results, 1000L)
  expect_true(identical(run$env$pooled, run$env$results, num.eq = FALSE))
})
