// Pedigree processing: turns the coded pedigree records into the per-animal tables the
// rest of the run uses: parents by animal code, genetic-group bookkeeping, generation
// numbers, an ancestor-first processing order, inbreeding coefficients and, for every
// animal, the factor DIAG that scales its contribution to the inverse of the additive
// relationship matrix (Henderson's rules with inbreeding, Quaas 1976).
//
// Codes: 0 = unknown parent, AFIRST..ALAST = animals (the animal with code a is stored at
// index a), codes above ALAST = genetic groups (group number = code - ALAST), which count
// as unknown parents in every computation here but keep their codes in SIRE/DAM.
#pragma once

#include <cstdint>
#include <functional>

#include "input/getkeys.hpp"
#include "platform/farray.hpp"

namespace pedigree {

using platform::FVec;

// One coded pedigree record as the pedigree reader delivers it.
struct PedRecord {
  int animal = 0;
  int sire = 0;
  int dam = 0;
  int cov_a = 0;  // covariance matrix of the additive structure for this animal
  int cov_d = 0;  // the same for the dominance structure (0 without one)
};

// Delivers the next record; false at the end of the pedigree file.
using RecordSource = std::function<bool(PedRecord&)>;

// What the model tables and the parameter file decide for the pedigree phase. The
// run sequence fills it before WORKPEDIGREE:
//   animal_first_level / animal_last_level: level range of the animal effect;
//   dominance: the model has a dominance structure;
//   inbreeding: SYSTEM keyword inbreeding; tolerance: SYSTEM keyword tolerance;
//   direct_solver: SYSTEM keyword solve is "dir";
//   inbreeding_output: OUTPUT keyword inbreeding (file name and format; blank name: no file).
struct Settings {
  int animal_first_level = 1;
  int animal_last_level = 0;
  bool dominance = false;
  bool inbreeding = true;
  double tolerance = 1.0e-7;
  bool direct_solver = true;
  getkeys::OutFileSpec inbreeding_output;
};

inline constexpr int F_CLASSES = 20;          // classes of 5 % in the inbreeding statistics

// One animal (by processing index) in the inbreeding computation. What collecting a
// reduced pedigree reads and writes about one ancestor sits in one record, so each
// ancestor costs one cache line instead of a miss in each of several tables.
struct AncestorNode {
  std::int32_t sire = 0;    // processing index of the parent, 0 unknown
  std::int32_t dam = 0;
  std::int32_t depth = 0;   // 1 + depth of the deeper parent; 0 for index 0 (unknown)
  std::int32_t mark = 0;    // last batch of sires whose reduced pedigrees it entered
  std::int32_t slot = 0;    // its place in that batch's tables
  double mendelian = 0.0;   // Mendelian sampling variance, 1/2 - (F(sire) + F(dam))/4
};

struct State {
  Settings settings{};
  int MAXPED = 0;  // number of animals, announced by the level counting of the pedigree
  int AFIRST = 0;
  int ALAST = 0;
  int MAXGG = 0;
  FVec<std::int32_t> ANIM{0}, SIRE{0}, DAM{0};
  FVec<std::int8_t> REL_TYPE{1};
  FVec<std::int32_t> COVA{1}, COVD{1};
  FVec<std::int32_t> GG_BUF{1}, GGCOUNT{1};
  FVec<double> DIAG{1};
  FVec<double> F{0};
  FVec<std::int32_t> GENERATION{0}, NEXT{1}, ORD{0}, REVERSE_ORDER{0};
  FVec<AncestorNode> POINTAGE{0};  // work table of INBRED, released at its end
  // 1..20 counts per class of 5 %, 21 inbred animals, 22 average and 23 maximum in %.
  FVec<float> STAT_F{1};  // allocated by STATF
  int records_read = 0;
};

inline State state_{};
inline auto& settings = state_.settings;
inline auto& MAXPED = state_.MAXPED;
inline auto& AFIRST = state_.AFIRST;
inline auto& ALAST = state_.ALAST;
inline auto& MAXGG = state_.MAXGG;
inline auto& ANIM = state_.ANIM;
inline auto& SIRE = state_.SIRE;
inline auto& DAM = state_.DAM;
inline auto& REL_TYPE = state_.REL_TYPE;
inline auto& COVA = state_.COVA;
inline auto& COVD = state_.COVD;
inline auto& GG_BUF = state_.GG_BUF;
inline auto& GGCOUNT = state_.GGCOUNT;
inline auto& DIAG = state_.DIAG;
inline auto& F = state_.F;
inline auto& GENERATION = state_.GENERATION;
inline auto& NEXT = state_.NEXT;
inline auto& ORD = state_.ORD;
inline auto& REVERSE_ORDER = state_.REVERSE_ORDER;
inline auto& POINTAGE = state_.POINTAGE;
inline auto& STAT_F = state_.STAT_F;

inline void reset() { state_ = State{}; }

// The whole pedigree phase: code ranges, reading and storing every record with its
// checks, then generations, processing order, inbreeding and DIAG.
void WORKPEDIGREE(const RecordSource& next_record);

// Plausibility warnings for one record (listing lines only).
void CHECKPEDIGREE(const PedRecord& rec);
// Genetic-group bookkeeping for one parent code; codes up to ALAST are ignored.
void INSERTGG(int code);
// Generation numbers (height in the pedigree graph), NEXT, and the age checks.
void MAKEGENERATION();
// Processing order, inbreeding (when asked for) and DIAG.
void COMPDIAG();
// Inbreeding coefficients and DIAG on processing indices: pere/mere hold the parents'
// processing indices (0 = unknown), each below its progeny's. Relationships of each
// sire with all its mates at once (Colleau 2002; Sargolzaei, Iwaisaki and Colleau
// 2005), for a batch of sires in one pass. Leaves F and DIAG indexed by processing index.
void INBRED(FVec<std::int32_t>& pere, FVec<std::int32_t>& mere);
// Inbreeding statistics and the optional inbreeding file.
void STATF();
// Releases the tables of the pedigree phase's checks and processing order (ANIM,
// GENERATION, NEXT, ORD, REVERSE_ORDER) once nothing needs them: the equation records
// read only SIRE, DAM, DIAG, COVA (COVD) and F.
void release_ordering_tables();
// The genetic-group and pedigree sections of the listing.
void PEDIGREEINFO();

}  // namespace pedigree
