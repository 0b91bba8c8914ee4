# Sources of src/platform (explicit list).
list(APPEND ZOR_SOURCES
  src/platform/stop.cpp
)
