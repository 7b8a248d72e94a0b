// Module init of korvex_gwas._native: the pipeline's own native loops, on the binding toolkit and
// worker pool of korvex. Its namespace, in the fixed order of registration.
#include <vector>

#include "module/py_binding.hpp"

// The namespace in registration order: one line per entry, each defined under its name in
// namespace korvex::py::entry by a bindings file of src/gwas, e.g. X(logistic_scan).
#define KORVEX_NATIVE_NAMESPACE(X) \
  X(read_fam_columns)              \
  X(read_bim_columns)              \
  X(VcfSites)                      \
  X(format_general)                \
  X(format_rows)                   \
  X(format_tables)                 \
  X(read_text_table)               \
  X(bgen_header)                   \
  X(bgen_index)                    \
  X(bgen_dosages)                  \
  X(dosage_row_stats)              \
  X(VcfDosageReader)               \
  X(logistic_scan)                 \
  X(BedRowReader)                  \
  X(PackedBlock)                   \
  X(linear_scan)                   \
  X(hwe_exact)                     \
  X(KinshipSums)

KORVEX_MODULE_INIT(g_init, "korvex_gwas._native",
                   "Native loops of the korvex_gwas pipeline (not a public interface).",
                   KORVEX_NATIVE_NAMESPACE)

extern "C" PyMODINIT_FUNC PyInit__native(void) { return korvex::py::init_module(g_init); }
