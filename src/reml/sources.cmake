# Sources of src/reml (explicit list).
list(APPEND ZOR_SOURCES
  src/reml/uncmnd.cpp
)
list(APPEND ZOR_SOURCES src/reml/likelihood.cpp)
list(APPEND ZOR_SOURCES src/reml/average_information.cpp)
