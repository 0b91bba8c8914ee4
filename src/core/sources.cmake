# Sources of src/core (explicit list): the services every subsystem uses.
list(APPEND ZOR_SOURCES
  src/core/basic_data.cpp
  src/core/aux_routines.cpp
  src/core/printing.cpp
  src/core/allocation.cpp
  src/core/sort_mod.cpp
  src/core/progress_pace.cpp
)
