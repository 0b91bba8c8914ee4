# Unit tests of src/gibbs.
zor_unit_test(test_random_draws tests/unit/gibbs/test_random_draws.cpp)
zor_unit_test(test_gibbs tests/unit/gibbs/test_gibbs.cpp)
zor_unit_test(test_em_sampler tests/unit/gibbs/test_em_sampler.cpp)
