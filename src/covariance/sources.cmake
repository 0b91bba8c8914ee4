# Sources of src/covariance (explicit list).
list(APPEND ZOR_SOURCES src/covariance/covariances.cpp)
