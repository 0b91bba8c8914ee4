# Sources of src/pedigree (explicit list).
list(APPEND ZOR_SOURCES src/pedigree/pedigree.cpp)
list(APPEND ZOR_SOURCES src/pedigree/dominance.cpp)
