# Running the Python module on the same matrices and arguments: the module built beside
# the console program (its build folder's python/), under the first interpreter that
# imports it.

# list(python, path) of an interpreter that imports the module, or a skip that says why not.
python_module <- function() {
  program <- console_program()
  path <- file.path(dirname(program), "python")
  if (length(Sys.glob(file.path(path, "vcshrink", "_core*.so"))) == 0L) {
    skip("no Python module beside the console program: the agreement with it is not tested")
  }
  for (python in unique(c(Sys.getenv("VCSHRINK_PYTHON"), Sys.which("python3"), "/usr/bin/python3"))) {
    if (!nzchar(python) || !file.exists(python)) next
    status <- system2(python, c("-c", shQuote("import numpy, vcshrink")), env = paste0("PYTHONPATH=", shQuote(path)),
                      stdout = FALSE, stderr = FALSE)
    if (status == 0L) return(list(python = python, path = path))
  }
  skip("no Python interpreter imports the module")
}

# Numbers as a JSON array whose texts read back as the same doubles, -0 included (an
# exponent keeps a number a float in Python's json).
json_number <- function(x) if (is.null(x)) "null" else sprintf("[%s]", paste(sprintf("%.17e", x), collapse = ", "))

# Each call's arguments (a list of bend()'s: G, R and prior as lower triangles row by
# row, coefficient, factor, weights, positive_definite, method) through vcshrink.bend():
# for each, list(status, summary (parsed, or NULL), warnings, diagnostic) as run_program
# gives them for the console program.
run_python <- function(module, calls) {
  field <- function(name, x) sprintf("\"%s\": %s", name, json_number(x))
  sets <- vapply(calls, function(a) {
    paste0("{", paste(field("G", a$G), field("R", a$R), field("prior", a$prior), field("coefficient", a$coefficient),
                      field("factor", a$factor), field("weights", a$weights),
                      sprintf("\"positive_definite\": %s", if (isTRUE(a$positive_definite)) "true" else "false"),
                      sprintf("\"method\": \"%s\"", a$method), sep = ", "), "}")
  }, "")
  dir <- tempfile("python")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writeLines(paste0("[", paste(sets, collapse = ",\n"), "]"), file.path(dir, "sets.json"))
  writeLines(c(
    "import json, sys, warnings",
    "import vcshrink",
    "def triangle(x):",
    "    if x is None: return None",
    "    rows, k = [], 0",
    "    while k < len(x):",
    "        rows.append(x[k:k + len(rows) + 1]); k += len(rows)",
    "    return rows",
    "out = []",
    "for s in json.load(open(sys.argv[1])):",
    "    with warnings.catch_warnings(record=True) as caught:",
    "        warnings.simplefilter('always')",
    "        try:",
    "            r = vcshrink.bend(triangle(s['G']), triangle(s['R']), coefficient=s['coefficient'][0],",
    "                              factor=s['factor'] and s['factor'][0], prior=triangle(s['prior']),",
    "                              weights=s['weights'], positive_definite=s['positive_definite'], method=s['method'])",
    "            one = dict(status=0, summary=r.to_dict(), diagnostic=[])",
    "        except vcshrink.BendingError as e:",
    "            one = dict(status=e.status, summary=None, diagnostic=[str(e)])",
    "    one['warnings'] = [str(w.message) for w in caught]",
    "    out.append(one)",
    "json.dump(out, open(sys.argv[2], 'w'))"), file.path(dir, "run.py"))
  status <- system2(module$python, shQuote(file.path(dir, c("run.py", "sets.json", "out.json"))),
                    env = paste0("PYTHONPATH=", shQuote(module$path)))
  expect_identical(status, 0L)
  lapply(jsonlite::fromJSON(file.path(dir, "out.json"), simplifyVector = FALSE), function(x) {
    list(status = as.integer(x$status), summary = x$summary, warnings = as.character(unlist(x$warnings)),
         diagnostic = as.character(unlist(x$diagnostic)))
  })
}
