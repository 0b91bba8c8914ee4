# Sources of src/gibbs (explicit list).
list(APPEND ZOR_SOURCES src/gibbs/random_draws.cpp src/gibbs/gibbs.cpp src/gibbs/chain_summary.cpp
     src/gibbs/em_sampler.cpp src/gibbs/selection_differentials.cpp)
