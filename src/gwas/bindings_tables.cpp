// Genotype metadata for the pipeline, read with korvex's own parsers: read_fam_columns,
// read_bim_columns and the VcfSites class (the VCF records in the reader's order); and
// format_general, the results table's numbers as text; format_rows and format_tables, its rows.
//
// Text columns reach Python as a pair (bytes, offsets): a uint8 array holding the texts one after
// the other and an int64 array of len + 1 offsets; text i is bytes[offsets[i]:offsets[i + 1]].
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "gwas/genotype_tables.hpp"
#include "gwas/number_text.hpp"
#include "gwas/table_rows.hpp"
#include "gwas/text_table.hpp"
#include "module/py_binding.hpp"
#include "module/worker_pool.hpp"

namespace korvex::py {
namespace {

const Signature kFamSig("read_fam_columns", params(Arg<"prefix", FsPath>{}),
                        "(FIDs, IIDs) of prefix.fam, as lists of str.");
const Signature kBimSig(
    "read_bim_columns", params(Arg<"prefix", FsPath>{}),
    "(chrom_names, chrom, pos, id, allele1, allele2) of prefix.bim: chrom a uint32 array of\n"
    "indices into the list chrom_names, pos an int32 array, and three text columns.");
const Signature kFormatSig(
    "format_general", params(Arg<"values", ArrayView<double, 1>>{}, Arg<"digits", std::uint64_t>{}),
    "The values as str, as format(value, f'.{digits}g') writes them, NaN as 'NA'\n"
    "(digits 1 to 17).");
const Signature kRowsSig(
    "format_rows",
    params(Arg<"columns", PyObject*>{}, Arg<"start", std::uint64_t>{},
           Arg<"stop", std::uint64_t>{}),
    "Rows start to stop of a table as UTF-8 bytes: the fields of a row joined by tabs, each row\n"
    "ending in a newline. columns: a list of equally long columns, each a list of str (written\n"
    "as is), an int64 array (decimal) or a pair (float64 array, digits) (as format(value,\n"
    "f'.{digits}g') writes it, NaN as 'NA').");
const Signature kTablesSig(
    "format_tables",
    params(Arg<"shared", PyObject*>{}, Arg<"tables", PyObject*>{}, Arg<"start", std::uint64_t>{},
           Arg<"stop", std::uint64_t>{}, Arg<"threads", std::uint64_t>{"0", 0}),
    "Rows start to stop of several tables that begin with the same columns, as one bytes\n"
    "object per table: row i of table t holds the fields of the columns `shared` and then of\n"
    "the columns tables[t], as format_rows writes them (a table without any column: b'').\n"
    "shared: a list of columns, tables: a list of such lists, every column equally long.\n"
    "The shared fields are made once per row; the rows are made on `threads` threads (0:\n"
    "the default pool).");
const Signature kTextTableSig(
    "read_text_table", params(Arg<"path", FsPath>{}),
    "A plain whitespace-separated table (a .pvar) as columns: (header, first_line, bad_line,\n"
    "bad_width, columns), header the list of the '#' line's fields or None, columns a list of\n"
    "text columns (the first row's width of them); or None when the file is not plain ASCII\n"
    "text split at spaces and tabs, with lines ending in LF.");
const Signature kInit("VcfSites", params(Arg<"path", FsPath>{}));
const Signature kNext("next", params(Arg<"count", std::uint64_t>{}), nullptr, true);

PyObject* text_column(TextColumn&& column) {
  const auto n_bytes = static_cast<npy_intp>(column.bytes.size());
  const auto n_offsets = static_cast<npy_intp>(column.offsets.size());
  return tuple_of({make_array(std::move(column.bytes), {n_bytes}),
                   make_array(std::move(column.offsets), {n_offsets})});
}

PyObject* read_fam_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kFamSig, args, nargs, kwnames);
    if (!a) return nullptr;
    auto fam = korvex::read_fam_columns(a->get<"prefix">().bytes);
    if (!fam) return raise(fam.error());
    return tuple_of({to_python(fam->fids), to_python(fam->iids)});
  });
}

PyObject* read_bim_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kBimSig, args, nargs, kwnames);
    if (!a) return nullptr;
    auto bim = korvex::read_bim_columns(a->get<"prefix">().bytes);
    if (!bim) return raise(bim.error());
    const auto m = static_cast<npy_intp>(bim->size());
    return tuple_of({to_python(bim->chrom_names), make_array(std::move(bim->chrom), {m}),
                     make_array(std::move(bim->pos), {m}), text_column(std::move(bim->id)),
                     text_column(std::move(bim->allele1)), text_column(std::move(bim->allele2))});
  });
}

PyObject* format_general(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kFormatSig, args, nargs, kwnames);
    if (!a) return nullptr;
    const std::uint64_t digits = a->get<"digits">();
    if (digits < 1 || digits > 17) return raise(invalid_value("digits must be 1 to 17").error());
    const std::vector<double> values = a->get<"values">().to_row_major();
    std::string text;
    std::vector<std::int64_t> offsets;
    {
      ReleaseGil unlocked;
      korvex::format_general(values, static_cast<int>(digits), text, offsets);
    }
    Ref out(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyObject* item = PyUnicode_FromStringAndSize(
          text.data() + offsets[i], static_cast<Py_ssize_t>(offsets[i + 1] - offsets[i]));
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
    }
    return out.release();
  });
}

// One column of format_rows over its rows [start, stop): the texts' UTF-8 (their str objects held
// so that the text outlives a released lock) or a copy of the numbers.
struct ColumnRows {
  std::vector<Ref> held;
  std::vector<std::string_view> texts;
  std::vector<std::int64_t> integers;
  std::vector<double> reals;
  RowColumn column;
};

// The column `obj` of format_rows (argument index `c` for messages): its length in `length`,
// rows [start, stop) in `out`, as long as `length` reaches `stop` (the caller checks lengths).
bool column_rows(PyObject* obj, std::size_t c, std::uint64_t start, std::uint64_t stop,
                 std::size_t& length, ColumnRows& out) {
  const auto count = static_cast<std::size_t>(stop > start ? stop - start : 0);
  if (PyList_Check(obj)) {
    length = static_cast<std::size_t>(PyList_GET_SIZE(obj));
    if (length < stop) return true;
    out.held.reserve(count);
    out.texts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      PyObject* item = PyList_GET_ITEM(obj, static_cast<Py_ssize_t>(start + i));
      if (!PyUnicode_Check(item)) {
        PyErr_Format(PyExc_TypeError, "column %zu, row %zu: expected str, not %s", c,
                     static_cast<std::size_t>(start + i), Py_TYPE(item)->tp_name);
        return false;
      }
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(item, &size);
      if (text == nullptr) return false;  // UnicodeEncodeError (a lone surrogate)
      Py_INCREF(item);
      out.held.emplace_back(item);
      out.texts.emplace_back(text, static_cast<std::size_t>(size));
    }
    out.column.kind = RowColumn::Kind::Text;
    out.column.texts = out.texts;
    return true;
  }
  PyObject* array = obj;
  std::uint64_t digits = 0;
  const bool real = PyTuple_Check(obj);
  if (real) {
    if (PyTuple_GET_SIZE(obj) != 2) {
      PyErr_Format(PyExc_TypeError, "column %zu: expected a pair (float64 array, digits)", c);
      return false;
    }
    array = PyTuple_GET_ITEM(obj, 0);
    if (!Converter<std::uint64_t>::convert(PyTuple_GET_ITEM(obj, 1), "columns", digits))
      return false;
    if (digits < 1 || digits > 17) {
      raise(invalid_value("digits must be 1 to 17").error());
      return false;
    }
  }
  auto copy = [&](const auto& view, auto& values) {
    length = view.shape[0];
    if (length < stop) return;
    values.resize(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = view(start + i);
  };
  if (real) {
    ArrayView<double, 1> view;
    if (!Converter<ArrayView<double, 1>>::convert(array, "columns", view)) return false;
    copy(view, out.reals);
    out.column.kind = RowColumn::Kind::Real;
    out.column.reals = out.reals;
    out.column.digits = static_cast<int>(digits);
    return true;
  }
  ArrayView<std::int64_t, 1> view;
  if (!Converter<ArrayView<std::int64_t, 1>>::convert(array, "columns", view)) return false;
  copy(view, out.integers);
  out.column.kind = RowColumn::Kind::Integer;
  out.column.integers = out.integers;
  return true;
}

PyObject* format_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kRowsSig, args, nargs, kwnames);
    if (!a) return nullptr;
    PyObject* columns = a->get<"columns">();
    const std::uint64_t start = a->get<"start">();
    const std::uint64_t stop = a->get<"stop">();
    if (!PyList_Check(columns)) {
      PyErr_SetString(PyExc_TypeError, "argument 'columns': expected a list of columns");
      return nullptr;
    }
    const auto n_columns = static_cast<std::size_t>(PyList_GET_SIZE(columns));
    std::vector<ColumnRows> rows(n_columns);
    std::size_t rows_in_table = 0;
    for (std::size_t c = 0; c < n_columns; ++c) {
      std::size_t length = 0;
      if (!column_rows(PyList_GET_ITEM(columns, static_cast<Py_ssize_t>(c)), c, start, stop, length,
                       rows[c]))
        return nullptr;
      if (c == 0) rows_in_table = length;
      if (length != rows_in_table)
        return raise(invalid_value("columns of different lengths").error());
    }
    if (start > stop || stop > rows_in_table)
      return raise(invalid_value("rows out of range: need start <= stop <= the rows").error());
    std::vector<RowColumn> view;
    view.reserve(n_columns);
    for (const auto& r : rows) view.push_back(r.column);
    std::string text;
    {
      ReleaseGil unlocked;
      korvex::append_rows(view, 0, static_cast<std::size_t>(stop - start), text);
    }
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// The columns of the list `list` (shared or tables[t] of format_tables) over rows [start, stop),
// appended to `out`; every column's length must equal `rows_in_table` (set by the first column
// seen when `have_length` is false).
bool list_columns(PyObject* list, const char* what, std::uint64_t start, std::uint64_t stop,
                  bool& have_length, std::size_t& rows_in_table, std::vector<ColumnRows>& out) {
  if (!PyList_Check(list)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a list of columns", what);
    return false;
  }
  const auto n_columns = static_cast<std::size_t>(PyList_GET_SIZE(list));
  out.reserve(out.size() + n_columns);  // no move: each column's view points into its vectors
  for (std::size_t c = 0; c < n_columns; ++c) {
    std::size_t length = 0;
    ColumnRows& column = out.emplace_back();
    if (!column_rows(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(c)), c, start, stop, length,
                     column))
      return false;
    if (!have_length) rows_in_table = length, have_length = true;
    if (length != rows_in_table) {
      raise(invalid_value("columns of different lengths").error());
      return false;
    }
  }
  return true;
}

PyObject* format_tables(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kTablesSig, args, nargs, kwnames);
    if (!a) return nullptr;
    PyObject* shared = a->get<"shared">();
    PyObject* tables = a->get<"tables">();
    const std::uint64_t start = a->get<"start">();
    const std::uint64_t stop = a->get<"stop">();
    if (!PyList_Check(tables)) {
      PyErr_SetString(PyExc_TypeError, "argument 'tables': expected a list of lists of columns");
      return nullptr;
    }
    const auto n_tables = static_cast<std::size_t>(PyList_GET_SIZE(tables));
    bool have_length = false;
    std::size_t rows_in_table = 0;
    std::vector<ColumnRows> shared_rows;
    std::vector<std::vector<ColumnRows>> own_rows(n_tables);
    if (!list_columns(shared, "shared", start, stop, have_length, rows_in_table, shared_rows))
      return nullptr;
    for (std::size_t t = 0; t < n_tables; ++t)
      if (!list_columns(PyList_GET_ITEM(tables, static_cast<Py_ssize_t>(t)), "tables", start, stop,
                        have_length, rows_in_table, own_rows[t]))
        return nullptr;
    if (have_length && (start > stop || stop > rows_in_table))
      return raise(invalid_value("rows out of range: need start <= stop <= the rows").error());
    const std::size_t rows = have_length ? static_cast<std::size_t>(stop - start) : 0;
    std::vector<RowColumn> shared_view;
    for (const auto& r : shared_rows) shared_view.push_back(r.column);
    std::vector<std::vector<RowColumn>> own_view(n_tables);
    for (std::size_t t = 0; t < n_tables; ++t)
      for (const auto& r : own_rows[t]) own_view[t].push_back(r.column);
    auto pool = make_scan_pool(a->get<"threads">());
    if (!pool) return raise(pool.error());
    std::vector<std::vector<std::string>> pieces;
    {
      ReleaseGil unlocked;
      korvex::format_tables(shared_view, own_view, rows, 2048, **pool, pieces);
    }
    Ref out(PyList_New(static_cast<Py_ssize_t>(n_tables)));
    if (!out) return nullptr;
    for (std::size_t t = 0; t < n_tables; ++t) {
      std::size_t size = 0;
      for (const auto& piece : pieces[t]) size += piece.size();
      PyObject* text = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
      if (text == nullptr) return nullptr;
      char* at = PyBytes_AS_STRING(text);
      for (auto& piece : pieces[t]) {
        std::memcpy(at, piece.data(), piece.size());
        at += piece.size();
        std::string().swap(piece);
      }
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(t), text);
    }
    return out.release();
  });
}

PyObject* read_text_table(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kTextTableSig, args, nargs, kwnames);
    if (!a) return nullptr;
    Result<TextTable> table = [&] {
      ReleaseGil unlocked;
      return korvex::read_text_table(a->get<"path">().bytes);
    }();
    if (!table) return raise(table.error());
    if (!table->plain) Py_RETURN_NONE;
    Ref header;
    if (table->has_header) {
      header = Ref(to_python(table->header));
    } else {
      Py_INCREF(Py_None);
      header = Ref(Py_None);
    }
    if (!header) return nullptr;
    Ref columns(PyList_New(static_cast<Py_ssize_t>(table->columns.size())));
    if (!columns) return nullptr;
    for (std::size_t c = 0; c < table->columns.size(); ++c) {
      PyObject* column = text_column(std::move(table->columns[c]));
      if (column == nullptr) return nullptr;
      PyList_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(c), column);
    }
    return tuple_of({header.release(), to_python(table->first_line), to_python(table->bad_line),
                     to_python(static_cast<std::uint64_t>(table->bad_width)), columns.release()});
  });
}

// ---- VcfSites -----------------------------------------------------------------------------------

PyObject* sites_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kInit, args, kwargs);
    if (!a) return nullptr;
    auto stream = VcfSiteStream::open(a->get<"path">().bytes);
    if (!stream) return raise(with_kind(stream.error(), ErrorKind::OperationFailed));
    return box_new(type, std::make_unique<VcfSiteStream>(std::move(*stream)));
  });
}

// (chrom, pos, id, ref, alt) of the next records, at most `count`: pos an int32 array, the others
// text columns; None at the end. Errors: RuntimeError for a line with another number of sample
// columns than the header (the reader's message), OSError for a read failure.
PyObject* next(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto a = bind(kNext, args, nargs, kwnames);
    if (!a) return nullptr;
    const std::uint64_t count = a->get<"count">();
    auto* box = reinterpret_cast<Box<VcfSiteStream>*>(self);
    Exclusive exclusive(box->busy);
    if (!exclusive.ok()) return nullptr;
    if (count == 0) return raise(ModuleError{ErrorKind::InvalidValue, "count must be > 0"});
    VcfSiteColumns sites;
    auto got = box->native->next(count, sites);
    if (!got) return raise(got.error());
    if (*got == 0) Py_RETURN_NONE;
    const auto m = static_cast<npy_intp>(sites.size());
    return tuple_of({text_column(std::move(sites.chrom)), make_array(std::move(sites.pos), {m}),
                     text_column(std::move(sites.id)), text_column(std::move(sites.ref)),
                     text_column(std::move(sites.alt))});
  });
}

PyObject* get_n_samples(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    return to_python(static_cast<std::uint64_t>(native_of<VcfSiteStream>(self).n_samples()));
  });
}

PyMethodDef kMethods[] = {
    method_def(kNext, next),
    kMethodsEnd,
};

PyGetSetDef kGetSet[] = {
    {"n_samples", get_n_samples, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ClassSpec sites_spec() {
  return ClassSpec{"VcfSites",
                   &kInit,
                   sites_new,
                   kMethods,
                   kGetSet,
                   sizeof(Box<VcfSiteStream>),
                   box_dealloc<VcfSiteStream>};
}

TypeHandle g_sites(sites_spec);

}  // namespace

namespace entry {
extern constinit const Entry read_fam_columns = function_entry<kFamSig, &py::read_fam_columns>;
extern constinit const Entry read_bim_columns = function_entry<kBimSig, &py::read_bim_columns>;
extern constinit const Entry VcfSites = class_entry<g_sites>;
extern constinit const Entry format_general = function_entry<kFormatSig, &py::format_general>;
extern constinit const Entry format_rows = function_entry<kRowsSig, &py::format_rows>;
extern constinit const Entry format_tables = function_entry<kTablesSig, &py::format_tables>;
extern constinit const Entry read_text_table = function_entry<kTextTableSig, &py::read_text_table>;
}  // namespace entry
}  // namespace korvex::py
