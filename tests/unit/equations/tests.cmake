# Unit tests of src/equations.
zor_unit_test(test_allocation tests/unit/equations/test_allocation.cpp)
zor_unit_test(test_sort_mod tests/unit/equations/test_sort_mod.cpp)
zor_unit_test(test_amme tests/unit/equations/test_amme.cpp)
