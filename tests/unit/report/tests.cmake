zor_unit_test(test_covariance_output tests/unit/report/test_covariance_output.cpp)
zor_unit_test(test_print_info tests/unit/report/test_print_info.cpp)
zor_unit_test(test_final_report tests/unit/report/test_final_report.cpp)
zor_unit_test(test_trace_svg tests/unit/report/test_trace_svg.cpp)
