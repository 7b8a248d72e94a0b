// Dense linear algebra shared by the randomized decompositions: the thin Householder QR of a
// sketch and the order of the eigenpairs of a symmetric eigendecomposition.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <vector>

namespace korvex {

// Writes into q (rows x cols, any storage order or stride) the thin Q factor of the Householder
// QR of y (rows x cols, rows >= cols): orthonormal columns whose span contains the range of y, also
// when y is rank-deficient or zero (a zero column adds no reflection). y is factorised in place.
template <class Dest>
void thin_householder_q(Eigen::MatrixXd& y, Dest&& q) {
  const Eigen::HouseholderQR<Eigen::Ref<Eigen::MatrixXd>> qr(y);
  q.setIdentity();
  qr.householderQ().applyThisOnTheLeft(q);
}

enum class EigenOrder { Descending, Ascending };

// The positions 0 .. size - 1 of `lambda` ordered by a stable sort of their values, so that equal
// eigenvalues keep the solver's order. NaN sorts after every number in the descending order and
// before every number in the ascending one: it is never taken for one of the largest.
std::vector<std::size_t> stable_eigen_order(const Eigen::VectorXd& lambda, EigenOrder order);

}  // namespace korvex
