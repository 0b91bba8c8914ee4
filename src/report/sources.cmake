# Sources of src/report (explicit list).
list(APPEND ZOR_SOURCES src/report/printing.cpp)
