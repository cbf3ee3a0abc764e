#include "bending/parameters.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "bending/ahead.h"
#include "run/interrupt.h"

namespace vcshrink {

namespace {

// Columns of M whose genetic correlations (below the diagonal, along M's rows, across its
// storage) are formed into a buffer first, then laid into M's columns a run of this many
// rows at a time.
constexpr int Panel = 32;
// Up to this many traits the matrices stay in the cache: no buffer.
constexpr int GatheredTraits = 100;

// The pairs of columns from..to - 1 (each with the rows above it); returns the pairs with
// a variance of A below MinVariance.
int derive_columns(const TraitMatrix& A, const TraitMatrix& Q, int from, int to, TraitMatrix& M) {
  // Column by column, so that Q(i, j), A(i, j) and M(i, j) are read and written in
  // storage order; each pair's values do not depend on the order of the pairs. The two
  // diagonals are read from copies in order.
  int count = 0;
  if (to <= from) return count;
  if (to <= GatheredTraits + 1) {
    // Few traits (and the bending's search, which allocates nothing): in place.
    for (int j = from; j < to; ++j) {
      if (j % 64 == 0) check_interrupt();
      for (int i = 1; i < j; ++i) {
        M(i, j) = Q(i, j) / std::sqrt(Q(i, i) * Q(j, j));
        if (A(i, i) < MinVariance || A(j, j) < MinVariance) {
          // A zero genetic variance: both correlations of the pair are 0 (M(j, i) keeps its 0).
          M(i, j) = 0.0;
          ++count;
        } else {
          M(j, i) = A(i, j) / std::sqrt(A(i, i) * A(j, j));
        }
      }
    }
    return count;
  }
  const std::size_t stride = static_cast<std::size_t>(to);
  std::vector<double> qd(stride), ad(stride), genetic(static_cast<std::size_t>(Panel) * stride);
  for (int i = 1; i < to; ++i) {
    qd[static_cast<std::size_t>(i)] = Q(i, i);
    ad[static_cast<std::size_t>(i)] = A(i, i);
  }
  for (int j0 = from; j0 < to; j0 += Panel) {
    const int j1 = std::min(j0 + Panel, to);
    for (int j = j0; j < j1; ++j) {
      if (j % 64 == 0) check_interrupt();
      const double qj = qd[static_cast<std::size_t>(j)], aj = ad[static_cast<std::size_t>(j)];
      double* const g = genetic.data() + static_cast<std::size_t>(j - j0) * stride;
      for (int i = 1; i < j; ++i) {
        const double qi = qd[static_cast<std::size_t>(i)], ai = ad[static_cast<std::size_t>(i)];
        M(i, j) = Q(i, j) / std::sqrt(qi * qj);
        if (ai < MinVariance || aj < MinVariance) {
          // A zero genetic variance: both correlations of the pair are 0.
          M(i, j) = 0.0;
          g[i] = 0.0;
          ++count;
        } else {
          g[i] = A(i, j) / std::sqrt(ai * aj);
        }
      }
    }
    // Row j of M from column i, for the pairs (i, j) of the panel.
    for (int i = 1; i < j1 - 1; ++i) {
      for (int j = std::max(j0, i + 1); j < j1; ++j)
        M(j, i) = genetic[static_cast<std::size_t>(j - j0) * stride + static_cast<std::size_t>(i)];
    }
  }
  return count;
}

void derive_heritabilities(const TraitMatrix& A, const TraitMatrix& Q, int nt, TraitMatrix& M) {
  for (int k = 1; k <= nt; ++k) M(k, k) = A(k, k) / Q(k, k);
}

}  // namespace

int derive_parameters(const TraitMatrix& A, const TraitMatrix& Q, int nt, TraitMatrix& M) {
  const int count = derive_columns(A, Q, 2, nt + 1, M);
  derive_heritabilities(A, Q, nt, M);
  return count;
}

int derive_parameters_shared(const TraitMatrix& A, const TraitMatrix& Q, int nt, TraitMatrix& M) {
  // Column j holds j - 1 pairs: the first nt / sqrt(2) columns hold half of them. The
  // pairs of the two parts lie apart: a part writes the pairs whose later trait is its own.
  int counts[2] = {0, 0};
  const int columns = std::max(nt - 1, 0);
  const int cut = static_cast<int>(static_cast<double>(nt) / std::sqrt(2.0));
  in_two_parts(nt, columns, cut, [&](int from, int to) {
    counts[from == 0 ? 0 : 1] = derive_columns(A, Q, 2 + from, 2 + to, M);
  });
  derive_heritabilities(A, Q, nt, M);
  return counts[0] + counts[1];
}

}  // namespace vcshrink
