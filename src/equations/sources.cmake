# Sources of src/equations (explicit list).
