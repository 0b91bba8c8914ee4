zor_unit_test(test_pedigree tests/unit/pedigree/test_pedigree.cpp)
