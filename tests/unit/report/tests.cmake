zor_unit_test(test_printing tests/unit/report/test_printing.cpp)
