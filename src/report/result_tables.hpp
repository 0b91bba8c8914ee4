// The components table <job>_components.csv written at the end of an estimation: a header
// "name,value,se", then one line per element on and above the diagonal of every base
// covariance matrix on the data scale ("animal:y1:y2"), every ratio the listing prints
// ("ratio:animal:y1" the variance as a share of the phenotypic variance, "ratio:animal:y1:y2"
// the correlation), the phenotypic covariances ("phenotypic:y1:y2") and, for REML,
// "-2logL": −2 log L of the data as given (see DATA_SCALE_LOGL). Numbers are written in
// their shortest exact text; se is empty where no standard error was computed.
#pragma once

#include <string>
#include <vector>

#include "linalg/matrices.hpp"

namespace result_tables {

// Standard errors per base matrix (index iv − 1) of the components and of the ratios;
// an empty vector: not computed. The samplers give the posterior means of the components
// as well (the registry holds the matrices at the posterior mean of their roots, which
// is not the mean of the sampled matrices); empty: the registry's nat matrices.
struct ComponentErrors {
  std::vector<matrices::Matrix> components;
  std::vector<matrices::Matrix> ratios;
  std::vector<matrices::Matrix> component_means;
};

// The err matrices of the base matrices, as STDERROR left them.
std::vector<matrices::Matrix> current_errors();

// −2 log L on the data scale from the value on the analysis scale: scaling trait t by s_t
// multiplies the density of the n_t − p_t error contrasts of its records by s_t^−(n_t − p_t),
// so the value gains 2 Σ_t (n_t − p_t) ln s_t (n_t the trait's records, p_t the equations of
// its fixed part that are not dependent).
double DATA_SCALE_LOGL(double analysis_value);

void WRITE_COMPONENTS(const ComponentErrors& errors, bool with_likelihood);

}  // namespace result_tables
