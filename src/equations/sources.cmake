# Sources of src/equations (explicit list).
list(APPEND ZOR_SOURCES
  src/equations/allocation.cpp
  src/equations/amme.cpp
  src/equations/sort_mod.cpp
)
