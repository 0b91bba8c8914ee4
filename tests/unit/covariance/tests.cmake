zor_unit_test(test_covariances tests/unit/covariance/test_covariances.cpp)
