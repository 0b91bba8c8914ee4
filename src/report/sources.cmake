# Sources of src/report (explicit list).
list(APPEND ZOR_SOURCES src/report/covariance_output.cpp)
list(APPEND ZOR_SOURCES src/report/print_info.cpp)
list(APPEND ZOR_SOURCES src/report/final_report.cpp)
list(APPEND ZOR_SOURCES src/report/result_tables.cpp)
list(APPEND ZOR_SOURCES src/report/trace_svg.cpp)
