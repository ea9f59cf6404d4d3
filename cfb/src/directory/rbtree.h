// Red-black tree algorithms over nodes that live elsewhere (directory entries). A node is an id;
// kNil is the empty link. Entries carry no parent link, so every operation works on the path of
// ancestors it collected while descending.
//
// Nodes must offer:
//   Links Get(uint32_t id);            // left, right, colour of a node
//   void Set(uint32_t id, const Links&);
// Insertion and erasure keep a valid red-black tree valid; on an invalid tree they still keep a
// correct binary search tree and never loop, but the colours may stay invalid. Callers that may
// face foreign trees check them first and rebuild (BuildBalanced).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "format.h"

namespace cfb::internal {

inline constexpr uint32_t kNil = kNoStream;

struct Links {
  uint32_t left = kNil;
  uint32_t right = kNil;
  Color color = Color::kBlack;
};

template <class Nodes>
class RbTree {
 public:
  // root is the parent's child link, updated in place.
  RbTree(Nodes& nodes, uint32_t& root) : n_(nodes), root_(root) {}

  // Inserts z, a node not yet in the tree. path holds the ancestors from the root to the node under
  // which z hangs; z_left says on which side.
  void Insert(uint32_t z, std::vector<uint32_t> path, bool z_left) {
    n_.Set(z, Links{kNil, kNil, Color::kRed});
    if (path.empty()) {
      root_ = z;
    } else {
      Links p = n_.Get(path.back());
      (z_left ? p.left : p.right) = z;
      n_.Set(path.back(), p);
    }
    path.push_back(z);
    size_t i = path.size() - 1;
    while (i >= 2) {
      uint32_t x = path[i], p = path[i - 1], g = path[i - 2];
      if (!IsRed(p)) break;
      Links gl = n_.Get(g);
      bool p_left = gl.left == p;
      uint32_t u = p_left ? gl.right : gl.left;
      if (IsRed(u)) {
        SetColor(p, Color::kBlack);
        SetColor(u, Color::kBlack);
        SetColor(g, Color::kRed);
        i -= 2;
        continue;
      }
      uint32_t gg = i >= 3 ? path[i - 3] : kNil;
      Links pl = n_.Get(p);
      if (p_left && pl.right == x) {
        RotateLeft(p, g);
        p = x;
      } else if (!p_left && pl.left == x) {
        RotateRight(p, g);
        p = x;
      }
      SetColor(p, Color::kBlack);
      SetColor(g, Color::kRed);
      if (p_left) RotateRight(g, gg);
      else RotateLeft(g, gg);
      break;
    }
    if (root_ != kNil) SetColor(root_, Color::kBlack);
  }

  // Removes z; path holds its ancestors from the root to its parent.
  void Erase(uint32_t z, std::vector<uint32_t> path) {
    Links zl = n_.Get(z);
    if (zl.left != kNil && zl.right != kNil) {
      // Swap z with its successor y in the tree's shape, so that z has at most one child.
      std::vector<uint32_t> spath;
      uint32_t y = zl.right;
      for (Links yl = n_.Get(y); yl.left != kNil; yl = n_.Get(y)) {
        spath.push_back(y);
        y = yl.left;
        if (spath.size() > kMaxDepth) break;  // a foreign loop; the caller's bounds catch it
      }
      Links yl = n_.Get(y);
      uint32_t pz = path.empty() ? kNil : path.back();
      if (y == zl.right) {
        n_.Set(y, Links{zl.left, z, zl.color});
        n_.Set(z, Links{kNil, yl.right, yl.color});
        ReplaceChild(pz, z, y);
        path.push_back(y);
      } else {
        uint32_t py = spath.back();
        n_.Set(y, Links{zl.left, zl.right, zl.color});
        n_.Set(z, Links{kNil, yl.right, yl.color});
        Links pyl = n_.Get(py);
        pyl.left = z;
        n_.Set(py, pyl);
        ReplaceChild(pz, z, y);
        path.push_back(y);
        path.insert(path.end(), spath.begin(), spath.end());
      }
      zl = n_.Get(z);
    }
    uint32_t c = zl.left != kNil ? zl.left : zl.right;
    uint32_t p = path.empty() ? kNil : path.back();
    bool c_left = p != kNil && n_.Get(p).left == z;
    ReplaceChild(p, z, c);
    n_.Set(z, Links{kNil, kNil, Color::kBlack});
    if (zl.color == Color::kRed) return;
    if (IsRed(c)) {
      SetColor(c, Color::kBlack);
      return;
    }
    FixDoubleBlack(c, std::move(path), c_left);
  }

  // Makes a perfectly balanced valid tree of ids, which must be in name order.
  void BuildBalanced(const std::vector<uint32_t>& ids) {
    size_t n = ids.size();
    int full = 0;  // levels 0 .. full-1 are complete; nodes deeper than that are red
    while ((size_t(1) << (full + 1)) - 1 <= n) ++full;
    std::function<uint32_t(size_t, size_t, int)> build = [&](size_t lo, size_t hi, int depth) {
      if (lo >= hi) return kNil;
      size_t mid = lo + (hi - lo) / 2;
      uint32_t l = build(lo, mid, depth + 1);
      uint32_t r = build(mid + 1, hi, depth + 1);
      n_.Set(ids[mid], Links{l, r, depth >= full ? Color::kRed : Color::kBlack});
      return ids[mid];
    };
    root_ = build(0, n, 0);
  }

  static constexpr size_t kMaxDepth = 1 << 20;

 private:
  bool IsRed(uint32_t x) { return x != kNil && n_.Get(x).color == Color::kRed; }
  void SetColor(uint32_t x, Color c) {
    Links l = n_.Get(x);
    if (l.color == c) return;
    l.color = c;
    n_.Set(x, l);
  }
  void ReplaceChild(uint32_t parent, uint32_t old_child, uint32_t new_child) {
    if (parent == kNil) {
      root_ = new_child;
      return;
    }
    Links l = n_.Get(parent);
    if (l.left == old_child) l.left = new_child;
    else l.right = new_child;
    n_.Set(parent, l);
  }
  void RotateLeft(uint32_t x, uint32_t parent) {
    Links xl = n_.Get(x);
    uint32_t y = xl.right;
    Links yl = n_.Get(y);
    xl.right = yl.left;
    yl.left = x;
    n_.Set(x, xl);
    n_.Set(y, yl);
    ReplaceChild(parent, x, y);
  }
  void RotateRight(uint32_t x, uint32_t parent) {
    Links xl = n_.Get(x);
    uint32_t y = xl.left;
    Links yl = n_.Get(y);
    xl.left = yl.right;
    yl.right = x;
    n_.Set(x, xl);
    n_.Set(y, yl);
    ReplaceChild(parent, x, y);
  }

  // x (possibly kNil) carries an extra black; path holds its ancestors.
  void FixDoubleBlack(uint32_t x, std::vector<uint32_t> path, bool x_left) {
    while (!path.empty() && !IsRed(x)) {
      uint32_t p = path.back();
      uint32_t gp = path.size() >= 2 ? path[path.size() - 2] : kNil;
      Links pl = n_.Get(p);
      uint32_t w = x_left ? pl.right : pl.left;
      if (w == kNil) break;  // impossible in a valid tree
      if (IsRed(w)) {
        SetColor(w, Color::kBlack);
        SetColor(p, Color::kRed);
        if (x_left) RotateLeft(p, gp);
        else RotateRight(p, gp);
        path.insert(path.end() - 1, w);
        gp = w;
        pl = n_.Get(p);
        w = x_left ? pl.right : pl.left;
        if (w == kNil) break;
      }
      Links wl = n_.Get(w);
      uint32_t near = x_left ? wl.left : wl.right;
      uint32_t far = x_left ? wl.right : wl.left;
      if (!IsRed(near) && !IsRed(far)) {
        SetColor(w, Color::kRed);
        x = p;
        path.pop_back();
        x_left = !path.empty() && n_.Get(path.back()).left == x;
        continue;
      }
      if (!IsRed(far)) {
        SetColor(near, Color::kBlack);
        SetColor(w, Color::kRed);
        if (x_left) RotateRight(w, p);
        else RotateLeft(w, p);
        pl = n_.Get(p);
        w = x_left ? pl.right : pl.left;
        wl = n_.Get(w);
        far = x_left ? wl.right : wl.left;
      }
      SetColor(w, n_.Get(p).color);
      SetColor(p, Color::kBlack);
      if (far != kNil) SetColor(far, Color::kBlack);
      if (x_left) RotateLeft(p, gp);
      else RotateRight(p, gp);
      x = root_;
      break;
    }
    if (x != kNil) SetColor(x, Color::kBlack);
  }

  Nodes& n_;
  uint32_t& root_;
};

}  // namespace cfb::internal
