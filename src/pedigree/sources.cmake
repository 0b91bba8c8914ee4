# Sources of src/pedigree (explicit list).
