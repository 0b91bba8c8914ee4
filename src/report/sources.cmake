# Sources of src/report (explicit list).
