#include "pedigree/dominance.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "core/allocation.hpp"
#include "core/printing.hpp"
#include "input/recoding.hpp"
#include "pedigree/pedigree.hpp"
#include "platform/format.hpp"
#include "platform/replace_file.hpp"
#include "platform/stop.hpp"

namespace dominance {

namespace {

void screen(const std::string& text) { printing::APRINT(text, 0, printing::SCREEN); }

bool is_animal(int code) { return code >= 1 && code <= pedigree::ALAST && code >= pedigree::AFIRST; }

// Coefficient of an entry of each type in the subclass equation (index = type).
constexpr std::array<double, ENTRIES + 1> COEFFICIENT = {0.0, 1.0, -0.5, -0.5, -0.5, -0.5, 0.25, 0.25, 0.25, 0.25};

// Relationships among the related pairs of one pair, by type (rows and columns 2..9;
// 1 on the diagonal, row and column 0 and 1 unused).
constexpr double relationship(int t, int u) {
  constexpr double R[ENTRIES + 1][ENTRIES + 1] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 1, 0, 0.25, 0.25, 0.5, 0, 0.5, 0},
      {0, 0, 0, 1, 0.25, 0.25, 0, 0.5, 0, 0.5},
      {0, 0, 0.25, 0.25, 1, 0, 0.5, 0.5, 0, 0},
      {0, 0, 0.25, 0.25, 0, 1, 0, 0, 0.5, 0.5},
      {0, 0, 0.5, 0, 0.5, 0, 1, 0, 0, 0},
      {0, 0, 0, 0.5, 0.5, 0, 0, 1, 0, 0},
      {0, 0, 0.5, 0, 0, 0.5, 0, 0, 1, 0},
      {0, 0, 0, 0.5, 0, 0.5, 0, 0, 0, 1},
  };
  return R[t][u];
}

bool known_type(int t) { return t >= SELF && t <= DS_DD; }

// The two pairs that connect a pair with its grandparent pair of type 6..9: the pairs
// with one parent replaced on either side.
struct Connection {
  int via_dam_side;   // type 2 or 3: the dam replaced by one of her parents
  int via_sire_side;  // type 4 or 5: the sire replaced by one of his parents
};
constexpr Connection connecting(int grandparent_type) {
  switch (grandparent_type) {
    case SS_SD: return {S_SIRE_OF_D, SIRE_OF_S_D};
    case SS_DD: return {S_DAM_OF_D, SIRE_OF_S_D};
    case DS_SD: return {S_SIRE_OF_D, DAM_OF_S_D};
    default: return {S_DAM_OF_D, DAM_OF_S_D};
  }
}

// The two animals of each related pair of pair m, by type (2..9), from one reading of
// the parents' parents.
using RelatedPairs = std::array<std::pair<int, int>, ENTRIES + 1>;
RelatedPairs related_pairs(const MateRec& m) {
  const int ss = pedigree::SIRE(m.sire), ds = pedigree::DAM(m.sire);
  const int sd = pedigree::SIRE(m.dam), dd = pedigree::DAM(m.dam);
  RelatedPairs r{};
  r[S_SIRE_OF_D] = {m.sire, sd};
  r[S_DAM_OF_D] = {m.sire, dd};
  r[SIRE_OF_S_D] = {ss, m.dam};
  r[DAM_OF_S_D] = {ds, m.dam};
  r[SS_SD] = {ss, sd};
  r[SS_DD] = {ss, dd};
  r[DS_SD] = {ds, sd};
  r[DS_DD] = {ds, dd};
  return r;
}

int entries_in_use(const Entries& m) {
  int n = 0;
  while (n < ENTRIES && m.types[static_cast<std::size_t>(n)] != 0) ++n;
  return n;
}

bool has_type(const Entries& m, int t) {
  return std::find(m.types.begin(), m.types.end(), static_cast<std::int8_t>(t)) != m.types.end();
}

// Appends an entry at the first free place from `from` (1-based); false when full.
bool add_entry(Entries& m, int code, int type, int from) {
  for (int k = from; k <= ENTRIES; ++k) {
    const auto i = static_cast<std::size_t>(k - 1);
    if (m.types[i] != 0) continue;
    m.codes[i] = code;
    m.types[i] = static_cast<std::int8_t>(type);
    return true;
  }
  return false;
}

// The table grows a block at a time: the pairs collected so far stay where they are and
// the collection goes on, instead of starting over with a larger table.
void add_mate_block() {
  allocation::ALLOC_STATUS = 0;
  try {
    MATE.add_block();
  } catch (const std::bad_alloc&) {
    allocation::ALLOC_STATUS = allocation::ALLOCATION_FAILED;
  }
  allocation::CHECKALLO("mate");
  allocation::ALLOK("mate", static_cast<std::size_t>(MATE.capacity()), sizeof(MateRec));
}

void make_room_for_one_more() {
  if (MAXPAIRS == MATE.capacity()) add_mate_block();
}

// ---- Index of the pairs by their parents ----

std::uint64_t pair_key(int a, int b) {
  const auto low = static_cast<std::uint64_t>(std::min(a, b));
  const auto high = static_cast<std::uint64_t>(std::max(a, b));
  return low << 32 | high;
}

// Slot of the key's probe sequence that holds its pair, or the empty slot ending it.
std::size_t probe(std::uint64_t key) {
  const std::vector<std::int32_t>& index = state_.pair_index;
  const std::size_t mask = index.size() - 1;
  // Multiplicative hashing (Fibonacci): the high bits of key times 2^64 / golden ratio.
  std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 20) & mask;
  while (index[slot] != 0 && pair_key(MATE(index[slot]).sire, MATE(index[slot]).dam) != key) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

void register_index() { allocation::ALLOK("mate_index", state_.pair_index.size(), sizeof(std::int32_t)); }

// Doubles the index when a further pair would fill more than three quarters of it;
// true when it did (the slots of the pairs moved).
bool make_room_in_index() {
  std::vector<std::int32_t>& index = state_.pair_index;
  if (4 * (static_cast<std::size_t>(MAXPAIRS) + 1) <= 3 * index.size()) return false;
  allocation::ALLOC_STATUS = 0;
  try {
    index.assign(std::max<std::size_t>(2 * index.size(), 1024), 0);
  } catch (const std::bad_alloc&) {
    allocation::ALLOC_STATUS = allocation::ALLOCATION_FAILED;
  }
  allocation::CHECKALLO("mate_index");
  for (int p = 1; p <= MAXPAIRS; ++p) index[probe(pair_key(MATE(p).sire, MATE(p).dam))] = p;
  register_index();
  return true;
}

void allocate_tables() {
  // Room for the pedigree's own pairs, at most one for each animal; the ancestor pairs
  // add blocks as they come.
  MATE = PairTable{};
  while (MATE.capacity() < std::max(pedigree::MAXPED, 1)) add_mate_block();
  ENTRY_TABLE.assign(1, Entries{});
  state_.pair_index.assign(1024, 0);
  register_index();
  MAXPAIRS = 0;
  CODE = 0;
  screen("npairs = " + std::to_string(MATE.capacity()));
  screen("Afirst = " + std::to_string(pedigree::AFIRST));
  screen("Alast = " + std::to_string(pedigree::ALAST));
  screen("maxped = " + std::to_string(pedigree::MAXPED));
}

void collect_from_pedigree() {
  bool added = false;
  for (int k = 1; k <= pedigree::MAXPED; ++k) {
    const int a = pedigree::NEXT(k);
    INSERTMATE(pedigree::SIRE(a), pedigree::DAM(a), pedigree::COVD(a), 1, added);
  }
  screen("1 ZOR defined all possible pairs " + std::to_string(MAXPAIRS));
}

void collect_from_data(const CrossbredPairs& crossbred) {
  bool added = false;
  int sire = 0;
  int dam = 0;
  while (crossbred(sire, dam)) INSERTMATE(sire, dam, state_.crossbred_cov, 1, added);
  screen("2 ZOR defined all possible pairs " + std::to_string(MAXPAIRS));
}

// Ancestor pairs stage by stage until a stage adds none.
void collect_ancestor_pairs() {
  int stage = 1;
  bool added = MAXPAIRS > 0;
  state_.stage_first = 1;
  while (added) {
    added = false;
    PAIRFROMMATE(added, ++stage);
    screen("ZOR defined all possible pairs " + std::to_string(MAXPAIRS));
  }
}

[[noreturn]] void stop_on_rii(int p, double s) {
  const Entries& m = entries_of(p);
  const int n = entries_in_use(m);
  std::string types;
  std::string pairs;
  for (int k = 0; k < n; ++k) {
    types += " " + std::to_string(m.types[static_cast<std::size_t>(k)]);
    pairs += " " + std::to_string(m.codes[static_cast<std::size_t>(k)]);
  }
  screen("Check rii                            : " + std::to_string(s));
  screen("It is suppose to be wrong for animal :" + std::to_string(p) + " " + std::to_string(n));
  screen("ii      : " + types);
  screen("pairs   : " + pairs);
  platform::STOP("ERROR");
}

// Makes pair p a level with the given entries (its first entry the pair itself).
void make_level(int p, const Entries& entries) {
  MateRec& m = MATE(p);
  if (m.valid()) {
    ENTRY_TABLE[static_cast<std::size_t>(m.entries())] = entries;
  } else {
    m.make_level(static_cast<int>(ENTRY_TABLE.size()));
    ENTRY_TABLE.push_back(entries);
  }
}

Entries only_itself(int p) {
  Entries e;
  e.codes[0] = p;
  e.types[0] = SELF;
  return e;
}

}  // namespace

// ---- Collection ------------------------------------------------------------------------

void GETPAIRS(const CrossbredPairs& crossbred, int crossbred_cov, const getkeys::OutFileSpec& family) {
  state_.crossbred_cov = crossbred_cov;
  allocate_tables();
  collect_from_pedigree();
  if (crossbred) collect_from_data(crossbred);
  collect_ancestor_pairs();
  CLEANINGMATES();
  COLLECTNPS();
  RECODEPAIRS();
  if (!family.name.empty()) PRINTPAIRS(family);
  screen("I've finished coding families " + std::to_string(CODE));
}

void INSERTMATE(int a, int b, int cov, int stage, bool& added) {
  if (!is_animal(a) || !is_animal(b)) return;
  const std::uint64_t key = pair_key(a, b);
  std::size_t slot = probe(key);
  const int existing = state_.pair_index[slot];
  if (existing > 0) {
    MateRec& m = MATE(existing);
    m.add_to_count(1);
    if (cov != m.cov) {
      screen("Mistake in pedigree file - pair of parents should be in the same group: " + std::to_string(a) +
             " " + std::to_string(b) + " " + std::to_string(m.cov) + " " + std::to_string(cov));
    }
    return;
  }
  make_room_for_one_more();
  if (make_room_in_index()) slot = probe(key);
  const int p = ++MAXPAIRS;
  MateRec& m = MATE(p);
  m = MateRec{};
  m.sire = a;
  m.dam = b;
  m.stage = static_cast<std::uint16_t>(stage);
  m.add_to_count(1);
  m.cov = static_cast<std::int16_t>(cov);
  state_.pair_index[slot] = p;
  added = true;
}

void PAIRFROMMATE(bool& added, int stage) {
  const int first = state_.stage_first;
  const int last = MAXPAIRS;
  state_.stage_first = last + 1;
  for (int p = first; p <= last; ++p) {
    const int cov = MATE(p).cov;
    const RelatedPairs related = related_pairs(MATE(p));
    for (int t = S_SIRE_OF_D; t <= DAM_OF_S_D; ++t) {
      const auto [x, y] = related[static_cast<std::size_t>(t)];
      INSERTMATE(x, y, cov, stage, added);
    }
  }
}

int FINDCOUPLES(int a, int b) {
  if (!is_animal(a) || !is_animal(b) || MAXPAIRS == 0) return 0;
  return state_.pair_index[probe(pair_key(a, b))];
}

// ---- Selection ---------------------------------------------------------------------------

// A grandparent pair is inserted once through each of the two pairs that connect it
// with a pair (the diamond of the closure); one of the two is taken back here, so that
// a count above 1 means the pair is met on more than one line of descent.
void CLEANINGMATES() {
  for (int p = 1; p <= MAXPAIRS; ++p) {
    const RelatedPairs related = related_pairs(MATE(p));
    for (int t = SS_SD; t <= DS_DD; ++t) {
      const auto [x, y] = related[static_cast<std::size_t>(t)];
      const int q = FINDCOUPLES(x, y);
      if (q > 0) MATE(q).add_to_count(-1);
    }
  }
}

// Oldest pairs first (ancestor pairs were inserted after their descendants), so the
// validity of every older related pair is known when a pair is taken. A related pair
// is an entry only when it is older than the pair (a higher number) and a level itself;
// a grandparent pair is looked up only when both pairs connecting it are entries.
void COLLECTNPS() {
  for (int p = MAXPAIRS; p >= 1; --p) {
    const MateRec& m = MATE(p);
    const RelatedPairs related = related_pairs(m);
    Entries e = only_itself(p);
    for (int t = S_SIRE_OF_D; t <= DS_DD; ++t) {
      if (t >= SS_SD && !(has_type(e, connecting(t).via_dam_side) && has_type(e, connecting(t).via_sire_side))) {
        continue;
      }
      const auto [x, y] = related[static_cast<std::size_t>(t)];
      const int q = FINDCOUPLES(x, y);
      if (q > p && MATE(q).valid()) add_entry(e, q, t, 2);
    }
    // A pair once made a level (a grandparent pair restored by a younger pair) stays one.
    if (!(m.valid() || entries_in_use(e) > 1 || m.stage == 1 || m.count() > 1)) continue;
    make_level(p, e);
    // A pair with both connecting pairs of a grandparent pair needs that pair too:
    // without it the related pairs' relationships leave the pair a non-positive
    // sampling variance (types 2..5 alone give 1 - c'Rc < 0).
    for (int t = SS_SD; t <= DS_DD; ++t) {
      if (!has_type(e, t) && has_type(e, connecting(t).via_dam_side) && has_type(e, connecting(t).via_sire_side)) {
        RESTOREPAIR(p, t);
      }
    }
  }
  ENTRY_TABLE.shrink_to_fit();
  screen("I've finished CollectNPS");
}

void RESTOREPAIR(int p, int type) {
  // The pairs connecting the grandparent pair hold entries 2 and 3 at least.
  constexpr int FIRST_RESTORED_ENTRY = 4;
  const auto [x, y] = related_pairs(MATE(p))[static_cast<std::size_t>(type)];
  const int q = FINDCOUPLES(x, y);
  if (q == 0) {
    screen("Not expected. See your pedigree file " + std::to_string(p));
    return;
  }
  if (!MATE(q).valid()) make_level(q, only_itself(q));
  if (!add_entry(entries_of(p), q, type, FIRST_RESTORED_ENTRY)) {
    screen("No space to add new subclass " + std::to_string(p));
    platform::STOP("ERROR");
  }
}

void RECODEPAIRS() {
  CODE = 0;
  for (int p = 1; p <= MAXPAIRS; ++p) {
    if (MATE(p).valid()) entries_of(p).codes[0] = ++CODE;
  }
  for (int p = 1; p <= MAXPAIRS; ++p) {
    if (!MATE(p).valid()) continue;
    Entries& e = entries_of(p);
    for (int k = 1; k < entries_in_use(e); ++k) {
      auto& code = e.codes[static_cast<std::size_t>(k)];
      code = entries_of(code).codes[0];
    }
  }
}

namespace {

// The seven animals of a pair's line (the pair, the sire's and the dam's parents): codes,
// or with recoding labels in A fields as wide as the longest label.
std::string family_format(bool labels) {
  if (!labels) return "(3I6, 3X, 4I6, 3X, 2I6, 3X, L1, 3X, 9(I6, I2))";
  const std::string a = "1X,A" + std::to_string(std::max<std::size_t>(recoding::longest_animal_label(), 1));
  return "(I6, 2(" + a + "), 3X, 4(" + a + "), 3X, 2I6, 3X, L1, 3X, 9(I6, I2))";
}

}  // namespace

void PRINTPAIRS(const getkeys::OutFileSpec& family) {
  platform::FileReplacement file(family.name);
  printing::IOS_ERR(file.error(), "opening family file: " + family.name);
  std::ostream& out = file.stream();
  const bool labels = recoding::state_.active;
  const platform::Format& format = platform::format_or_stop(family_format(labels));
  std::vector<platform::OutItem> items;
  std::vector<std::string> records;
  std::array<std::string, 6> names;
  for (int p = 1; p <= MAXPAIRS; ++p) {
    const MateRec& m = MATE(p);
    const std::array<int, 6> animals = {m.sire, m.dam, pedigree::SIRE(m.sire), pedigree::DAM(m.sire),
                                        pedigree::SIRE(m.dam), pedigree::DAM(m.dam)};
    items = {p};
    for (std::size_t k = 0; k < animals.size(); ++k) {
      if (labels) {
        names[k] = recoding::animal_label(animals[k]);
        items.emplace_back(names[k]);
      } else {
        items.emplace_back(animals[k]);
      }
    }
    items.insert(items.end(), {static_cast<int>(m.stage), m.valid() ? entries_in_use(entries_of(p)) : m.count(), m.valid()});
    if (m.valid()) {
      const Entries& e = entries_of(p);
      for (int k = 0; k < entries_in_use(e); ++k) {
        items.emplace_back(static_cast<int>(e.codes[static_cast<std::size_t>(k)]));
        items.emplace_back(static_cast<int>(e.types[static_cast<std::size_t>(k)]));
      }
    }
    records.clear();
    const platform::IoError error = platform::write_records(format, items, records, platform::Overflow::widen);
    if (error) platform::stop_on_error(platform::format_error_message("family file", error));
    for (const std::string& r : records) out << r << '\n';
  }
  printing::commit_written(file);
}

std::vector<std::pair<int, int>> parents_of_levels() {
  std::vector<std::pair<int, int>> parents(static_cast<std::size_t>(CODE) + 1, {0, 0});
  for (int p = 1; p <= MAXPAIRS; ++p) {
    if (MATE(p).valid()) parents[static_cast<std::size_t>(entries_of(p).codes[0])] = {MATE(p).sire, MATE(p).dam};
  }
  return parents;
}

// ---- The equations' view -----------------------------------------------------------------

Entries& entries_of(int p) {
  assert(MATE(p).valid() && "a level owns entries");
  return ENTRY_TABLE[static_cast<std::size_t>(MATE(p).entries())];
}

InverseRow INVERSEF(int p) {
  const Entries& m = entries_of(p);
  const int n = entries_in_use(m);
  double s = 0.0;
  for (int i = 1; i < n; ++i) {
    const int ti = m.types[static_cast<std::size_t>(i)];
    if (!known_type(ti)) continue;
    for (int j = 1; j < n; ++j) {
      const int tj = m.types[static_cast<std::size_t>(j)];
      if (known_type(tj)) s += COEFFICIENT[static_cast<std::size_t>(ti)] * relationship(tj, ti) * COEFFICIENT[static_cast<std::size_t>(tj)];
    }
  }
  if (!(s < 1.0)) stop_on_rii(p, s);
  const double f = std::sqrt(1.0 / (1.0 - s));
  InverseRow row;
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const int t = m.types[k];
    row.codes[k] = m.codes[k];
    row.coef[k] = known_type(t) ? f * COEFFICIENT[static_cast<std::size_t>(t)] : 0.0;
  }
  return row;
}

int pair_level_of_animal(int animal) {
  if (MAXPAIRS == 0 || animal < 1 || animal > pedigree::MAXPED) return 0;
  const int p = FINDCOUPLES(pedigree::SIRE(animal), pedigree::DAM(animal));
  return p > 0 && MATE(p).valid() ? entries_of(p).codes[0] : 0;
}

}  // namespace dominance
