zor_unit_test(test_pedigree tests/unit/pedigree/test_pedigree.cpp)
zor_unit_test(test_dominance tests/unit/pedigree/test_dominance.cpp)
