zor_unit_test(test_covariances tests/unit/covariance/test_covariances.cpp)
zor_unit_test(test_parameter_vector tests/unit/covariance/test_parameter_vector.cpp)
zor_unit_test(test_scaling tests/unit/covariance/test_scaling.cpp)
zor_unit_test(test_ratios tests/unit/covariance/test_ratios.cpp)
