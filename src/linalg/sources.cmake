# Sources of src/linalg (explicit list).
