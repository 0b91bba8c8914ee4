# Sources of src/input (explicit list).
list(APPEND ZOR_SOURCES src/input/getkeys.cpp src/input/pfile_info.cpp)
list(APPEND ZOR_SOURCES src/input/pfile_model.cpp src/input/funktions.cpp)
list(APPEND ZOR_SOURCES src/input/pfile_data.cpp)
list(APPEND ZOR_SOURCES src/input/data_statistics.cpp src/input/recoding.cpp)
