# Unit tests of src/equations.
zor_unit_test(test_allocation tests/unit/equations/test_allocation.cpp)
