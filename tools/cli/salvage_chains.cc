// Judging each kept stream's chain: sound on its own, and whose a unit is when chains share it.
#include <algorithm>

#include "salvager.h"

namespace persist_cli::salvaging {

// Walks every kept stream's chain in one space (sectors or mini sectors), then keeps a stream
// only when its chain is sound and every unit it shares with another chain is its by right:
// against a chain that is not sound it always is; of two sound chains, the one that starts at
// the shared run keeps it (the other reached it through a link of its own). Directory order
// decides nothing.
void Salvager::ClaimStreams() {
  std::vector<Walk> regular, mini;
  for (uint32_t e = 0; e < entries_; ++e) {
    if (item_of_[e] < 0) continue;
    Item& item = items_[item_of_[e]];
    if (item.storage || !item.kept) continue;
    item.chain = std::make_shared<std::vector<uint32_t>>();
    const uint64_t size = Size(e);
    if (size == 0) continue;
    item.mini = size < kMiniStreamCutoff;
    if (item.mini && !ministream_) {
      item.kept = false;
      item.why = "it lies in the mini stream, which is lost";
      continue;
    }
    Walk w{item_of_[e], {}, ""};
    if (item.mini) {
      WalkChain(Start(e), Units(size, kMiniSectorSize), true, uint32_t(mini.size()), &w);
      mini.push_back(std::move(w));
    } else {
      WalkChain(Start(e), Units(size, ssize_), false, uint32_t(regular.size()), &w);
      regular.push_back(std::move(w));
    }
  }
  Settle(&regular, false);
  Settle(&mini, true);
}

void Salvager::WalkChain(uint32_t cur, uint64_t need, bool mini, uint32_t me, Walk* w) {
  std::vector<uint32_t>& stamp = mini ? mini_owner_ : owner_;
  const uint64_t space = stamp.size();
  const std::string unit = mini ? "mini sector " : "sector ";
  const std::string chain = mini ? "its mini chain " : "its chain ";
  const uint32_t mark = kFirstEntry + me;  // this walk's stamp; structures keep theirs
  while (w->units.size() < need) {
    if (cur == kEndOfChain) {
      w->why = "its size needs " + std::to_string(need) + " " + (mini ? "mini sectors" : "sectors") + ", " + chain +
               "holds " + std::to_string(w->units.size());
      break;
    }
    if (cur >= space) {
      w->why = chain + "reaches " +
               (cur > kMaxRegSect
                    ? IdText(cur)
                    : unit + std::to_string(cur) +
                          (mini ? ", which is not in the mini stream" : ", past what the FAT and the file hold"));
      break;
    }
    if (stamp[cur] == kStructure) {
      w->why = chain + "reaches sector " + std::to_string(cur) + ", which belongs to the file's own structures";
      break;
    }
    if (stamp[cur] == mark) {
      w->why = chain + "loops";
      break;
    }
    stamp[cur] = mark;
    w->units.push_back(cur);
    cur = mini ? minifat_[cur] : Next(cur);
  }
  if (w->why.empty() && cur != kEndOfChain) {
    w->why =
        chain + "goes on past its size" + (cur <= kMaxRegSect ? ", into " + unit + std::to_string(cur) : std::string());
  }
  // Stamps are per walk only: the next walk's loop check must not see this one's.
  for (uint32_t u : w->units) stamp[u] = kNobody;
}

void Salvager::Settle(std::vector<Walk>* walks, bool mini) {
  const std::string unit = mini ? "mini sector" : "sector";
  std::vector<std::string> lose(walks->size());
  for (uint32_t k = 0; k < walks->size(); ++k) {
    if (!(*walks)[k].why.empty()) lose[k] = (*walks)[k].why;
  }
  for (const auto& [a, b] : SharingPairs(*walks, mini, &lose)) JudgePair((*walks)[a], (*walks)[b], a, b, unit, &lose);
  for (uint32_t k = 0; k < walks->size(); ++k) {
    Item& item = items_[(*walks)[k].item];
    if (!lose[k].empty()) {
      item.kept = false;
      item.why = lose[k];
    } else {
      *item.chain = (*walks)[k].units;
    }
  }
}

// Claims each unit for the first walk through it and returns the pairs of walks that share one.
// Many chains through one unit are all lost instead, and their pairs, which grow as the square
// of their number, are not formed (a bound on work for hostile files).
Salvager::Pairs Salvager::SharingPairs(const std::vector<Walk>& walks, bool mini, std::vector<std::string>* lose) {
  std::vector<uint32_t>& owner = mini ? mini_owner_ : owner_;
  const std::string unit = mini ? "mini sector" : "sector";
  // Who claims each unit: the first walk in owner, the others in `others`.
  std::map<uint32_t, std::vector<uint32_t>> others;
  for (uint32_t k = 0; k < walks.size(); ++k) {
    for (uint32_t u : walks[k].units) {
      if (owner[u] == kNobody) {
        owner[u] = kFirstEntry + k;
      } else if (owner[u] != kFirstEntry + k) {
        std::vector<uint32_t>& o = others[u];
        if (o.empty() || o.back() != k) o.push_back(k);
      }
    }
  }
  Pairs pairs;
  for (const auto& [u, o] : others) {
    std::vector<uint32_t> all{owner[u] - kFirstEntry};
    all.insert(all.end(), o.begin(), o.end());
    if (all.size() > 16) {
      for (uint32_t k : all) {
        if (!(*lose)[k].empty()) continue;
        (*lose)[k] = "its chain shares " + unit + " " + std::to_string(u) + " with more than 15 other streams";
      }
      continue;
    }
    for (size_t i = 0; i < all.size(); ++i) {
      for (size_t j = i + 1; j < all.size(); ++j) pairs.insert({std::min(all[i], all[j]), std::max(all[i], all[j])});
    }
  }
  return pairs;
}

// Of two walks a and b that share units, which loses, by the rules above ClaimStreams.
void Salvager::JudgePair(const Walk& wa, const Walk& wb, uint32_t a, uint32_t b, const std::string& unit,
                         std::vector<std::string>* lose) const {
  auto lose_one = [lose](uint32_t loser, std::string why) {
    if ((*lose)[loser].empty()) (*lose)[loser] = std::move(why);
  };
  const bool sound_a = wa.why.empty(), sound_b = wb.why.empty();
  const std::string name_a = "'" + items_[wa.item].path + "'", name_b = "'" + items_[wb.item].path + "'";
  if (sound_a != sound_b) {
    lose_one(sound_a ? b : a, "its chain runs into that of " + (sound_a ? name_a : name_b) + ", whose links are sound");
    return;
  }
  if (!sound_a) return;  // both lost already
  const bool a_starts = Contains(wb, wa.units.front()), b_starts = Contains(wa, wb.units.front());
  if (a_starts != b_starts) {
    lose_one(a_starts ? b : a, "a link of its chain leads into " + (a_starts ? name_a : name_b) +
                                   ", which starts there and holds its size");
    return;
  }
  // Both enter the shared run through a link. Chains are written in runs: the one that enters it
  // from the sector just before keeps it.
  const bool a_runs = !a_starts && RunsIn(wa, wb), b_runs = !b_starts && RunsIn(wb, wa);
  if (a_runs != b_runs) {
    lose_one(a_runs ? b : a, "a link of its chain leads into the chain of " + (a_runs ? name_a : name_b) +
                                 ", which runs on there from the sector before");
    return;
  }
  lose_one(a, "its chain shares " + unit + "s with " + name_b + "; whose they are cannot be told");
  lose_one(b, "its chain shares " + unit + "s with " + name_a + "; whose they are cannot be told");
}

bool Salvager::Contains(const Walk& w, uint32_t u) {
  return std::find(w.units.begin(), w.units.end(), u) != w.units.end();
}

// Where w first enters other's units, it does so from the unit just before.
bool Salvager::RunsIn(const Walk& w, const Walk& other) {
  for (size_t i = 1; i < w.units.size(); ++i) {
    if (Contains(other, w.units[i])) return w.units[i - 1] + 1 == w.units[i];
  }
  return false;
}

}  // namespace persist_cli::salvaging
