#include "control/reset_all.hpp"

#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/report_hooks.hpp"
#include "core/printing.hpp"
#include "covariance/component_trace.hpp"
#include "covariance/covariances.hpp"
#include "covariance/dumps.hpp"
#include "covariance/parameter_vector.hpp"
#include "covariance/ratios.hpp"
#include "covariance/scaling.hpp"
#include "covariance/standard_errors.hpp"
#include "equations/amme.hpp"
#include "equations/data_reading.hpp"
#include "equations/setup_mme.hpp"
#include "equations/sparse.hpp"
#include "gibbs/em_sampler.hpp"
#include "gibbs/gibbs.hpp"
#include "gibbs/selection_differentials.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_info.hpp"
#include "input/recoding.hpp"
#include "input/pfile_model.hpp"
#include "linalg/fspak.hpp"
#include "linalg/matrices.hpp"
#include "pedigree/dominance.hpp"
#include "pedigree/pedigree.hpp"
#include "platform/format_cache.hpp"
#include "reml/likelihood.hpp"
#include "report/print_info.hpp"
#include "solvers/iteration_on_data.hpp"
#include "solvers/solvers.hpp"

// One line per module with state, in the order the run fills them.

namespace control {

void reset_all() {
  platform::reset();
  report_hooks::reset();
  allocation::reset();
  aux_routines::reset();
  basic::reset();
  getkeys::reset();
  pfile_data::reset();
  pfile_info::reset();
  recoding::reset();
  pfile_info::reset_reading();
  pfile_info::reset_statistics();
  pfile_model::reset();
  printing::reset();
  pedigree::reset();
  dominance::reset();
  covariances::reset();
  covariances::reset_search();
  covariances::reset_parameters();
  covariances::reset_scaling();
  covariances::reset_standard_errors();
  component_trace::reset();
  ratios::reset();
  matrices::reset();
  fspak::reset();
  equations::reset();
  sparse::reset();
  setup_mme::reset();
  solvers::reset();
  solvers::reset_iteration();
  likelihood::reset();
  modgibbs::reset();
  modgibbs::reset_em();
  modgibbs::reset_selection();
  print_info::reset();
}

}  // namespace control
