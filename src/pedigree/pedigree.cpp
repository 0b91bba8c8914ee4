#include "pedigree/pedigree.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/allocation.hpp"
#include "core/printing.hpp"
#include "input/getkeys.hpp"
#include "input/recoding.hpp"
#include "platform/format.hpp"
#include "platform/replace_file.hpp"
#include "platform/stop.hpp"

namespace pedigree {

namespace {

using allocation::I4_ALLO;
using allocation::R8_ALLO;

void screen(const std::string& text) { printing::APRINT(text, 0, printing::SCREEN); }

// Three codes the way the listing and screen lines show them: three integers of width 7.
std::string codes_text(int animal, int sire, int dam) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%7d%7d%7d", animal, sire, dam);
  return buf;
}

// A parent that is an animal of this pedigree (not unknown, not a genetic group).
bool is_animal_code(int code) { return code >= AFIRST && code <= ALAST; }

// ---- Reading -----------------------------------------------------------------------

void set_code_ranges() {
  AFIRST = settings.animal_first_level;
  ALAST = AFIRST + MAXPED - 1;
  MAXGG = std::max(0, settings.animal_last_level - ALAST);
}

void allocate_record_tables() {
  if (DIAG.allocated()) return;
  R8_ALLO(DIAG, MAXPED, "diag");
  allocation::register_table(REL_TYPE, 1, MAXPED, "rel_type");
  I4_ALLO(ANIM, 0, MAXPED, "anim");
  I4_ALLO(SIRE, 0, MAXPED, "sire");
  I4_ALLO(DAM, 0, MAXPED, "dam");
  I4_ALLO(COVA, MAXPED, "covA");
  if (settings.dominance) I4_ALLO(COVD, MAXPED, "covD");
  if (MAXGG > 0) {
    I4_ALLO(GG_BUF, MAXGG, "gg_buf");
    I4_ALLO(GGCOUNT, MAXGG, "ggcount");
  }
}

void store_record(const PedRecord& rec) {
  CHECKPEDIGREE(rec);
  ++state_.records_read;
  const int a = rec.animal;
  // Codes are positions; a record whose code has no position is not stored.
  if (a < 1 || a > MAXPED) {
    screen("Number of all animals: " + std::to_string(MAXPED) +
           " Animal & parents: " + codes_text(rec.animal, rec.sire, rec.dam));
    getkeys::COLLECTERRORS("Animals are not coded correctly!", "error");
    return;
  }
  ANIM(a) = a;
  SIRE(a) = rec.sire;
  DAM(a) = rec.dam;
  COVA(a) = rec.cov_a;
  REL_TYPE(a) = static_cast<std::int8_t>(is_animal_code(rec.sire) + is_animal_code(rec.dam));
  if (settings.dominance) COVD(a) = rec.cov_d;
  INSERTGG(rec.sire);
  INSERTGG(rec.dam);
}

std::string position_text(int i) { return codes_text(ANIM(i), SIRE(i), DAM(i)); }

// Every position 1..MAXPED must hold its own record; a gap shows double records, a
// header line read as a record, or codes that do not run from 1 without holes.
void check_positions() {
  bool trouble = false;
  for (int i = 1; i <= MAXPED; ++i) {
    if (ANIM(i) == 0) {
      screen("Missing animal on position " + std::to_string(i) + position_text(i));
      getkeys::COLLECTERRORS("Reasons: Double records, heading assumed or coding incorrect!",
                             "error");
      trouble = true;
    }
    if (i >= 3 && ANIM(i - 1) + 1 != ANIM(i)) {
      screen(position_text(i - 1) + " | " + position_text(i));
      trouble = true;
    }
  }
  if (!trouble) return;
  if (const std::string hint = recoding::code_hint(); !hint.empty()) screen(hint);
  getkeys::COLLECTERRORS("Check pedigree file!", "dienow");
}

// ---- Generations -------------------------------------------------------------------

[[noreturn]] void stop_on_cycle(int animal) {
  screen("Error in pedigree for animal: " + std::to_string(animal) +
         " and parents: " + std::to_string(SIRE(animal)) + " " + std::to_string(DAM(animal)));
  screen("Most probably, one of them is acestor of itself. Generations can not be determined.");
  platform::STOP("ERROR in pedigree");
}

// Raises each parent to one above its progeny until nothing moves; a parent raised
// by several progeny in one pass enters the next list several times, which is harmless
// (its second visit raises nothing unless it rose again in between).
void propagate_generations() {
  GENERATION.fill(1);
  GENERATION(0) = 0;
  std::vector<std::int32_t> work(static_cast<std::size_t>(MAXPED));
  for (int a = 1; a <= MAXPED; ++a) work[static_cast<std::size_t>(a - 1)] = a;
  std::vector<std::int32_t> next;
  int last_taken = 0;
  // Without a loop a pass raises only animals below a longer line of descent, so every
  // valid pedigree settles within MAXPED passes, however deep it is; only a loop (an
  // animal its own ancestor) keeps raising beyond that.
  for (int pass = 1; !work.empty(); ++pass) {
    if (pass > MAXPED + 1) stop_on_cycle(last_taken);
    next.clear();
    for (const std::int32_t a : work) {
      last_taken = a;
      for (const int p : {SIRE(a), DAM(a)}) {
        if (p >= 1 && p <= ALAST && GENERATION(p) <= GENERATION(a)) {
          GENERATION(p) = GENERATION(a) + 1;
          next.push_back(p);
        }
      }
    }
    work.swap(next);
  }
}

// Animals by ascending generation, within one generation by descending code: a
// counting sort over generations, filled from the highest code down.
void sort_by_generation() {
  int top = 0;
  for (int a = 1; a <= MAXPED; ++a) top = std::max(top, GENERATION(a));
  std::vector<std::int32_t> start(static_cast<std::size_t>(top) + 2, 0);
  for (int a = 1; a <= MAXPED; ++a) ++start[static_cast<std::size_t>(GENERATION(a)) + 1];
  for (std::size_t g = 1; g < start.size(); ++g) start[g] += start[g - 1];
  for (int a = MAXPED; a >= 1; --a) {
    NEXT(++start[static_cast<std::size_t>(GENERATION(a))]) = a;
  }
}

void check_parent_age(const char* role, int parent, int animal) {
  if (parent < 1 || parent > ALAST || GENERATION(parent) > GENERATION(animal)) return;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s%7d%3d younger than animal %7d%3d", role, parent,
                GENERATION(parent), animal, GENERATION(animal));
  getkeys::COLLECTERRORS(buf, "error");
}

// ---- Processing order --------------------------------------------------------------

// Group parents (codes above ALAST) count as unknown in the order and in inbreeding;
// they are recognised by their code, so SIRE and DAM keep the codes as read.
bool parent_ordered(int parent) { return parent <= 0 || parent > ALAST || ORD(parent) > 0; }

[[noreturn]] void stop_on_unordered() {
  for (int i = 1; i <= MAXPED; ++i) {
    if (ORD(i) != 0) continue;
    if (ANIM(i) == i) {
      screen("Check record for animal: " + std::to_string(i) + " " + std::to_string(SIRE(i)) +
             " " + std::to_string(DAM(i)) + " in record i " + std::to_string(i));
    } else {
      screen("Animal " + std::to_string(i) + " not found.");
    }
  }
  getkeys::COLLECTERRORS("Pedigree coded incorrectly - 50", "dienow");
  platform::STOP("ERROR");  // not reached: dienow ends the run
}

// Ancestor-first order by passes over the records: an animal is taken once both its
// parents are taken (or unknown). A file written ancestors first needs one pass.
void make_processing_order() {
  // A pass that takes nothing can take nothing later either: some animals wait for a
  // parent that never comes.
  int n = 0;
  for (int taken = -1; n < MAXPED;) {
    if (taken == n) stop_on_unordered();
    taken = n;
    for (int i = 1; i <= MAXPED; ++i) {
      const int a = ANIM(i);
      if (ORD(a) == 0 && parent_ordered(SIRE(a)) && parent_ordered(DAM(a))) {
        ORD(a) = ++n;
        REVERSE_ORDER(n) = i;
      }
    }
  }
}

int ordered_parent(int code) { return code > 0 && code <= ALAST ? ORD(code) : 0; }

// Puts a table indexed by processing index back into animal-code order.
void to_code_order(FVec<double>& table, FVec<double>& buffer) {
  for (int k = 1; k <= MAXPED; ++k) buffer(REVERSE_ORDER(k)) = table(k);
  for (int a = 1; a <= MAXPED; ++a) table(a) = buffer(a);
}

void compute_inbreeding(FVec<double>& ff) {
  FVec<std::int32_t> pere, mere;
  I4_ALLO(pere, MAXPED, "pere");
  I4_ALLO(mere, MAXPED, "mere");
  for (int k = 1; k <= MAXPED; ++k) {
    const int i = REVERSE_ORDER(k);
    pere(k) = ordered_parent(SIRE(i));
    mere(k) = ordered_parent(DAM(i));
  }
  INBRED(pere, mere);
  to_code_order(DIAG, ff);
  to_code_order(F, ff);
  STATF();
  allocation::release_table(pere, "pere");
  allocation::release_table(mere, "mere");
}

// ---- Inbreeding --------------------------------------------------------------------

[[noreturn]] void stop_on_bad_order(int i, int s, int d) {
  screen("Problem in coding pedigree " + std::to_string(i) + " " + std::to_string(s) + " " +
         std::to_string(d));
  platform::STOP("ERROR");
}

// Mendelian sampling variance (in units of the additive variance) of an animal whose
// parents have the given processing indices; unknown parents carry F(0) = -1.
double mendelian_variance(int s, int d) { return 0.5 - 0.25 * (F(s) + F(d)); }

// Inbreeding by the indirect method of Colleau (2002) in the form of Sargolzaei,
// Iwaisaki and Colleau (2005). The inbreeding of a progeny of s and d is A(s,d)/2, and
// the column of A belonging to a sire s is A e_s = T D T' e_s, with T the matrix of
// gene shares of ancestors and D the Mendelian sampling variances. Restricted to the
// reduced pedigree of s and all its mates (they and their ancestors) it needs two
// passes over that pedigree: upwards v = T' e_s (the share of each ancestor in s's
// genes), downwards a(j) = D(j) v(j) + (a(sire j) + a(dam j))/2 = A(s,j). One such pair
// of passes serves every progeny of s, where the method of Meuwissen and Luo (1992)
// walks all ancestors of each progeny, so the sire's side of the pedigree once per
// progeny. Every term is non-negative, so F carries no cancellation error either.
//
// Progeny are taken layer by layer (layer = depth, 1 + depth of the deeper parent):
// every ancestor of a layer lies in an earlier layer, so its F and D are final.
//
// The sires of a layer are taken kLanes at a time: the columns A e_s of a batch of
// sires come out of one pair of passes over the union of their reduced pedigrees, each
// animal carrying one share per sire. In a deep pedigree the reduced pedigrees of
// different sires are mostly the same old ancestors, so the union is far smaller than
// the sum (a million animals over 15 generations: 57 M animals in the unions of eight
// sires against 182 M in the reduced pedigrees one by one). Collecting the union is the
// only step that jumps through the whole pedigree; it gives every member a slot, and
// the two passes then run over the union's own small tables.
//
// Each sire's column gets exactly the operations it got on its own: the downward pass
// computes every a(j) from the same three terms, and the upward pass only adds gene
// shares, which are sums of powers of 1/2 and so add up exactly in any order (as long
// as no line of descent is more than about 50 generations long).

constexpr int kLanes = 8;

// One share per sire of the batch: a full cache line, and loops of fixed length the
// compiler turns into vector operations.
struct alignas(64) Lanes {
  double v[kLanes] = {};
};

// A member of the union: the slots of its parents (0 = unknown) and its D.
struct UnionMember {
  std::int32_t sire = 0;
  std::int32_t dam = 0;
  double mendelian = 0.0;
};

// The progeny sorted[first..last) of one sire, each with a known dam.
struct Family {
  std::size_t first = 0;
  std::size_t last = 0;
};

// Animals wait for collection in one list per depth, taken from the deepest down: a
// parent is always shallower than its progeny, so a list is complete when it is taken.
// The lists keep their capacity from batch to batch.
using DepthLists = std::vector<std::vector<std::int32_t>>;

struct SireBatch {
  Family family[kLanes];
  int families = 0;
  DepthLists by_depth;
  std::vector<UnionMember> member;  // by slot; slot 0 stands for unknown parents
  std::vector<Lanes> share;         // by slot: v, then the columns of A
  std::vector<std::int32_t> order;  // slots by decreasing depth (progeny before parents)
  std::int32_t stamp = 0;           // marks the animals in the current union
};

// An animal's slot in the current union, given at its first entry with shares 0.
[[gnu::always_inline]] inline std::int32_t enter(SireBatch& batch, AncestorNode* node,
                                                std::int32_t j) {
  if (j == 0) return 0;
  AncestorNode& nj = node[j];
  if (nj.mark == batch.stamp) return nj.slot;
  nj.mark = batch.stamp;
  nj.slot = static_cast<std::int32_t>(batch.member.size());
  batch.member.push_back(UnionMember{0, 0, nj.mendelian});
  batch.share.emplace_back();
  batch.by_depth[static_cast<std::size_t>(nj.depth)].push_back(j);
  return nj.slot;
}

// Collecting jumps through the pedigree table, one cache miss per animal and parent.
// The indices ahead in a list are known, so their nodes are fetched early: the node of
// the animal kAhead places ahead, and the parents of the one half as far ahead (whose
// node has arrived by then).
// Always inlined: as a call of its own it has no effect the compiler must keep, and
// it is dropped.
constexpr std::size_t kAhead = 32;

[[gnu::always_inline]] inline void prefetch_ahead(const AncestorNode* node,
                                                  const std::vector<std::int32_t>& list,
                                                  std::size_t k) {
  if (k + kAhead < list.size()) __builtin_prefetch(&node[list[k + kAhead]]);
  if (k + kAhead / 2 < list.size()) {
    const AncestorNode& n = node[list[k + kAhead / 2]];
    __builtin_prefetch(&node[n.sire]);
    __builtin_prefetch(&node[n.dam]);
  }
}

// Enters the ancestors of the animals entered so far, each once, and lists the slots
// progeny before parents.
void collect_union(SireBatch& batch, AncestorNode* node, int top_depth) {
  batch.order.clear();
  for (int depth = top_depth; depth >= 1; --depth) {
    std::vector<std::int32_t>& list = batch.by_depth[static_cast<std::size_t>(depth)];
    // Entering parents never touches this list: they sit at smaller depths.
    for (std::size_t k = 0; k < list.size(); ++k) {
      prefetch_ahead(node, list, k);
      const AncestorNode& nj = node[list[k]];
      const std::int32_t sire_slot = enter(batch, node, nj.sire);
      const std::int32_t dam_slot = enter(batch, node, nj.dam);
      UnionMember& m = batch.member[static_cast<std::size_t>(nj.slot)];
      m.sire = sire_slot;
      m.dam = dam_slot;
      batch.order.push_back(nj.slot);
    }
    list.clear();
  }
}

// Shares are never negative, so a lane is 0 exactly when its bits are: one OR over the
// bits instead of a comparison (and a branch) per lane.
bool all_zero(const Lanes& x) {
  std::uint64_t bits = 0;
  for (const double v : x.v) bits |= std::bit_cast<std::uint64_t>(v);
  return bits == 0;
}

// Upwards, progeny before parents: v = T' e_s in each sire's lane. An animal that is no
// ancestor of any sire of the batch has nothing to pass on.
void pass_shares_up(SireBatch& batch) {
  Lanes* share = batch.share.data();
  for (const std::int32_t j : batch.order) {
    const Lanes& x = share[j];
    if (all_zero(x)) continue;
    const UnionMember& m = batch.member[static_cast<std::size_t>(j)];
    Lanes half;
    for (int l = 0; l < kLanes; ++l) half.v[l] = 0.5 * x.v[l];
    // Slot 0 absorbs what goes to unknown parents (twice for an animal without both).
    for (int l = 0; l < kLanes; ++l) share[m.sire].v[l] += half.v[l];
    for (int l = 0; l < kLanes; ++l) share[m.dam].v[l] += half.v[l];
  }
  share[0] = Lanes{};
}

// Downwards, parents before progeny: turns the shares into a(j) = A(s,j) in each lane.
void pass_relationships_down(SireBatch& batch) {
  Lanes* share = batch.share.data();
  for (auto k = batch.order.rbegin(); k != batch.order.rend(); ++k) {
    const UnionMember& m = batch.member[static_cast<std::size_t>(*k)];
    const Lanes& s = share[m.sire];
    const Lanes& d = share[m.dam];
    Lanes a;  // built apart, so the compiler need not fear that it overlaps a parent's
    for (int l = 0; l < kLanes; ++l) {
      a.v[l] = m.mendelian * share[*k].v[l] + 0.5 * (s.v[l] + d.v[l]);
    }
    share[*k] = a;
  }
}

// F of the progeny of the batch's sires; lane l belongs to family l.
void inbreeding_of_batch(SireBatch& batch, AncestorNode* node, const std::int32_t* sorted) {
  ++batch.stamp;
  batch.member.assign(1, UnionMember{});
  batch.share.assign(1, Lanes{});
  int top_depth = 0;
  const auto enter_parent = [&](std::int32_t j) {
    top_depth = std::max(top_depth, node[j].depth);
    return enter(batch, node, j);
  };
  for (int l = 0; l < batch.families; ++l) {
    const Family& f = batch.family[l];
    for (std::size_t k = f.first; k < f.last; ++k) enter_parent(node[sorted[k]].dam);
    const std::int32_t sire_slot = enter_parent(node[sorted[f.first]].sire);
    batch.share[static_cast<std::size_t>(sire_slot)].v[l] = 1.0;
  }
  collect_union(batch, node, top_depth);
  pass_shares_up(batch);
  pass_relationships_down(batch);
  for (int l = 0; l < batch.families; ++l) {
    const Family& f = batch.family[l];
    for (std::size_t k = f.first; k < f.last; ++k) {
      const std::int32_t dam_slot = node[node[sorted[k]].dam].slot;
      F(sorted[k]) = 0.5 * batch.share[static_cast<std::size_t>(dam_slot)].v[l];  // A(s,d)/2
    }
  }
  batch.families = 0;
}

// Stable counting sort of the indices in `in` by key(index) in 0..max_key.
template <class Key>
void counting_sort(const std::vector<std::int32_t>& in, std::vector<std::int32_t>& out,
                   int max_key, Key key) {
  std::vector<std::int32_t> start(static_cast<std::size_t>(max_key) + 2, 0);
  for (const std::int32_t i : in) ++start[static_cast<std::size_t>(key(i)) + 1];
  for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
  out.resize(in.size());
  for (const std::int32_t i : in) {
    std::int32_t& position = start[static_cast<std::size_t>(key(i))];
    out[static_cast<std::size_t>(position++)] = i;
  }
}

// Processing indices 1..n ordered by depth, within a depth by sire.
std::vector<std::int32_t> by_depth_and_sire(const AncestorNode* node, int n, int max_depth) {
  std::vector<std::int32_t> all(static_cast<std::size_t>(n)), by_sire;
  for (int i = 1; i <= n; ++i) all[static_cast<std::size_t>(i - 1)] = i;
  counting_sort(all, by_sire, n, [&](std::int32_t i) { return node[i].sire; });
  counting_sort(by_sire, all, max_depth, [&](std::int32_t i) { return node[i].depth; });
  return all;
}

// F of the animals sorted[first..last) of one layer, kLanes sires at a time. Progeny
// with an unknown dam are moved behind their half sibs and keep F = 0, as do animals
// with an unknown sire (sire 0 sorts first).
void inbreeding_of_layer(SireBatch& batch, AncestorNode* node, std::int32_t* sorted,
                         std::size_t first, std::size_t last) {
  for (std::size_t k = first; k < last;) {
    const std::int32_t s = node[sorted[k]].sire;
    std::size_t with_dam = k, end = k;
    for (; end < last && node[sorted[end]].sire == s; ++end) {
      if (node[sorted[end]].dam != 0) std::swap(sorted[with_dam++], sorted[end]);
    }
    if (s != 0 && with_dam > k) batch.family[batch.families++] = Family{k, with_dam};
    if (batch.families == kLanes) inbreeding_of_batch(batch, node, sorted);
    k = end;
  }
  if (batch.families > 0) inbreeding_of_batch(batch, node, sorted);
}

// ---- Output ------------------------------------------------------------------------

// With recoding an animal is named by its label: the format's first edit descriptor, an I
// for the code, becomes an A as wide as the longest label and a blank before it (an A
// keeps its width unless a label needs more).
platform::Format labelled_format(const platform::Format& format) {
  platform::Format labelled = format;
  const int width = static_cast<int>(recoding::longest_animal_label()) + 1;
  for (platform::FormatOp& op : labelled.ops) {
    if (op.kind != platform::OpKind::Data) continue;
    if (op.count == 1 && (op.letter == 'I' || op.letter == 'A')) {
      if (op.letter == 'I' || op.w > 0) op.w = std::max(op.w, width);
      op.letter = 'A';
      op.d = -1;
      return labelled;
    }
    break;
  }
  platform::stop_on_error("With recode = yes the inbreeding format " + format.text +
                          " must begin with one I or A descriptor for the animal's label");
}

void write_inbreeding_file() {
  const getkeys::OutFileSpec& file = settings.inbreeding_output;
  const platform::Format& given = platform::format_or_stop(file.format);
  const bool labels = recoding::state_.active;
  const platform::Format format = labels ? labelled_format(given) : given;
  platform::FileReplacement out(file.name);
  printing::IOS_ERR(out.error(), file.name);
  std::vector<std::string> records;
  std::string label;
  for (int a = 1; a <= MAXPED; ++a) {
    if (labels) label = recoding::animal_label(a);
    const platform::OutItem items[] = {labels ? platform::OutItem(label) : platform::OutItem(a), F(a)};
    records.clear();
    const platform::IoError error = platform::write_records(format, items, records, platform::Overflow::widen);
    if (error) platform::stop_on_error(platform::format_error_message(file.format, error));
    for (const std::string& r : records) out.stream() << r << '\n';
  }
  printing::commit_written(out);
}

void print_genetic_groups() {
  printing::SECTIONHEADER("G E N E T I C  G R O U P S   I N F O R M A T I O N", MAXGG + 8);
  printing::UNDERLINE("   Genetic groups      # of occurences");
  bool all_present = true;
  for (int g = 1; g <= MAXGG; ++g) {
    if (GG_BUF(g) == 0) {
      all_present = false;
      continue;
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%4d    G-%7d    -%7d", g, GG_BUF(g), GGCOUNT(g));
    // With recoding the group's label follows its code.
    printing::APRINT(recoding::state_.active ? buf + ("  " + recoding::animal_label(GG_BUF(g))) : std::string(buf));
  }
  printing::UNDERLINE("");
  if (!all_present) {
    printing::APRINT("WARNING: Not all genetic groups were present in the pedigree ");
  }
  printing::APRINT("Model with genetic groups for unknown patents is assumed.");
  printing::APRINT("Has your pedigree file been coded accordingly?");
  printing::APRINT("0 = unknown; > 0 = animal; genetic group > last animal");
}

}  // namespace

// ---- Routines ----------------------------------------------------------------------

void WORKPEDIGREE(const RecordSource& next_record) {
  set_code_ranges();
  allocate_record_tables();
  state_.records_read = 0;
  PedRecord rec;
  while (next_record(rec)) store_record(rec);
  if (state_.records_read < MAXPED) {
    getkeys::COLLECTERRORS("Too few ped. records read, do you have model with genetic groups?",
                           "dienow");
  }
  check_positions();
  MAKEGENERATION();
  COMPDIAG();
}

void CHECKPEDIGREE(const PedRecord& rec) {
  const int a = rec.animal, s = rec.sire, d = rec.dam;
  const auto warn = [&](const char* text) { printing::APRINT(text + codes_text(a, s, d)); };
  if (s > 0 && a == s) warn("Animal and sire/genetic group identical for animal: ");
  if (d > 0 && a == d) warn("Animal and dam/genetic group identical for animal:  ");
  if (d > 0 && d <= ALAST && s == d) warn("Sire and dam identical for animal:   ");
  if (d > ALAST && s == d) warn("Genetic groups of sire and dam identical for animal:   ");
}

void INSERTGG(int code) {
  if (code <= ALAST) return;
  const int g = code - ALAST;
  if (g > MAXGG) {
    screen("Code for genetic group " + std::to_string(code) + " exceeds upper limit " +
           std::to_string(MAXGG + ALAST));
    platform::STOP("ERROR: check coding od pedigree file");
  }
  GG_BUF(g) = code;
  ++GGCOUNT(g);
}

void MAKEGENERATION() {
  I4_ALLO(GENERATION, 0, MAXPED, "generation");
  I4_ALLO(NEXT, MAXPED, "next");
  propagate_generations();
  sort_by_generation();
  for (int a = 1; a <= MAXPED; ++a) {
    check_parent_age("Sire ", SIRE(a), a);
    check_parent_age("Dam  ", DAM(a), a);
  }
  getkeys::COLLECTERRORS("", "wrapup");
}

void COMPDIAG() {
  if (!settings.inbreeding) {
    for (int a = 1; a <= MAXPED; ++a) DIAG(a) = 4.0 / (4.0 - REL_TYPE(a));
  }
  FVec<double> ff;
  R8_ALLO(F, 0, MAXPED, "f");
  R8_ALLO(ff, 0, MAXPED, "ff");
  I4_ALLO(ORD, 0, MAXPED, "ord");
  I4_ALLO(REVERSE_ORDER, 0, MAXPED, "reverse_order");
  make_processing_order();
  if (settings.inbreeding) compute_inbreeding(ff);
  if (settings.direct_solver) allocation::release_table(REVERSE_ORDER, "reverse_order");
  allocation::release_table(ff, "ff");
}

void INBRED(FVec<std::int32_t>& pere, FVec<std::int32_t>& mere) {
  const int n = static_cast<int>(pere.size());
  F(0) = -1.0;
  for (int i = 1; i <= n; ++i) {
    if (pere(i) >= i || mere(i) >= i) stop_on_bad_order(i, pere(i), mere(i));
  }
  allocation::RECORD_ALLO(POINTAGE, 0, n, "pointage");
  AncestorNode* node = POINTAGE.data();  // 0-based: node[i] is processing index i
  int max_depth = 0;
  for (int i = 1; i <= n; ++i) {
    AncestorNode& ni = node[i];
    ni.sire = pere(i);
    ni.dam = mere(i);
    ni.depth = 1 + std::max(node[ni.sire].depth, node[ni.dam].depth);
    max_depth = std::max(max_depth, ni.depth);
    F(i) = 0.0;
  }
  std::vector<std::int32_t> sorted = by_depth_and_sire(node, n, max_depth);
  SireBatch batch;
  batch.by_depth.resize(static_cast<std::size_t>(max_depth) + 1);
  for (std::size_t first = 0; first < sorted.size();) {
    const int depth = node[sorted[first]].depth;
    std::size_t last = first;
    while (last < sorted.size() && node[sorted[last]].depth == depth) ++last;
    inbreeding_of_layer(batch, node, sorted.data(), first, last);
    // The layer's F are final: its animals may now serve as ancestors.
    for (std::size_t k = first; k < last; ++k) {
      AncestorNode& nk = node[sorted[k]];
      nk.mendelian = mendelian_variance(nk.sire, nk.dam);
    }
    first = last;
  }
  for (int i = 1; i <= n; ++i) DIAG(i) = 4.0 / (2.0 - (F(pere(i)) + F(mere(i))));
  allocation::release_table(POINTAGE, "pointage");
}

void release_ordering_tables() {
  const auto release = [](FVec<std::int32_t>& table, std::string_view name) {
    if (table.allocated()) allocation::release_table(table, name);
  };
  release(ANIM, "anim");
  release(GENERATION, "generation");
  release(NEXT, "next");
  release(ORD, "ord");
  release(REVERSE_ORDER, "reverse_order");
}

void STATF() {
  STAT_F.allocate(1, F_CLASSES + 3, 0.0f);
  double sum = 0.0, largest = 0.0;
  int inbred = 0;
  for (int a = 1; a <= MAXPED; ++a) {
    const int cls = std::clamp(static_cast<int>(F(a) * F_CLASSES) + 1, 1, F_CLASSES);
    if (std::abs(F(a)) <= settings.tolerance) F(a) = 0.0;
    if (F(a) < 0.0) screen("StatF " + std::to_string(a) + " " + std::to_string(F(a)));
    if (F(a) == 0.0) continue;
    sum += F(a);
    ++inbred;
    largest = std::max(largest, F(a));
    STAT_F(cls) += 1.0f;
  }
  STAT_F(F_CLASSES + 1) = static_cast<float>(inbred);
  if (inbred > 0) STAT_F(F_CLASSES + 2) = static_cast<float>(sum / inbred * 100.0);
  STAT_F(F_CLASSES + 3) = static_cast<float>(largest * 100.0);
  if (!settings.inbreeding_output.name.empty()) write_inbreeding_file();
}

void PEDIGREEINFO() {
  // A model without an additive genetic structure reads no pedigree: nothing to report.
  if (!STAT_F.allocated()) return;
  if (MAXGG > 0) print_genetic_groups();
  printing::SECTIONHEADER("P E D I G R E E   I N F O R M A T I O N", F_CLASSES + 6);
  if (!settings.inbreeding) {
    printing::APRINT("Inbreeding is not considered because you");
    printing::APRINT("have set inbreeding=.false. in the parameter file");
    return;
  }
  printing::UNDERLINE("Inbreeding             # of animals");
  for (int k = F_CLASSES; k >= 1; --k) {
    if (STAT_F(k) == 0.0f) continue;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%3d <%3d%11s%10d", 5 * (k - 1), 5 * k, "",
                  static_cast<int>(STAT_F(k)));
    printing::APRINT(buf);
  }
  printing::UNDERLINE("");
  printing::IPLINE("Number of inbred animals", static_cast<long>(STAT_F(F_CLASSES + 1)));
  printing::RPLINE("Average inbreeding (inbred animals)", STAT_F(F_CLASSES + 2), "(f12.2)");
  printing::RPLINE("Maximum inbreeding", STAT_F(F_CLASSES + 3), "(f12.2)");
}

}  // namespace pedigree
