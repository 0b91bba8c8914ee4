# End-to-end cases: each folder under tests/cases/ holds run.par (or args), its input files,
# the checks in "expect" and the expected output files under expected/. The driver
# run_case.sh runs zor in a scratch copy of the folder and checks the run.
#
# zor_e2e_case(<folder> [SMALL]): SMALL cases also run in the sanitizer build (label e2e-small).
function(zor_e2e_case name)
  set(labels e2e)
  if("SMALL" IN_LIST ARGN)
    list(APPEND labels e2e-small)
  endif()
  add_test(NAME e2e_${name}
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/run_case.sh $<TARGET_FILE:zor>
                   ${CMAKE_SOURCE_DIR}/tests/cases/${name} ${CMAKE_BINARY_DIR}/cases)
  set_tests_properties(e2e_${name} PROPERTIES LABELS "${labels}")
endfunction()

# zor_e2e_variant(<folder> <variant> [NAME=VALUE...]): the folder's case run another way,
# with these environment variables (see run_case.sh); small enough for the sanitizer build.
function(zor_e2e_variant name variant)
  add_test(NAME e2e_${name}_${variant}
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/run_case.sh $<TARGET_FILE:zor>
                   ${CMAKE_SOURCE_DIR}/tests/cases/${name} ${CMAKE_BINARY_DIR}/cases ${variant} ${ARGN})
  set_tests_properties(e2e_${name}_${variant} PROPERTIES LABELS "e2e;e2e-small")
endfunction()

zor_e2e_case(normal_end SMALL)
zor_e2e_case(no_name SMALL)
zor_e2e_case(listing_blocked SMALL)
zor_e2e_case(missing_pfile SMALL)
zor_e2e_case(pfile_errors SMALL)
zor_e2e_case(pfile_bad_integer SMALL)
zor_e2e_case(pfile_empty SMALL)
zor_e2e_case(model_unknown_function SMALL)
zor_e2e_case(model_comma_outside_brackets SMALL)
zor_e2e_case(model_option_without_semicolon SMALL)
zor_e2e_case(funk_list SMALL)
zor_e2e_case(help_mode SMALL)
zor_e2e_case(cli_version SMALL)
zor_e2e_case(cli_help SMALL)
zor_e2e_case(cli_help_section SMALL)
zor_e2e_case(data_unknown_link SMALL)
zor_e2e_case(data_errors SMALL)
zor_e2e_case(pedigree_animal_beyond SMALL)
zor_e2e_case(pedigree_missing_position SMALL)
zor_e2e_case(pedigree_own_ancestor SMALL)
zor_e2e_case(cov_illegal_trait SMALL)
zor_e2e_case(cov_errors SMALL)
zor_e2e_case(report_start SMALL)
zor_e2e_case(method_unknown SMALL)
zor_e2e_case(solver_unknown SMALL)
zor_e2e_case(reprint_unknown SMALL)
zor_e2e_case(start_file SMALL)
zor_e2e_case(start_file_short SMALL)
zor_e2e_case(restart_ascii SMALL)
zor_e2e_case(start_default_single SMALL)
zor_e2e_case(hostile_empty_pedigree SMALL)
zor_e2e_case(hostile_inbreeding_over_pfile SMALL)
zor_e2e_case(hostile_job_names_an_input SMALL)
zor_e2e_case(hostile_long_name_at_prompt SMALL)
zor_e2e_case(hostile_negative_parent SMALL)
zor_e2e_case(hostile_nesting_code_zero SMALL)
zor_e2e_case(hostile_nesting_code_beyond_records SMALL)
zor_e2e_case(hostile_genetic_group_far_beyond SMALL)
zor_e2e_case(hostile_no_pedigree SMALL)
zor_e2e_case(hostile_number_as_covariable SMALL)
zor_e2e_case(hostile_output_outside SMALL)
zor_e2e_case(hostile_pedigree_codes SMALL)
zor_e2e_case(hostile_random_file_nesting SMALL)
zor_e2e_case(hostile_reprint_start SMALL)
zor_e2e_case(hostile_short_data_line SMALL)
zor_e2e_case(hostile_time_beyond SMALL)
zor_e2e_case(hostile_trait_not_in_data SMALL)
zor_e2e_case(hostile_nested_in_itself SMALL)
zor_e2e_case(solutions_mean_line SMALL)
zor_e2e_case(hostile_reml_solve_both SMALL)
zor_e2e_case(hostile_sampler_counts SMALL)
zor_e2e_case(hostile_fraction_codes SMALL)
zor_e2e_case(hostile_text_identifier SMALL)
zor_e2e_case(hostile_fraction_animal SMALL)
zor_e2e_case(hostile_reml_inseparable SMALL)
zor_e2e_case(hostile_reml_no_dof SMALL)
zor_e2e_case(hostile_reml_collinear_traits SMALL)
zor_e2e_case(hostile_start_huge_variance SMALL)
zor_e2e_case(output_formats SMALL)
zor_e2e_case(misspelt_data SMALL)
zor_e2e_case(misspelt_model SMALL)
zor_e2e_case(misspelt_covariance SMALL)
zor_e2e_case(hostile_gibbs_six_records SMALL)
zor_e2e_case(hostile_gibbs_degenerate SMALL)
zor_e2e_case(hostile_gibbs_mark_first_beyond_max SMALL)
zor_e2e_case(hostile_restart_root_overflow SMALL)
zor_e2e_case(hostile_restart_zero_matrix SMALL)
zor_e2e_case(hostile_start_not_a_number SMALL)
zor_e2e_case(hostile_trait_without_spread SMALL)
zor_e2e_case(hostile_output_is_folder SMALL)

# The disk fills up under each output file in turn (the test hook ZOR_TEST_WRITE_FAILS
# fails every write of the file it names with ENOSPC).
foreach(entry listing=run.lst inbreeding=run.inb lhs=run.lhs dump_bin=run.cov-bin dump_asc=run.cov-asc
              covfile=run.cov-fmt solutions=run.sol gibbs_log=run.gib
              samples=run_samples.csv)
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 variant)
  list(GET pair 1 file)
  zor_e2e_variant(hostile_full_disk ${variant} ZOR_TEST_WRITE_FAILS=${file})
endforeach()

# The driver of the textbook examples (examples/cases.txt, tests/cases/run_example.sh),
# checked against a stand-in for zor that writes prepared solution files.
add_test(NAME e2e_example_driver
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/example_driver_test.sh
                 ${CMAKE_BINARY_DIR}/cases/example_driver_test)
set_tests_properties(e2e_example_driver PROPERTIES LABELS "e2e;e2e-small")

# Every expected value of the examples agrees with the independent dense solution of the
# example's own data and pedigree files (scripts/dense_mme.py).
add_test(NAME e2e_examples_dense_reference
         COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/dense_mme.py)
set_tests_properties(e2e_examples_dense_reference PROPERTIES LABELS "e2e;e2e-small")

# The examples of examples/: each run's solution file (or, for an estimation, its listing)
# against its expected.txt.
file(STRINGS ${CMAKE_SOURCE_DIR}/examples/cases.txt example_lines REGEX "^[a-z]")
foreach(line IN LISTS example_lines)
  string(REGEX MATCHALL "[^ ]+" fields "${line}")
  list(GET fields 0 example)
  list(GET fields 1 result_file)
  add_test(NAME example_${example}
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/run_example.sh $<TARGET_FILE:zor>
                   ${CMAKE_SOURCE_DIR}/examples/${example} ${CMAKE_BINARY_DIR}/examples ${result_file})
  set_tests_properties(example_${example} PROPERTIES LABELS "e2e;e2e-small")
  if(result_file MATCHES "\\.lst$")
    # Average-information REML reaches the estimates of the quasi-Newton search.
    add_test(NAME example_${example}_ai
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/run_example.sh $<TARGET_FILE:zor>
                     ${CMAKE_SOURCE_DIR}/examples/${example} ${CMAKE_BINARY_DIR}/examples ${result_file} ai)
    set_tests_properties(example_${example}_ai PROPERTIES LABELS "e2e;e2e-small")
    continue()
  endif()
  # The iterative solvers reproduce the direct solutions of the same equations.
  foreach(solver ioc iod try cg)
    add_test(NAME example_${example}_${solver}
             COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/run_example.sh $<TARGET_FILE:zor>
                     ${CMAKE_SOURCE_DIR}/examples/${example} ${CMAKE_BINARY_DIR}/examples ${result_file}
                     ${solver})
    set_tests_properties(example_${example}_${solver} PROPERTIES LABELS "e2e;e2e-small")
  endforeach()
endforeach()
zor_e2e_case(reml_dependent_equations SMALL)

# An interrupted REML run (stopped after two evaluations, and killed with kill -9) restarted
# from its binary dump reaches the estimates of the example's expected.txt.
add_test(NAME e2e_reml_restart
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/reml_restart.sh $<TARGET_FILE:zor>
                 ${CMAKE_SOURCE_DIR}/examples/gryphon_bwt_full ${CMAKE_BINARY_DIR}/cases)
set_tests_properties(e2e_reml_restart PROPERTIES LABELS "e2e;e2e-small")
# The Gibbs sampler on simulated two-trait data: posterior means against REML, the same
# seed giving the same chain, a killed run restarted from its dump.
add_test(NAME e2e_gibbs_runs
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/gibbs/gibbs_runs.sh $<TARGET_FILE:zor>
                 ${CMAKE_BINARY_DIR}/cases/gibbs_runs)
set_tests_properties(e2e_gibbs_runs PROPERTIES LABELS "e2e")
zor_e2e_case(hostile_reml_singular_start SMALL)
zor_e2e_case(hostile_reml_degenerate SMALL)
# Reprint runs restore a REML run's binary dump: the same covariance file (ascii), the same ratios (rat).
add_test(NAME e2e_reprint_runs
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/reprint.sh $<TARGET_FILE:zor>
                 ${CMAKE_SOURCE_DIR}/examples/gryphon_bwt ${CMAKE_BINARY_DIR}/cases)
set_tests_properties(e2e_reprint_runs PROPERTIES LABELS "e2e;e2e-small")
add_test(NAME e2e_em_runs
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/em/em_runs.sh $<TARGET_FILE:zor>
                 ${CMAKE_BINARY_DIR}/cases/em_runs)
set_tests_properties(e2e_em_runs PROPERTIES LABELS "e2e")
# Two runs of one job in one folder: the second stops at once; a killed run frees its job
# and the next run removes the temporaries dead writers left.
add_test(NAME e2e_job_lock
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/job_lock.sh $<TARGET_FILE:zor>
                 ${CMAKE_SOURCE_DIR}/examples/mrode_reml ${CMAKE_BINARY_DIR}/cases)
set_tests_properties(e2e_job_lock PROPERTIES LABELS "e2e;e2e-small")
zor_e2e_case(dominance_values SMALL)
zor_e2e_case(dominance_parents_differ SMALL)

# The dominance effect on simulated full-sib families: solutions against the dense
# solution of the subclass model, REML and Gibbs sampling recovering the subclass variance.
add_test(NAME e2e_dominance_sim
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/dominance_sim/dominance_runs.sh $<TARGET_FILE:zor>
                 ${CMAKE_BINARY_DIR}/cases/dominance_sim)
set_tests_properties(e2e_dominance_sim PROPERTIES LABELS "e2e")

# The solutions table with standard errors and reliabilities from the sparse inverse.
add_test(NAME e2e_accuracy_runs
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/accuracy/accuracy_runs.sh $<TARGET_FILE:zor>
                 ${CMAKE_BINARY_DIR}/cases/accuracy_runs)
set_tests_properties(e2e_accuracy_runs PROPERTIES LABELS "e2e;e2e-small")

# -2 log L on the data scale in the components table.
add_test(NAME e2e_likelihood_scale_runs
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/likelihood_scale/likelihood_scale_runs.sh $<TARGET_FILE:zor>
                 ${CMAKE_BINARY_DIR}/cases/likelihood_scale_runs)
set_tests_properties(e2e_likelihood_scale_runs PROPERTIES LABELS "e2e")

# Recoding: labelled, shuffled identifiers give the integer-coded run's results.
add_test(NAME e2e_recode
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/recode.sh $<TARGET_FILE:zor>
                 ${CMAKE_SOURCE_DIR}/tests/cases/recode ${CMAKE_BINARY_DIR}/cases)
set_tests_properties(e2e_recode PROPERTIES LABELS "e2e")
# The samples table of the samplers against their components table.
add_test(NAME e2e_gibbs_samples
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/gibbs_samples/samples.sh $<TARGET_FILE:zor>
                 ${CMAKE_BINARY_DIR}/cases/gibbs_samples)
set_tests_properties(e2e_gibbs_samples PROPERTIES LABELS "e2e;e2e-small")

# The README's walk-through, run as written.
add_test(NAME e2e_readme_walkthrough
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/readme/walkthrough.sh $<TARGET_FILE:zor>
                 ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/cases/readme_walkthrough)
set_tests_properties(e2e_readme_walkthrough PROPERTIES LABELS "e2e")

# A REML search (ag and ai) stopped after evaluation k (SYSTEM stop_after) and restarted
# from its dump continues the search: the estimates of the uninterrupted run, with at most
# 2 evaluations more in all.
add_test(NAME e2e_reml_continue
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/reml_continue.sh $<TARGET_FILE:zor>
                 ${CMAKE_SOURCE_DIR}/examples/gryphon_bwt_full ${CMAKE_BINARY_DIR}/cases)
set_tests_properties(e2e_reml_continue PROPERTIES LABELS "e2e;e2e-small")
# The same on two traits with missing records (six parameters).
add_test(NAME e2e_reml_continue_two_traits
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/reml_continue.sh $<TARGET_FILE:zor>
                 ${CMAKE_SOURCE_DIR}/tests/cases/reml_two_traits ${CMAKE_BINARY_DIR}/cases)
set_tests_properties(e2e_reml_continue_two_traits PROPERTIES LABELS "e2e")
# REML (ag and ai) from starts a hundredth and a hundredfold of the estimates converges.
add_test(NAME e2e_reml_far_starts
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/reml_far_starts.sh $<TARGET_FILE:zor>
                 ${CMAKE_SOURCE_DIR}/examples/gryphon_bwt_full ${CMAKE_BINARY_DIR}/cases)
set_tests_properties(e2e_reml_far_starts PROPERTIES LABELS "e2e;e2e-small")

# Labels in every output: dominance, inbreeding and family files, genetic groups by label.
add_test(NAME e2e_recode_outputs
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/recode_outputs.sh $<TARGET_FILE:zor>
                 ${CMAKE_SOURCE_DIR}/tests/cases/recode_outputs ${CMAKE_BINARY_DIR}/cases)
set_tests_properties(e2e_recode_outputs PROPERTIES LABELS "e2e")
zor_e2e_case(recode_parents_differ SMALL)

# Where the processor time goes, and a direct solve whose factor does not fit the memory.
zor_e2e_variant(phase_accounting direct)
zor_e2e_variant(phase_accounting ioc)
zor_e2e_variant(phase_accounting iod)
zor_e2e_variant(phase_accounting reml)
zor_e2e_variant(phase_accounting capped ZOR_TEST_MEMORY_LIMIT=1000)

# The distributed solvers (PETSc over MPI) against the direct one, with one and two
# processes; a build without PETSc says so instead.
if(ZOR_PETSC)
  add_test(NAME e2e_pcg_versus_direct
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cases/pcg_versus_direct/check.sh $<TARGET_FILE:zor> ${MPIRUN}
                   ${CMAKE_BINARY_DIR}/cases/pcg_versus_direct)
  # Open MPI refuses to start as root unless told, as in containers and CI.
  set_tests_properties(e2e_pcg_versus_direct PROPERTIES LABELS "e2e;mpi"
                       ENVIRONMENT "OMPI_ALLOW_RUN_AS_ROOT=1;OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1")
else()
  zor_e2e_case(pcg_unavailable SMALL)
endif()
