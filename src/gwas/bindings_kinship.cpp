// KinshipSums: the mixed model's kinship matrix accumulated from blocks of filled genotype rows
// (gwas/kinship.hpp), with the interpreter lock released during the products.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "assoc/py_marker_rows.hpp"
#include "gwas/kinship.hpp"
#include "module/py_binding.hpp"
#include "module/worker_pool.hpp"

namespace korvex::py {
namespace {

struct KinshipState {
  KinshipSums sums;
  std::uint64_t threads = 0;
};

const Signature kInit("KinshipSums",
                      params(Arg<"n", std::uint64_t>{}, Arg<"threads", std::uint64_t>{"0", 0}));
const Signature kAdd("add", params(Arg<"g", ArrayView<float, 2>>{}),
                     "Adds the rows of g ((m, n) float32, missing calls already filled): each\n"
                     "row centred on its mean, Z'Z and 2p(1-p) summed.",
                     true);
const Signature kMatrix("matrix", params(),
                        "(K, den, variants): K = Z'Z / den, (n, n) float64, over the rows added;\n"
                        "ValueError when no row had variation.",
                        true);

PyObject* kinship_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kInit, args, kwargs);
    if (!a) return nullptr;
    auto sums = make_kinship_sums(a->get<"n">());
    if (!sums) return raise(sums.error());
    auto state = std::make_unique<KinshipState>();
    state->sums = std::move(*sums);
    state->threads = a->get<"threads">();
    return box_new(type, std::move(state));
  });
}

PyObject* add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kAdd, args, nargs, kwnames);
    if (!a) return nullptr;
    auto* box = reinterpret_cast<Box<KinshipState>*>(self);
    Exclusive exclusive(box->busy);
    if (!exclusive.ok()) return nullptr;
    const MarkerRows rows = marker_rows(a->get<"g">());
    auto pool = make_scan_pool(box->native->threads);
    if (!pool) return raise(pool.error());
    Status status;
    {
      ReleaseGil unlocked;
      status = kinship_add(box->native->sums, rows, **pool);
    }
    if (!status) return raise(status.error());
    Py_RETURN_NONE;
  });
}

PyObject* matrix(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kMatrix, args, nargs, kwnames);
    if (!a) return nullptr;
    auto* box = reinterpret_cast<Box<KinshipState>*>(self);
    Exclusive exclusive(box->busy);
    if (!exclusive.ok()) return nullptr;
    KinshipSums& sums = box->native->sums;
    auto pool = make_scan_pool(box->native->threads);
    if (!pool) return raise(pool.error());
    Result<std::vector<double>> k;
    {
      ReleaseGil unlocked;
      k = kinship_matrix(sums, **pool);
    }
    if (!k) return raise(k.error());
    const auto n = static_cast<npy_intp>(sums.n);
    return tuple_of({make_array(std::move(*k), {n, n}), PyFloat_FromDouble(sums.den),
                     to_python(sums.variants)});
  });
}

PyMethodDef kMethods[] = {
    method_def(kAdd, add),
    method_def(kMatrix, matrix),
    kMethodsEnd,
};

ClassSpec kinship_spec() {
  return ClassSpec{"KinshipSums",
                   &kInit,
                   kinship_new,
                   kMethods,
                   nullptr,
                   sizeof(Box<KinshipState>),
                   box_dealloc<KinshipState>};
}

TypeHandle g_kinship(kinship_spec);

}  // namespace

namespace entry {
extern constinit const Entry KinshipSums = class_entry<g_kinship>;
}  // namespace entry
}  // namespace korvex::py
