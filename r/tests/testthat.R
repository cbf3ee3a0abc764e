library(testthat)
library(vcshrink)

test_check("vcshrink")
