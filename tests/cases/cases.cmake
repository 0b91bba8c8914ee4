# End-to-end cases: each folder under tests/cases/ with a run.par is run by the case driver.
