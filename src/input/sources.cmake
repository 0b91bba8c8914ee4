# Sources of src/input (explicit list).
