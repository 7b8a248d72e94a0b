// Per-variant statistics of a block of dosages, and the mean fill of its missing values, in one
// pass over the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvex {
class WorkerPool;
}

namespace korvex::dosage {

// `values`: rows x cols float32, row-major, a negative value marks a missing sample. For every
// row: the number of non-missing values, their sum and their sum of squares, in double and equal
// bit for bit to the sums added in column order (so the result does not depend on the thread
// count or on the processor's vector width: rows whose values lie on the 1/16384 grid of
// .pgen dosages and hard calls are added in vector lanes, where every order is exact; other rows
// in column order). With `fill`, each missing
// value is then replaced by float(sum / count), the mean rounded once to float32 (0 for a row with
// nothing observed). Rows are shared out on `pool`.
void row_stats(std::span<float> values, std::size_t rows, std::size_t cols, bool fill,
               korvex::WorkerPool& pool, std::span<double> count, std::span<double> sum,
               std::span<double> squares);

}  // namespace korvex::dosage
