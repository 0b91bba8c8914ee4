# Sources of src/covariance (explicit list).
list(APPEND ZOR_SOURCES src/covariance/covariances.cpp)
list(APPEND ZOR_SOURCES src/covariance/parameter_vector.cpp)
list(APPEND ZOR_SOURCES src/covariance/scaling.cpp)
list(APPEND ZOR_SOURCES src/covariance/ratios.cpp)
list(APPEND ZOR_SOURCES src/covariance/standard_errors.cpp)
list(APPEND ZOR_SOURCES src/covariance/dumps.cpp)
list(APPEND ZOR_SOURCES src/covariance/elements.cpp)
list(APPEND ZOR_SOURCES src/covariance/component_trace.cpp)
