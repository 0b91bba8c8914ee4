# Sources of src/platform (explicit list).
list(APPEND ZOR_SOURCES
  src/platform/stop.cpp
  src/platform/edit.cpp
  src/platform/format_parse.cpp
  src/platform/format_io.cpp
  src/platform/listdir.cpp
  src/platform/records.cpp
  src/platform/output_file.cpp
  src/platform/replace_file.cpp
  src/platform/job_lock.cpp
  src/platform/system.cpp
)
