#include "control/zor.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <streambuf>

#include "control/inform.hpp"
#include "core/allocation.hpp"
#include "core/aux_routines.hpp"
#include "core/basic_data.hpp"
#include "core/printing.hpp"
#include "core/report_hooks.hpp"
#include "covariance/covariances.hpp"
#include "covariance/parameter_vector.hpp"
#include "equations/amme.hpp"
#include "gibbs/em_sampler.hpp"
#include "gibbs/gibbs.hpp"
#include "input/getkeys.hpp"
#include "input/pfile_data.hpp"
#include "input/pfile_info.hpp"
#include "input/pfile_model.hpp"
#include "input/recoding.hpp"
#include "platform/format.hpp"
#include "platform/output_file.hpp"
#include "platform/replace_file.hpp"
#include "platform/stop.hpp"
#include "platform/system.hpp"
#include "reml/average_information.hpp"
#include "reml/likelihood.hpp"
#include "reml/uncmnd.hpp"
#include "report/print_info.hpp"
#include "solvers/coefficient_iteration.hpp"
#include "solvers/iteration_on_data.hpp"
#include "solvers/petsc_pcg.hpp"
#include "solvers/solvers.hpp"

namespace control {

namespace {

constexpr std::size_t BANNER_WIDTH = 80;
constexpr std::size_t BANNER_INNER = 46;  // blanks between the asterisks of the frame
constexpr std::size_t STAMP_LENGTH = 30;

// Operating system, processor and compiler of this build, fixed when zor.cpp is compiled.
std::string build_platform() {
#if defined(__linux__)
  std::string text = "Linux";
#elif defined(__APPLE__)
  std::string text = "macOS";
#else
  std::string text = "unknown system";
#endif
#if defined(__x86_64__)
  text += " x86_64";
#elif defined(__aarch64__)
  text += " aarch64";
#endif
#if defined(__clang__)
  text += ", clang " __clang_version__;
#elif defined(__GNUC__)
  text += ", gcc " __VERSION__;
#endif
  return text.substr(0, STAMP_LENGTH);
}

std::string framed(std::string_view text) {
  std::string line = " *" + aux_routines::MITTE(text, BANNER_INNER) + "*";
  line.resize(BANNER_WIDTH, ' ');
  return line;
}

// Name of the parameter file without the prompt: the first argument, cut to its length.
std::string argument_name(const char* argument) {
  std::string name(argument);
  if (name.size() > basic::PFILE_LENGTH) name.resize(basic::PFILE_LENGTH);
  return name;
}

std::string prompted_name(std::istream& keyboard) {
  for (const std::string& line : banner_lines()) {
    std::cout << aux_routines::trim_right(line) << '\n';
  }
  std::cout << "ZOR [help] pfile funk\n"
            << aux_routines::trim_right(printing::USERS) << "> " << std::flush;
  std::string name;
  const platform::InItem item(name, static_cast<int>(basic::PFILE_LENGTH));
  bool end_of_input = false;
  const platform::IoError error = platform::read_list(keyboard, {&item, 1}, end_of_input);
  if (end_of_input || error) {
    std::cout << '\n';
    platform::STOP("No parameter file name given", 1);
  }
  return name;
}

// The files a run may write besides its listing: every output and dump file named by the
// parameter file or by default after the job.
std::vector<std::string> result_file_names() {
  std::vector<std::string> names;
  for (const getkeys::OutFileSpec* file : {&getkeys::COVS, &getkeys::INB, &getkeys::LHS, &getkeys::GIB,
                                           &getkeys::SDF, &getkeys::SOL, &getkeys::DOM, &getkeys::PAIR}) {
    names.push_back(file->name);
  }
  names.push_back(getkeys::COVDUMP.name);
  names.push_back(getkeys::COVDUMPASC.name);
  return names;
}

// The file a run of this job locks while it runs (and removes at its end).
std::string lock_file_name() { return std::string(aux_routines::trim_right(basic::JOBNAME)) + ".lock"; }

// The listing, the lock file and the result files.
std::vector<std::string> output_names() {
  std::vector<std::string> names = result_file_names();
  names.insert(names.begin(), {basic::LOG_FILE, lock_file_name()});
  return names;
}

[[noreturn]] void refuse_output_name(const std::string& name, std::string_view fault) {
  printing::APRINT("Output file " + name + " " + std::string(fault) + ": choose another job or file name", 1,
                   printing::SCREEN);
  platform::STOP("ERROR", 1);
}

// A run writes only inside its working directory and never over one of its own input
// files (the parameter file, the data, pedigree and random-effect files): such a name
// is refused before anything is opened.
void check_output_names() {
  std::vector<platform::FileIdentity> inputs;
  for (const std::string& input : pfile_data::named_input_files()) inputs.push_back(platform::identify(input));
  inputs.push_back(platform::identify(std::string(aux_routines::trim_right(basic::PFILE))));
  for (const std::string& output : output_names()) {
    const std::string name(aux_routines::trim_right(output));
    if (name.empty()) continue;
    const platform::FileIdentity file = platform::identify(name);
    if (platform::leaves_working_directory(name)) refuse_output_name(name, "lies outside the working directory");
    if (std::any_of(inputs.begin(), inputs.end(),
                    [&](const platform::FileIdentity& in) { return platform::same_file(file, in); })) {
      refuse_output_name(name, "is an input file of this run");
    }
  }
}

// Two runs of one job in one folder would write their listings, solutions and dumps over
// each other: the second one stops before it writes anything.
void lock_job() {
  const std::string lock_file = lock_file_name();
  const int error = basic::JOB_LOCK.acquire(lock_file);
  if (error == 0) return;
  const std::string job(aux_routines::trim_right(basic::JOBNAME));
  printing::APRINT(error == EWOULDBLOCK
                       ? "Job " + job + " is in use by another run in this folder (" + lock_file +
                             "): wait for it to end or choose another job name"
                       : "Job " + job + " cannot be locked (" + lock_file + "): " + platform::error_text(error),
                   1, printing::SCREEN);
  platform::STOP("ERROR", 1);
}

// With the job locked, the temporaries that runs killed while replacing a result file left
// behind are removed; then every result file must be writable, so that a name taken by a
// folder or a read-only file stops the run now rather than after the whole estimation.
// (The listing is opened right after this, which is its check.)
void prepare_result_files() {
  for (const std::string& output : result_file_names()) {
    const std::string name(aux_routines::trim_right(output));
    if (name.empty()) continue;
    platform::remove_stale_temporaries(name);
    if (const int error = platform::check_writable(name); error != 0) {
      refuse_output_name(name, "cannot be written (" + platform::error_text(error) + ")");
    }
  }
}

// A process other than the first of a distributed run shares the work but none of the
// output: its screen and its listing go nowhere, and it locks no job and prepares no file.
class Nowhere : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void silence_process() {
  static Nowhere sink;
  static std::ostream nowhere(&sink);
  printing::attach_listing(nowhere);
  std::cout.rdbuf(&sink);
}

bool first_process() { return platform::launch_position().rank == 0; }

// The listing is named after the job; a parameter file without a job name lends its own.
void open_listing() {
  if (aux_routines::is_blank(basic::JOBNAME)) {
    basic::JOBNAME = basic::default_jobname(basic::PFILE);
  }
  basic::LOG_FILE = std::string(aux_routines::trim_right(basic::JOBNAME)) + ".lst";
  if (!first_process()) {
    silence_process();
    return;
  }
  check_output_names();
  lock_job();
  prepare_result_files();
  printing::IOS_ERR(printing::open_listing(basic::LOG_FILE),
                    "Problems opening the log file:" + basic::LOG_FILE);
}

// The effect table's entry after the model effects holds one past the last equation.
int number_of_equations() {
  const int past_effects = pfile_model::TOT_EFF + 1;
  if (past_effects > pfile_model::EFF.ubound()) return 0;
  return pfile_model::EFF(past_effects).first_eq - 1;
}

// The methods the SYSTEM keyword `method` chooses, and the solver each one uses when
// `solve` is "none" (the EM-type sampler chooses its own: gibbs/em_sampler.hpp).
enum class Method { reml, reml_average_information, em_sampler, gibbs, solutions_then_em, solutions_only };
struct MethodEntry {
  std::string_view code;
  Method method;
  std::string_view solver_for_none;
};
constexpr std::array<MethodEntry, 6> METHODS = {{
    {"AG", Method::reml, "dir"},
    {"AI", Method::reml_average_information, "dir"},
    {"AE", Method::em_sampler, "none"},
    {"GI", Method::gibbs, "ioc"},
    {"MT", Method::solutions_then_em, "none"},
    {"SO", Method::solutions_only, "ioc"},
}};
// Solvers of method "SO".
enum class Solver {
  direct,
  coefficient_iteration,
  data_iteration,
  both,
  conjugate_gradients,
  distributed_cg,
  distributed_cg_on_data
};
struct SolverEntry {
  std::string_view code;
  Solver solver;
};
constexpr std::array<SolverEntry, 8> SOLVERS = {{
    {"dir", Solver::direct},
    {"ioc", Solver::coefficient_iteration},
    {"iod", Solver::data_iteration},
    {"try", Solver::data_iteration},
    {"both", Solver::both},
    {"cg", Solver::conjugate_gradients},
    {"pcg", Solver::distributed_cg},
    {"pcgd", Solver::distributed_cg_on_data},
}};

bool distributed(Solver solver) {
  return solver == Solver::distributed_cg || solver == Solver::distributed_cg_on_data;
}

// The codes of a table, for the message that names the valid ones.
template <typename Table>
std::string valid_codes(const Table& table) {
  std::string text;
  for (const auto& entry : table) {
    std::string code(entry.code);
    aux_routines::KLEIN(code);
    text += (text.empty() ? "" : ", ") + code;
  }
  return text;
}

const MethodEntry* find_method(std::string_view code) {
  for (const MethodEntry& entry : METHODS) {
    if (entry.code == aux_routines::trim_right(code)) return &entry;
  }
  return nullptr;
}

const SolverEntry* find_solver(std::string_view code) {
  for (const SolverEntry& entry : SOLVERS) {
    if (entry.code == aux_routines::trim_right(code)) return &entry;
  }
  return nullptr;
}

// The iterative solutions go into SOLUTION, one per equation.
void allocate_solution() {
  allocation::register_table(solvers::SOLUTION, basic::TDIMX, "solution");
}

void solutions_only(Solver solver) {
  double seed = 0.0;  // the solvers draw no random numbers when they only solve
  switch (solver) {
    case Solver::direct:
      solvers::SOLVERDIR();
      break;
    case Solver::coefficient_iteration:
      allocate_solution();
      solvers::SOLVERIOC(solvers::SOLUTION, seed);
      break;
    case Solver::data_iteration:
      allocate_solution();
      solvers::SOLVERIOD(solvers::SOLUTION, seed);
      break;
    case Solver::both:
      allocate_solution();
      solvers::SOLVERIOD(solvers::SOLUTION, seed);
      solvers::SOLVERDIR();
      break;
    case Solver::conjugate_gradients:
      solvers::SOLVERCG();
      break;
    case Solver::distributed_cg:
      allocate_solution();
      solvers::SOLVERPCG(solvers::Product::assembled);
      break;
    case Solver::distributed_cg_on_data:
      allocate_solution();
      solvers::SOLVERPCG(solvers::Product::on_data);
  }
}

// The final report of a run, with the solution files.
void report(std::string_view action) {
  aux_routines::COL_CPU("start", "Output");
  solvers::INFORM(action);
  aux_routines::COL_CPU("stop", "Output");
}

// Only the distributed solvers share their work among the processes of an MPI launch;
// any other run would be done, whole, by every process.
void refuse_several_processes(bool distributed_run) {
  if (distributed_run || platform::launch_position().size <= 1) return;
  printing::APRINT("Only solve = pcg and solve = pcgd (method = so) run over several MPI processes", 1,
                   printing::SCREEN);
  platform::STOP("ERROR", 1);
}

// A reprint run only reports; otherwise the method chosen runs. Unknown codes are found
// only here, after the whole set-up.
[[noreturn]] void dispatch_method() {
  if (!aux_routines::is_blank(getkeys::REPRINT)) {
    // The start sections report the set-up, which a reprint run does not do.
    if (aux_routines::trim_right(getkeys::REPRINT) == "start") {
      printing::APRINT("reprint = start is not possible: a reprint run does not read the data", 1,
                       printing::SCREEN);
      platform::STOP("ERROR", 1);
    }
    solvers::INFORM(getkeys::REPRINT);
    platform::STOP("REPRINT");
  }
  const MethodEntry* entry = find_method(getkeys::METHOD);
  if (entry == nullptr) {
    printing::APRINT("There is no such method: " + getkeys::METHOD, 1, printing::SCREEN);
    printing::APRINT("The methods are: " + valid_codes(METHODS), 0, printing::SCREEN);
    platform::STOP("ERROR", 1);
  }
  if (aux_routines::trim_right(getkeys::SOLVE_IOD) == "none") {
    getkeys::SOLVE_IOD = entry->solver_for_none;
  }
  refuse_several_processes(entry->method == Method::solutions_only);
  switch (entry->method) {
    case Method::solutions_only: {
      const SolverEntry* solver = find_solver(getkeys::SOLVE_IOD);
      if (solver == nullptr) {
        printing::APRINT("There is no such solver to obtain solutions:" + getkeys::SOLVE_IOD, 1,
                         printing::SCREEN);
        printing::APRINT("The solvers are: " + valid_codes(SOLVERS), 0, printing::SCREEN);
        platform::STOP("ERROR", 1);
      }
      refuse_several_processes(distributed(solver->solver));
      solutions_only(solver->solver);
      // The first process reports for all.
      if (!first_process()) platform::STOP("ZOR_5", 0);
      report("solution");
      break;
    }
    case Method::reml:
    case Method::reml_average_information:
      if (entry->method == Method::reml) {
        likelihood::ESTIMATE();
      } else {
        average_information::ESTIMATE();
      }
      report("done");
      if (covariances::OPT_STAT != uncmnd::GRADIENT_SMALL) platform::STOP("REML NOT CONVERGED", 2);
      if (likelihood::INSEPARABLE()) platform::STOP("REML: PARAMETERS NOT SEPARABLE", 3);
      break;
    case Method::gibbs:
      modgibbs::RUVOGIBBS();
      report("done");
      break;
    case Method::em_sampler:
      modgibbs::KETEM();
      report("done");
      break;
    case Method::solutions_then_em:
      // The direct solutions are reported as those of a REML run, then the sampler runs.
      getkeys::METHOD = "AG";
      solvers::SOLVERDIR();
      report("done");
      getkeys::METHOD = "AE";
      modgibbs::KETEM();
      report("done");
      break;
  }
  platform::STOP("ZOR_5", 0);
}

// The MODEL, DATA and COVARIANCE sections into the model tables, the file descriptions and
// the covariance registry.
void extract_sections() {
  pfile_model::EXTRACTMODEL();
  pfile_data::EXTRACTDATA();
  covariances::EXTRACTCOVR();
  covariances::EXTRACTCOVE();
  recoding::RECODE();
}

}  // namespace

std::string build_stamp(std::string_view date, std::string_view time) {
  // __DATE__ is "Mmm dd yyyy" with the day padded by a blank.
  if (date.size() < 11) return std::string(date);
  std::string day(date.substr(4, 2));
  if (day[0] == ' ') day[0] = '0';
  return day + "-" + std::string(date.substr(0, 3)) + "-" + std::string(date.substr(7, 4)) +
         " @ " + std::string(time);
}

std::vector<std::string> banner_lines() {
  std::string rule = " " + std::string(48, '*');
  rule.resize(BANNER_WIDTH, ' ');
  const std::array<std::string, 7> texts = {
      std::string(basic::VERSION_LABEL),
      "version " + std::string(basic::RELEASE),
      build_stamp(__DATE__, __TIME__).substr(0, STAMP_LENGTH),
      build_platform(),
      "written by",
      "the zor developers",
      "for quantitative genetics",
  };
  std::vector<std::string> lines{rule};
  for (const std::string& text : texts) lines.push_back(framed(text));
  lines.push_back(rule);
  return lines;
}

namespace {

std::string usage_text() {
  return "Usage: zor PARAMETER_FILE        run the analysis the parameter file describes\n"
         "       zor                       ask for the parameter file at a prompt\n"
         "       zor help [SECTION]        list the keywords of a section (comment, data, model,\n"
         "                                 covariance, system, output or all); without SECTION\n"
         "                                 the section and a parameter file are asked for\n"
         "       zor funk                  list the regression functions of the model section\n"
         "       zor --version             print the release\n"
         "       zor --help                print this text\n"
         "The guide is README.md in the zor source folder: from a user's files to the\n"
         "estimates, with every keyword and output file.\n";
}

void answer_option(std::string_view first, const char* second) {
  if (first == "--version") {
    platform::STOP("zor " + std::string(basic::RELEASE), 0);
  }
  if (first == "--help" || first == "-h") {
    std::cout << usage_text();
    platform::STOP("Help", 0);
  }
  if (first == "help" && second != nullptr) pfile_info::PRINTSECTIONHELP(second);
  if (first.starts_with("--")) {
    std::cout << usage_text();
    platform::STOP("ERROR: unknown option " + std::string(first), 1);
  }
}

}  // namespace

std::string parameter_file_name(int argc, char** argv, std::istream& keyboard) {
  if (argc > 1) return argument_name(argv[1]);
  printing::USERS = platform::login_name();
  return prompted_name(keyboard);
}

void set_up_equations(const std::string& pfile) {
  basic::PFILE = pfile;
  pfile_info::READPFILE(basic::PFILE);
  extract_sections();
  equations::INITEFFECTII();
  equations::CREATEMMM();
  basic::TDIMX = number_of_equations();
}

void run(int argc, char** argv) {
  if (argc > 1) answer_option(std::string_view(argv[1]), argc > 2 ? argv[2] : nullptr);
  basic::PFILE = parameter_file_name(argc, argv, std::cin);
  pfile_info::READPFILE(basic::PFILE);
  open_listing();
  // After the prompt the screen has shown the banner already.
  const bool prompted = argc <= 1;
  const std::vector<std::string> banner = banner_lines();
  for (int i = 1; i <= pfile_info::BANNER_LINES; ++i) {
    pfile_info::BANNER(i) = banner[static_cast<std::size_t>(i - 1)];
  }
  for (const std::string& line : banner) {
    prompted ? printing::APRINT(line, 0, printing::LISTING) : printing::APRINT(line);
  }
  printing::CPUBEGIN();
  extract_sections();
  const bool reprinting = !aux_routines::is_blank(getkeys::REPRINT);
  if (!reprinting) {
    aux_routines::COL_CPU("start", "Set-up");
    equations::INITEFFECTII();
    getkeys::COLLECTERRORS("", "wrapup");
    if (getkeys::MEM_MAP) allocation::ALLO_PRINT("Before CreateMMM");
    equations::CREATEMMM();
    print_info::PRINTMODELRRM();
    aux_routines::COL_CPU("stop", "Set-up");
  }
  // Any problem collected during the set-up ends the run here.
  getkeys::COLLECTERRORS("", "wrapup");
  basic::TDIMX = number_of_equations();
  // Every method sets up, solves or samples equations: a model without any has nothing to do.
  if (!reprinting && basic::TDIMX <= 0) {
    printing::APRINT("The model has no effects: there are no equations to set up.");
    platform::STOP("ERROR", 1);
  }
  if (!reprinting && !basic::ZERO_BUF.allocated()) {
    allocation::L1_ALLO(basic::ZERO_BUF, std::max(basic::TDIMX, 0), "zero_buf");
  }
  if (!reprinting) solvers::INFORM("start");
  report_hooks::hooks = {print_info::SYSTEMINFO, print_info::COVSASCII,
                         [](std::string_view kind) { print_info::PRINTMATRIX(printing::SCREEN, kind); }};
  dispatch_method();
}

}  // namespace control
