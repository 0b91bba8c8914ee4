zor_unit_test(test_aux_routines tests/unit/input/test_aux_routines.cpp)
zor_unit_test(test_getkeys tests/unit/input/test_getkeys.cpp)
zor_unit_test(test_pfile_info tests/unit/input/test_pfile_info.cpp)
