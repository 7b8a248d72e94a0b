// Least-squares scan of several phenotypes that share one set of samples and one covariate design.
//
// The covariates arrive as an orthonormal basis Q (n x q, the intercept's direction included) and
// every phenotype already residualised on it (y_k - Q Q'y_k). For each marker g the scan makes one
// pass over the samples that accumulates Q'g, g'g and g'y_k for every phenotype k at once; the
// marker's residual sum of squares after the covariates is g'g - |Q'g|^2, and because each y_k is
// orthogonal to Q, g'y_k is already the cross product of the two residuals. So the covariate
// projection of a marker is computed once per marker, whatever the number of phenotypes.
//
// Every sum runs in sample order with each product and sum rounded separately (no FMA), column by
// column: the result of one (marker, phenotype) pair depends on that marker and that phenotype
// only, so it is bitwise the same for any number of phenotypes scanned beside it, any thread count
// and any block size.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "assoc/marker_rows.hpp"
#include "module/error.hpp"

namespace korvex {

class WorkerPool;

// Column tile of the sample pass: columns (basis, then phenotypes) are processed four at a time.
inline constexpr std::size_t kLinearTile = 4;
// Markers processed together, one per vector lane.
inline constexpr std::size_t kLinearGroup = 4;

struct LinearShared {
  std::size_t n = 0;       // samples
  std::size_t q = 0;       // basis columns
  std::size_t p = 0;       // phenotypes
  std::size_t tiles = 0;   // ceil((q + p) / kLinearTile)
  std::vector<double> w;   // [Q | Y] by tile: w[(t * n + i) * kLinearTile + c], zero padded
  std::vector<double> yy;  // residual sum of squares of each phenotype (p)
};

// Checks: basis rows == n, residual rows == n, g columns == n, q >= 1, p >= 1.
Status check_linear_inputs(std::size_t n, std::size_t basis_rows, std::size_t q,
                           std::size_t resid_rows, std::size_t p, std::size_t g_cols);

// The residual sum of squares of each phenotype: sum_i resid[i * p + k]^2 in sample order, for the
// row-major residualised phenotypes (n x p).
std::vector<double> residual_squares(std::size_t n, std::size_t p, const double* resid);

// From the row-major basis (n x q) and residualised phenotypes (n x p).
LinearShared make_linear_shared(std::size_t n, std::size_t q, std::size_t p, const double* basis,
                                const double* resid);

// BETA, SE and the t statistic of each phenotype for one marker, from g'g, |Q'g|^2 and g'y_k
// (read at gy[k * gy_stride]); out holds yy.size() triples. NaN when the marker lies in the
// covariate span (its residual sum of squares below an absolute 1e-8 or a relative 1e-12 of g'g)
// or when no residual degree of freedom is left. The statistic is BETA / SE, or 0 and an infinity
// for a zero SE with a zero and a non-zero BETA (p-values 1 and the smallest double); p_values
// turns the statistics into P. Shared by the float-row and the packed scans.
void marker_statistics(std::size_t n, std::size_t q, std::span<const double> yy, double gg,
                       double xx, const double* gy, std::size_t gy_stride, double* out);

// The two-sided p-values of the statistics of `count` triples of marker_statistics at `out`, in
// place (their residual degrees of freedom n - q - 1).
void p_values(std::size_t n, std::size_t q, double* out, std::size_t count);

// The same for `count` statistics at t[i * stride] alone, as those of marker_statistics are.
void statistic_p_values(std::size_t n, std::size_t q, double* t, std::size_t count,
                        std::size_t stride);

// The whole scan: out holds g.rows * p * 3 doubles, (BETA, SE, P) per marker and phenotype,
// marker-major. A marker inside the covariate span (no residual variation), or a design without
// residual degrees of freedom, gives NaN.
void linear_scan(const LinearShared& shared, const MarkerRows& g, WorkerPool& pool,
                 std::span<double> out);

}  // namespace korvex
