# Sources of src/covariance (explicit list).
