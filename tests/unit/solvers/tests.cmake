# Unit tests of src/solvers.
zor_unit_test(test_iterative_solvers tests/unit/solvers/test_iterative_solvers.cpp)
zor_unit_test(test_solution_output tests/unit/solvers/test_solution_output.cpp)
zor_unit_test(test_direct_sampler tests/unit/solvers/test_direct_sampler.cpp)
zor_unit_test(test_itpack tests/unit/solvers/test_itpack.cpp)
