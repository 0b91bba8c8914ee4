# Sources of src/solvers (explicit list).
list(APPEND ZOR_SOURCES
  src/solvers/coefficient_iteration.cpp
  src/solvers/iteration_on_data.cpp
  src/solvers/itpack.cpp
  src/solvers/petsc_pcg.cpp
  src/solvers/solution_output.cpp
  src/solvers/solvers.cpp
)
