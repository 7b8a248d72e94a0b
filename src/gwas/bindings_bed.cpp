// The fused scans of a PLINK fileset: BedRowReader reads blocks of oriented packed rows
// (PackedBlock), whose methods count the calls over a set of samples, decode rows with a mean fill,
// and run the least-squares scan on the codes.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gwas/bed_rows.hpp"
#include "gwas/packed_linear.hpp"
#include "module/py_binding.hpp"
#include "module/worker_pool.hpp"

namespace korvex::py {
namespace {

using Indices = std::optional<ArrayView<std::int64_t, 1>>;

// Non-negative int64 indices as u64 (an index below zero is refused).
Result<std::vector<std::uint64_t>> indices_of(const ArrayView<std::int64_t, 1>& a,
                                              const char* what) {
  std::vector<std::uint64_t> out(a.shape[0]);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::int64_t v = a(i);
    if (v < 0) return invalid_value(std::string(what) + " must be >= 0");
    out[i] = static_cast<std::uint64_t>(v);
  }
  return out;
}

Result<SampleSet> sample_set(std::size_t n_samples, const Indices& samples) {
  if (!samples) return make_sample_set(n_samples, {}, true);
  auto index = indices_of(*samples, "sample indices");
  if (!index) return std::unexpected(index.error());
  return make_sample_set(n_samples, *index, false);
}

// ---- BedRowReader -------------------------------------------------------------------------------

const Signature kReaderInit("BedRowReader",
                            params(Arg<"path", FsPath>{}, Arg<"n_samples", std::uint64_t>{},
                                   Arg<"n_sites", std::uint64_t>{}));
const Signature kRead("read", params(Arg<"sites", ArrayView<std::int64_t, 1>>{}),
                      "The rows of the sites `sites` (int64 indices), oriented to the minor\n"
                      "allele over all samples, as a PackedBlock.",
                      true);

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kReaderInit, args, kwargs);
    if (!a) return nullptr;
    auto bed = open_bed(a->get<"path">().bytes, a->get<"n_samples">(), a->get<"n_sites">());
    if (!bed) return raise(bed.error());
    return box_new(type, std::make_unique<BedFile>(std::move(*bed)));
  });
}

TypeHandle& block_type();

PyObject* read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kRead, args, nargs, kwnames);
    if (!a) return nullptr;
    auto* box = reinterpret_cast<Box<BedFile>*>(self);
    Exclusive exclusive(box->busy);
    if (!exclusive.ok()) return nullptr;
    auto sites = indices_of(a->get<"sites">(), "site indices");
    if (!sites) return raise(sites.error());
    auto block = std::make_unique<PackedRows>();
    Status status;
    {
      ReleaseGil unlocked;
      status = read_rows(*box->native, *sites, *block);
    }
    if (!status) return raise(status.error());
    return box_new(block_type().get(), std::move(block));
  });
}

PyMethodDef kReaderMethods[] = {
    method_def(kRead, read),
    kMethodsEnd,
};

ClassSpec reader_spec() {
  return ClassSpec{"BedRowReader", &kReaderInit,         reader_new,          kReaderMethods,
                   nullptr,        sizeof(Box<BedFile>), box_dealloc<BedFile>};
}

TypeHandle g_reader(reader_spec);

// ---- PackedBlock --------------------------------------------------------------------------------

const Signature kCounts("counts", params(Arg<"samples", Indices>{"None"}),
                        "(rows, 3) int64: missing calls, one copy and two copies of the counted\n"
                        "allele per row over the samples `samples` (increasing file indices;\n"
                        "None: all).",
                        true);
const Signature kDecode(
    "decode",
    params(Arg<"rows", ArrayView<std::int64_t, 1>>{}, Arg<"fill", ArrayView<float, 1>>{},
           Arg<"samples", Indices>{"None"}),
    "float32 (len(rows), samples): the rows `rows` over the samples `samples`, a missing\n"
    "call of rows[k] replaced by fill[k].",
    true);
const Signature kLinear(
    "linear",
    params(Arg<"rows", ArrayView<std::int64_t, 1>>{}, Arg<"fill", ArrayView<float, 1>>{},
           Arg<"basis", ArrayView<double, 2>>{}, Arg<"resid", ArrayView<double, 2>>{},
           Arg<"samples", Indices>{"None"}, Arg<"threads", std::uint64_t>{"0", 0}),
    "Least squares of the residualised phenotypes resid (n, p) on the rows `rows` (missing\n"
    "calls of rows[k] set to fill[k]) after the orthonormal basis (n, q), over the samples\n"
    "`samples`: float64 (len(rows), p, 3) BETA, SE, P (a view of a (p, 3, len(rows)) array).",
    true);

// Row indices of a block, checked.
Result<std::vector<std::uint64_t>> block_rows(const PackedRows& block,
                                              const ArrayView<std::int64_t, 1>& rows,
                                              const ArrayView<float, 1>& fill) {
  auto index = indices_of(rows, "row indices");
  if (!index) return index;
  for (std::uint64_t r : *index)
    if (r >= block.rows) return invalid_value("row index " + std::to_string(r) + " out of range");
  if (fill.shape[0] != index->size()) return invalid_value("give one fill value per row");
  return index;
}

// The checked rows, fill and samples arguments of a PackedBlock method.
struct RowsOver {
  std::vector<std::uint64_t> rows;
  SampleSet set;
};

template <class Bound>
Result<RowsOver> rows_over(const PackedRows& block, const Bound& a) {
  auto rows = block_rows(block, a.template get<"rows">(), a.template get<"fill">());
  if (!rows) return std::unexpected(rows.error());
  auto set = sample_set(block.n_samples, a.template get<"samples">());
  if (!set) return std::unexpected(set.error());
  return RowsOver{std::move(*rows), std::move(*set)};
}

PyObject* counts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kCounts, args, nargs, kwnames);
    if (!a) return nullptr;
    auto* box = reinterpret_cast<Box<PackedRows>*>(self);
    Exclusive exclusive(box->busy);
    if (!exclusive.ok()) return nullptr;
    const PackedRows& block = *box->native;
    auto set = sample_set(block.n_samples, a->get<"samples">());
    if (!set) return raise(set.error());
    std::vector<std::int64_t> out(block.rows * 3);
    // Over every sample the counts made while the rows were oriented serve.
    const bool every = !a->get<"samples">() && block.calls.size() == block.rows;
    {
      ReleaseGil unlocked;
      for (std::size_t r = 0; r < block.rows; ++r) {
        const RowCounts c = every ? block.calls[r] : count_row(block.row(r), *set);
        out[3 * r] = static_cast<std::int64_t>(c.missing);
        out[3 * r + 1] = static_cast<std::int64_t>(c.one);
        out[3 * r + 2] = static_cast<std::int64_t>(c.two);
      }
    }
    return make_array(std::move(out), {static_cast<npy_intp>(block.rows), 3});
  });
}

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kDecode, args, nargs, kwnames);
    if (!a) return nullptr;
    auto* box = reinterpret_cast<Box<PackedRows>*>(self);
    Exclusive exclusive(box->busy);
    if (!exclusive.ok()) return nullptr;
    const PackedRows& block = *box->native;
    const auto& fill = a->get<"fill">();
    auto picked = rows_over(block, *a);
    if (!picked) return raise(picked.error());
    const std::vector<std::uint64_t>& rows = picked->rows;
    const SampleSet& set = picked->set;
    const std::size_t width = set.index.size();
    auto values = Buffer<float>::uninitialized(std::max<std::size_t>(rows.size() * width, 1));
    {
      ReleaseGil unlocked;
      for (std::size_t k = 0; k < rows.size(); ++k)
        decode_row_over(block, rows[k], set, fill(k), values.data.get() + k * width);
    }
    return make_array(std::move(values),
                      {static_cast<npy_intp>(rows.size()), static_cast<npy_intp>(width)});
  });
}

PyObject* linear(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kLinear, args, nargs, kwnames);
    if (!a) return nullptr;
    auto* box = reinterpret_cast<Box<PackedRows>*>(self);
    Exclusive exclusive(box->busy);
    if (!exclusive.ok()) return nullptr;
    const PackedRows& block = *box->native;
    const auto& fill = a->get<"fill">();
    auto picked = rows_over(block, *a);
    if (!picked) return raise(picked.error());
    const std::vector<std::uint64_t>& rows = picked->rows;
    const SampleSet& set = picked->set;
    const auto& basis = a->get<"basis">();
    const auto& resid = a->get<"resid">();
    const std::vector<double> q_values = basis.to_row_major();
    const std::vector<double> r_values = resid.to_row_major();
    auto model =
        make_packed_linear(set, block.n_samples, basis.shape[1], resid.shape[1], basis.shape[0],
                           q_values.data(), resid.shape[0], r_values.data());
    if (!model) return raise(model.error());
    std::vector<float> fills(rows.size());
    for (std::size_t k = 0; k < fills.size(); ++k) fills[k] = fill(k);
    const std::size_t p = model->p;
    // Made phenotype-major and handed out as a (rows, p, 3) view of it: each phenotype's BETA,
    // SE and P are then contiguous columns for the caller, without a copy.
    double* data = nullptr;
    Ref columns(zeros_f64({static_cast<npy_intp>(p), 3, static_cast<npy_intp>(rows.size())}, data));
    if (!columns) return nullptr;
    auto pool = make_scan_pool(a->get<"threads">());
    if (!pool) return raise(pool.error());
    {
      ReleaseGil unlocked;
      packed_linear_scan(*model, set, block, rows, fills, **pool,
                         std::span<double>(data, rows.size() * p * 3), ScanLayout::PhenotypeMajor);
    }
    npy_intp order[3] = {2, 0, 1};
    PyArray_Dims permute{order, 3};
    return PyArray_Transpose(reinterpret_cast<PyArrayObject*>(columns.get()), &permute);
  });
}

PyObject* get_n_rows(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    return to_python(static_cast<std::uint64_t>(native_of<PackedRows>(self).rows));
  });
}

PyObject* get_flip(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const PackedRows& block = native_of<PackedRows>(self);
    std::vector<std::uint8_t> flip(block.flip);
    return make_array(std::move(flip), {static_cast<npy_intp>(block.rows)});
  });
}

PyMethodDef kBlockMethods[] = {
    method_def(kCounts, counts),
    method_def(kDecode, decode),
    method_def(kLinear, linear),
    kMethodsEnd,
};

PyGetSetDef kBlockGetSet[] = {
    {"n_rows", get_n_rows, nullptr, nullptr, nullptr},
    {"flip", get_flip, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ClassSpec block_spec() {
  return ClassSpec{"PackedBlock",          nullptr,      nullptr,
                   kBlockMethods,          kBlockGetSet, sizeof(Box<PackedRows>),
                   box_dealloc<PackedRows>};
}

TypeHandle g_block(block_spec);
TypeHandle& block_type() { return g_block; }

}  // namespace

namespace entry {
extern constinit const Entry BedRowReader = class_entry<g_reader>;
extern constinit const Entry PackedBlock = class_entry<g_block>;
}  // namespace entry
}  // namespace korvex::py
