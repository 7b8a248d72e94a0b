#include "svd/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace korvex {

std::vector<std::size_t> stable_eigen_order(const Eigen::VectorXd& lambda, EigenOrder order) {
  std::vector<std::size_t> idx(static_cast<std::size_t>(lambda.size()));
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  // Strict weak orders: numbers by value, NaN last (descending) or first (ascending).
  const auto at = [&](std::size_t i) { return lambda(static_cast<Eigen::Index>(i)); };
  if (order == EigenOrder::Descending) {
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
      const double x = at(a), y = at(b);
      return !std::isnan(x) && (std::isnan(y) || x > y);
    });
  } else {
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
      const double x = at(a), y = at(b);
      return !std::isnan(y) && (std::isnan(x) || x < y);
    });
  }
  return idx;
}

}  // namespace korvex
