zor_unit_test(test_zor tests/unit/control/test_zor.cpp)
