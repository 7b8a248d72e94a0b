// The binding toolkit: everything a subsystem's bindings.cpp needs to expose its operations.
//
//  * Signature: one declaration per function or method: its name, its parameters (Arg<"name",
//    Type>{default text, default value}, in order) and its docstring body. The text signature in
//    __doc__, the binder and the C++ type of every argument all come from it.
//  * bind(): binds vectorcall-with-keywords arguments (or a constructor's tuple and dict) to the
//    signature's parameters and converts each one, in parameter order, into a Bound whose
//    arguments are read by name (`a->get<"k">()`, checked at compile time against the signature).
//  * Converters for str, file paths (FsPath), int >= 0 (u64), i32, float, F32 (float narrowed to
//    32 bits), strict bool, lists of int / str, tuples, optional values (None: absent), NumPy
//    array views of exact dtype and ndim (ContiguousArray: C order required), and raw objects.
//  * Results: strings, lists, NumPy arrays over native buffers (owned by an ArrayHolder), and
//    zero-filled output arrays created by NumPy.
//  * Errors: `raise(ModuleError)` maps the error kind to ValueError / RuntimeError / OSError / the
//    fatal-error type; `guarded` turns escaping C++ exceptions into MemoryError or a fatal error.
//  * ReleaseGil, heap-type classes (ClassSpec / TypeHandle / Box<T>) with per-instance exclusive
//    access (Exclusive), and the entries (function_entry, class_entry) that a module's one list
//    of names registers in its order (KORVEX_DECLARE_ENTRY / KORVEX_LIST_ENTRY).
#pragma once

#include "py_numpy.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "gfcore/file_mapping.hpp"

namespace korvex::py {

// ---- errors -------------------------------------------------------------------------------------

// The fatal-error exception type (derives directly from BaseException); created on first use.
PyObject* fatal_error_type();
// Sets the fatal-error exception with `message`; returns nullptr.
PyObject* raise_fatal(const std::string& message);
// Sets the exception that `error.kind` maps to, with the message as its single argument (or the
// exception kept aside by the interrupt hook, when there is one).
PyObject* raise(const ModuleError& error);

// ---- interrupted system calls
// --------------------------------------------------------------------

// Installs the cores' interrupt and wait hooks (module init): when a signal interrupts a blocking
// open or read on a thread that holds the interpreter lock, Python's signal handlers run; if one
// raises (Ctrl-C: KeyboardInterrupt), its exception is kept aside and the system call gives up.
// While a core waits for a file to become ready (an output FIFO without a reader yet, a full pipe)
// the lock is released, and the handlers run after each wait in the same way. The call's own
// error report is then replaced by that exception (raise, guarded).
void install_interrupt_hook();

// Sets the exception kept aside by the interrupt hook, if any; true when it did.
bool raise_pending_interrupt();

// Sleeps forever. For a thread that the interpreter is ending while it is inside a korvex call
// (see guarded). Deliberately not [[noreturn]]: AddressSanitizer's hook before a no-return call
// reads the stack of the frames just unwound, whose stale redzones make it fail.
void park_exiting_thread() noexcept;

// Runs `body` (which returns a new reference or nullptr with an exception set) and turns a C++
// exception that escapes it into MemoryError (std::bad_alloc, std::length_error) or the fatal
// error. An exception kept aside by the interrupt hook is raised in place of the result. Before the
// body, keep_sigbus_handler() puts the handler that guards mapped files back in front of any SIGBUS
// handler that Python code installed since (faulthandler.enable(), say).
//
// The thread-exit unwind stops here: at interpreter exit, CPython ends a daemon thread that tries
// to take the interpreter lock (inside a Python callback that a converter called, or when NumPy
// takes the lock back after a large zeroed allocation) with pthread_exit, which unwinds the stack
// as a special exception, told apart as a foreign one (std::current_exception() is empty for it).
// Leaving the handler would end the process in std::terminate. Rethrowing lets the thread end,
// but AddressSanitizer's hook before the rethrow fails on the stale redzones of the frames just
// unwound (GCC 12's runtime), so the thread is parked for good instead, as restore_thread does: it
// holds nothing and ends with the process.
template <class F>
PyObject* guarded(F&& body) {
  // Python code that ran since the last call may have put a SIGBUS handler of its own in front of
  // the one that keeps mapped .bed files safe to read when they shrink.
  keep_sigbus_handler();
  try {
    PyObject* result = body();
    if (raise_pending_interrupt()) {
      Py_XDECREF(result);
      return nullptr;
    }
    return result;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_fatal(std::string("internal error: ") + e.what());
  } catch (...) {
    if (!std::current_exception()) park_exiting_thread();  // the thread-exit unwind
    return raise_fatal("internal error: unknown exception");
  }
}

// ---- the interpreter lock -----------------------------------------------------------------------

// PyEval_RestoreThread, but a thread that the interpreter ends at exit sleeps forever instead of
// unwinding (see ReleaseGil). Use it wherever a call takes the lock back after releasing it.
void restore_thread(PyThreadState* state) noexcept;

// Releases the interpreter lock for its lifetime. Nothing inside may touch Python objects.
//
// When the interpreter is finalizing, a daemon thread that tries to take the lock back is ended by
// CPython with pthread_exit (3.13 and earlier). Unwinding from here would run the destructors of
// the caller's frames without the lock (releasing Python objects during finalization), so the
// thread is parked for good instead: it holds nothing and ends with the process, which is what
// CPython 3.14 does itself.
class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { restore_thread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

// ---- declarations -------------------------------------------------------------------------------

// A parameter's name and default as the binder and the text signature see them.
struct Param {
  const char* name;
  // Default as shown in the text signature; nullptr for a required parameter. "None" means None
  // stands for the default; any other default refuses None.
  const char* default_text = nullptr;
};

inline constexpr std::size_t kMaxParams = 20;

// The untyped part of a declaration: the name, the parameters' names and defaults, and the
// docstring. The binder and the class machinery work on it; bindings declare a Signature<...>.
class SignatureBase {
 public:
  SignatureBase(const char* name, std::vector<Param> params, const char* doc_body, bool method);
  const char* name() const { return name_; }
  std::size_t size() const { return params_.size(); }
  const Param& param(std::size_t i) const { return params_[i]; }
  // "name(a, b=1)\n--\n\n" followed by the body (methods show $self first).
  const char* docstring() const { return doc_.c_str(); }
  // "Name(a, b=None)\n--\n\n" for a class whose constructor has this signature.
  std::string class_docstring(const char* class_name) const;

 private:
  const char* name_;
  std::vector<Param> params_;
  bool method_;
  std::string doc_;
};

// A parameter name as a template argument: the "k" of Arg<"k", std::uint64_t>.
template <std::size_t N>
struct Name {
  char text[N] = {};
  consteval Name(const char (&s)[N]) {  // NOLINT: implicit, so that "k" can be written as is
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// One parameter of a Signature: its name, the C++ type its argument converts to, and its default
// (the text shown in the text signature, nullptr for a required parameter, "None" where None stands
// for the default; and the value an absent argument takes).
template <Name N, class T>
struct Arg {
  using type = T;
  static constexpr const char* name = N.text;
  static constexpr std::string_view name_view = N.view();
  const char* default_text = nullptr;
  T default_value{};
};

// The parameters of a Signature, in order: params(Arg<"a", T>{}, Arg<"b", U>{"1", 1}).
template <class... As>
std::tuple<As...> params(As... args) {
  return std::tuple<As...>(std::move(args)...);
}

// Every function and method is declared once, as a Signature: the text signature, the binder's
// parameter table and the type of each converted argument all come from this one declaration.
// A parameter's position lives here only; bindings read their arguments by name (see Bound).
template <class... As>
class Signature : public SignatureBase {
 public:
  using Values = std::tuple<typename As::type...>;
  static constexpr std::size_t kSize = sizeof...(As);

  Signature(const char* name, std::tuple<As...> parameters, const char* doc_body = nullptr,
            bool method = false)
      : SignatureBase(name, param_table(parameters), doc_body, method),
        defaults_(defaults_of(parameters)) {}

  // The position of parameter `N`; a name the signature does not declare does not compile.
  template <Name N>
  static consteval std::size_t index_of() {
    constexpr std::size_t kNotFound = sizeof...(As);
    constexpr std::size_t index = [] {
      constexpr std::string_view names[] = {As::name_view..., {}};
      for (std::size_t i = 0; i < sizeof...(As); ++i)
        if (names[i] == N.view()) return i;
      return kNotFound;
    }();
    static_assert(index != kNotFound, "the signature declares no parameter of this name");
    return index;
  }

  const Values& defaults() const { return defaults_; }

 private:
  static consteval bool names_distinct() {
    constexpr std::string_view names[] = {As::name_view..., {}};
    for (std::size_t i = 0; i < sizeof...(As); ++i)
      for (std::size_t j = i + 1; j < sizeof...(As); ++j)
        if (names[i] == names[j]) return false;
    return true;
  }
  static_assert(names_distinct(), "two parameters of one signature share a name");
  static_assert(sizeof...(As) <= kMaxParams, "more parameters than the binder holds (kMaxParams)");

  static std::vector<Param> param_table(const std::tuple<As...>& parameters) {
    return std::apply(
        [](const As&... a) { return std::vector<Param>{Param{As::name, a.default_text}...}; },
        parameters);
  }
  static Values defaults_of(const std::tuple<As...>& parameters) {
    return std::apply([](const As&... a) { return Values{a.default_value...}; }, parameters);
  }

  Values defaults_;
};

// ---- converters ---------------------------------------------------------------------------------

// A float argument narrowed to 32 bits (maf, miss, maf_threshold, max_missing_rate).
struct F32 {
  float value = 0.0f;
};

// A read-only view of a NumPy array of exact dtype T and exactly ND dimensions, borrowed for the
// call. Strides are in bytes and may be anything (negative, zero, non-multiples of sizeof(T)).
template <class T, int ND>
struct ArrayView {
  const char* base = nullptr;
  std::array<std::size_t, ND> shape{};
  std::array<std::ptrdiff_t, ND> strides{};
  bool c_contiguous = false;
  bool f_contiguous = false;
  PyObject* object = nullptr;  // borrowed

  std::size_t size() const {
    std::size_t n = 1;
    for (auto s : shape) n *= s;
    return n;
  }
  const T* data() const { return reinterpret_cast<const T*>(base); }
  T operator()(std::size_t i) const
    requires(ND == 1)
  {
    T v;
    std::memcpy(&v, base + static_cast<std::ptrdiff_t>(i) * strides[0], sizeof(T));
    return v;
  }
  T operator()(std::size_t i, std::size_t j) const
    requires(ND == 2)
  {
    T v;
    std::memcpy(&v,
                base + static_cast<std::ptrdiff_t>(i) * strides[0] +
                    static_cast<std::ptrdiff_t>(j) * strides[1],
                sizeof(T));
    return v;
  }
  // Row-major copy of the logical elements (used where an operation copies its input once).
  std::vector<T> to_row_major() const;
  // True when the elements can be read as T where they are: C-contiguous, and aligned for T (an
  // np.frombuffer or np.memmap view at an odd offset is not).
  bool readable_in_place() const {
    return c_contiguous && reinterpret_cast<std::uintptr_t>(base) % alignof(T) == 0;
  }
  // The elements in row-major order: in place when readable_in_place(), otherwise from a copy
  // made into `copy` (which must outlive the use).
  std::span<const T> row_major(std::vector<T>& copy) const {
    if (readable_in_place()) return {data(), size()};
    copy = to_row_major();
    return copy;
  }
};

// Raises the binding's not-contiguous TypeError naming `arg` when `view` is not C-contiguous.
template <class T, int ND>
bool require_contiguous(const ArrayView<T, ND>& view, const char* arg);

template <class T, class Enable = void>
struct Converter;  // bool convert(PyObject* obj, const char* arg, T& out): false with an exception
                   // set

// Re-raises a pending TypeError as TypeError("argument 'arg': <message>"); other errors pass.
void name_type_error(const char* arg);

template <>
struct Converter<std::string> {
  static bool convert(PyObject* obj, const char* arg, std::string& out);
};
// A str argument that names a file. The text is encoded as os.fsencode does (the file system
// encoding with the surrogateescape handler), so a name that os.listdir decoded from bytes that
// are not valid UTF-8 reaches the same file. Use it for every path argument.
struct FsPath {
  std::string bytes;
};
template <>
struct Converter<FsPath> {
  static bool convert(PyObject* obj, const char* arg, FsPath& out);
};
template <>
struct Converter<std::uint64_t> {
  static bool convert(PyObject* obj, const char* arg, std::uint64_t& out);
};
template <>
struct Converter<std::int32_t> {
  static bool convert(PyObject* obj, const char* arg, std::int32_t& out);
};
template <>
struct Converter<double> {
  static bool convert(PyObject* obj, const char* arg, double& out);
};
template <>
struct Converter<F32> {
  static bool convert(PyObject* obj, const char* arg, F32& out);
};
template <>
struct Converter<bool> {
  static bool convert(PyObject* obj, const char* arg, bool& out);
};
template <>
struct Converter<PyObject*> {  // any object, borrowed
  static bool convert(PyObject* obj, const char*, PyObject*& out) {
    out = obj;
    return true;
  }
};

inline constexpr std::size_t kMaxSequenceReserve = std::size_t{1} << 16;

// A sequence (list, tuple, range, 1-D array, ...) but not a str; sets, dicts and iterators refused.
bool check_sequence(PyObject* obj, const char* arg, Py_ssize_t& length);

template <class T>
struct Converter<std::vector<T>> {
  static bool convert(PyObject* obj, const char* arg, std::vector<T>& out) {
    Py_ssize_t n = 0;
    if (!check_sequence(obj, arg, n)) return false;
    std::vector<T> result;
    // The length is the object's own claim: reserve no more than a modest amount up front.
    result.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), kMaxSequenceReserve));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_GetItem(obj, i);
      if (!item) {
        name_type_error(arg);
        return false;
      }
      T value{};
      const bool ok = Converter<T>::convert(item, arg, value);
      Py_DECREF(item);
      if (!ok) return false;
      result.push_back(std::move(value));
    }
    out = std::move(result);
    return true;
  }
};

bool check_tuple(PyObject* obj, const char* arg, Py_ssize_t expected);

template <class... Ts>
struct Converter<std::tuple<Ts...>> {
  static bool convert(PyObject* obj, const char* arg, std::tuple<Ts...>& out) {
    if (!check_tuple(obj, arg, sizeof...(Ts))) return false;
    return convert_items(obj, arg, out, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static bool convert_items(PyObject* obj, const char* arg, std::tuple<Ts...>& out,
                            std::index_sequence<I...>) {
    return (Converter<Ts>::convert(PyTuple_GET_ITEM(obj, I), arg, std::get<I>(out)) && ...);
  }
};

// None is no value (for a required parameter that takes None; where the default is None, None
// never reaches the converter).
template <class T>
struct Converter<std::optional<T>> {
  static bool convert(PyObject* obj, const char* arg, std::optional<T>& out) {
    if (obj == Py_None) {
      out.reset();
      return true;
    }
    T value{};
    if (!Converter<T>::convert(obj, arg, value)) return false;
    out = std::move(value);
    return true;
  }
};

template <class T>
constexpr int npy_type_of() {
  if constexpr (std::is_same_v<T, double>)
    return NPY_FLOAT64;
  else if constexpr (std::is_same_v<T, float>)
    return NPY_FLOAT32;
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return NPY_INT8;
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return NPY_UINT8;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return NPY_INT32;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return NPY_UINT32;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return NPY_INT64;
  else
    static_assert(sizeof(T) == 0, "unsupported array element type");
}

const char* npy_type_name(int type_num);
bool convert_array(PyObject* obj, const char* arg, int type_num, int ndim, PyArrayObject*& out);

template <class T, int ND>
struct Converter<ArrayView<T, ND>> {
  static bool convert(PyObject* obj, const char* arg, ArrayView<T, ND>& out) {
    PyArrayObject* arr = nullptr;
    if (!convert_array(obj, arg, npy_type_of<T>(), ND, arr)) return false;
    out.base = static_cast<const char*>(PyArray_DATA(arr));
    for (int d = 0; d < ND; ++d) {
      out.shape[d] = static_cast<std::size_t>(PyArray_DIM(arr, d));
      out.strides[d] = static_cast<std::ptrdiff_t>(PyArray_STRIDE(arr, d));
    }
    out.c_contiguous = PyArray_IS_C_CONTIGUOUS(arr);
    out.f_contiguous = PyArray_IS_F_CONTIGUOUS(arr);
    out.object = obj;
    return true;
  }
};

template <class T, int ND>
std::vector<T> ArrayView<T, ND>::to_row_major() const {
  std::vector<T> out(size());
  if (c_contiguous) {
    if (!out.empty()) std::memcpy(out.data(), base, out.size() * sizeof(T));
    return out;
  }
  if constexpr (ND == 1) {
    for (std::size_t i = 0; i < shape[0]; ++i) out[i] = (*this)(i);
  } else {
    std::size_t k = 0;
    for (std::size_t i = 0; i < shape[0]; ++i)
      for (std::size_t j = 0; j < shape[1]; ++j) out[k++] = (*this)(i, j);
  }
  return out;
}

template <class T, int ND>
bool require_contiguous(const ArrayView<T, ND>& view, const char* arg) {
  if (view.c_contiguous) return true;
  PyErr_Format(PyExc_TypeError, "argument '%s': array is not contiguous", arg);
  return false;
}

// An array argument that must be C-contiguous: converted as ArrayView, then refused with the
// not-contiguous TypeError when it is not.
template <class T, int ND>
struct ContiguousArray : ArrayView<T, ND> {};

template <class T, int ND>
struct Converter<ContiguousArray<T, ND>> {
  static bool convert(PyObject* obj, const char* arg, ContiguousArray<T, ND>& out) {
    return Converter<ArrayView<T, ND>>::convert(obj, arg, out) && require_contiguous(out, arg);
  }
};

// ---- argument binding ---------------------------------------------------------------------------

// The arguments of one call placed on the parameters of a signature, before conversion.
class ArgSlots {
 public:
  explicit ArgSlots(const SignatureBase& sig) : sig_(sig) { slots_.fill(nullptr); }

  // Vectorcall-with-keywords arguments. False with TypeError set on a missing required argument,
  // an unknown keyword, a duplicate value or too many positional arguments.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // A constructor's positional tuple and keyword dict (either may be null).
  bool bind(PyObject* args, PyObject* kwargs);

  // The argument of parameter i as given (borrowed); nullptr when absent.
  PyObject* given(std::size_t i) const { return slots_[i]; }
  // The argument to convert for parameter i: nullptr when absent, or None where the default is
  // None (the parameter then keeps its default).
  PyObject* value(std::size_t i) const;

 private:
  bool place_positional(Py_ssize_t nargs) const;
  bool place_keyword(PyObject* key, PyObject* value);
  bool finish();

  const SignatureBase& sig_;
  std::array<PyObject*, kMaxParams> slots_;
};

// The converted arguments of one call, read by parameter name: `a->get<"k">()` is the value of
// parameter "k" in the type its Arg declares (its default when the argument was absent); asking
// for a name the signature does not declare does not compile.
template <class... As>
class Bound {
 public:
  using Sig = Signature<As...>;

  template <Name N>
  auto& get() {
    return std::get<Sig::template index_of<N>()>(values_);
  }
  template <Name N>
  const auto& get() const {
    return std::get<Sig::template index_of<N>()>(values_);
  }
  // The argument object of parameter N as the caller passed it (borrowed); nullptr when absent.
  template <Name N>
  PyObject* object() const {
    return given_[Sig::template index_of<N>()];
  }

 private:
  template <class... Bs, class... Call>
  friend std::optional<Bound<Bs...>> bind(const Signature<Bs...>& sig, Call... call);

  explicit Bound(const Sig& sig) : values_(sig.defaults()) {}

  // Converts each argument in parameter order, stopping at the first failure (exception set).
  template <std::size_t... I>
  bool convert(const ArgSlots& slots, std::index_sequence<I...>) {
    return (convert_one<I>(slots) && ...);
  }
  template <std::size_t I>
  bool convert_one(const ArgSlots& slots) {
    using A = std::tuple_element_t<I, std::tuple<As...>>;
    given_[I] = slots.given(I);
    PyObject* obj = slots.value(I);
    return obj == nullptr ||
           Converter<typename A::type>::convert(obj, A::name, std::get<I>(values_));
  }

  typename Sig::Values values_;
  std::array<PyObject*, sizeof...(As)> given_{};
};

// Binds and converts the arguments of a call to `sig`: (args, nargs, kwnames) of a vectorcall,
// or (args, kwargs) of a constructor. None with the exception set when binding or a conversion
// fails (TypeError for binding; the converter's error otherwise).
template <class... As, class... Call>
std::optional<Bound<As...>> bind(const Signature<As...>& sig, Call... call) {
  ArgSlots slots(sig);
  if (!slots.bind(call...)) return std::nullopt;
  std::optional<Bound<As...>> bound{Bound<As...>{sig}};
  if (!bound->convert(slots, std::index_sequence_for<As...>{})) return std::nullopt;
  return bound;
}

// ---- results ------------------------------------------------------------------------------------

// Owns one new reference (or none) until it is released to the caller.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* object) : object_(object) {}
  Ref(Ref&& other) noexcept : object_(other.release()) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = other.release();
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }
  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// A new tuple that takes over the given new references. When any item is null (its creation
// failed, with the exception set), the others are released and nullptr is returned.
PyObject* tuple_of(std::initializer_list<PyObject*> items);

// A new list of `items`, each made by to_item(item) (a new reference, or nullptr with an exception
// set, which fails the whole list).
template <class T, class F>
PyObject* list_of(const std::vector<T>& items, F&& to_item) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_item(items[i]);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* to_python(const std::string& text);
PyObject* to_python(std::string_view text);
PyObject* to_python(std::uint64_t value);
// New lists, one on every call.
PyObject* to_python(const std::vector<std::string>& texts);
PyObject* to_python(const std::vector<std::uint64_t>& values);

// A native buffer for a result array, allocated without initialisation.
template <class T>
struct Buffer {
  std::unique_ptr<T[]> data;
  std::size_t size = 0;
  static Buffer uninitialized(std::size_t n) { return Buffer{std::unique_ptr<T[]>(new T[n]), n}; }
};

// Wraps native memory as a new C-ordered, writeable NumPy array over `data`, whose base object is
// an ArrayHolder that calls release(owner) when the array is collected. Returns nullptr with an
// exception set (and the owner released) on failure.
PyObject* wrap_owned(void* data, void* owner, void (*release)(void*), int type_num, int ndim,
                     const npy_intp* dims);

template <class T>
PyObject* make_array(std::vector<T>&& values, std::initializer_list<npy_intp> dims) {
  auto* owned = new std::vector<T>(std::move(values));
  return wrap_owned(
      owned->data(), owned, [](void* p) { delete static_cast<std::vector<T>*>(p); },
      npy_type_of<T>(), static_cast<int>(dims.size()), dims.begin());
}

template <class T>
PyObject* make_array(Buffer<T>&& buffer, std::initializer_list<npy_intp> dims) {
  T* raw = buffer.data.release();
  return wrap_owned(
      raw, raw, [](void* p) { delete[] static_cast<T*>(p); }, npy_type_of<T>(),
      static_cast<int>(dims.size()), dims.begin());
}

// A zero-filled C-ordered float64 array created by NumPy; `data` receives its buffer.
PyObject* zeros_f64(std::initializer_list<npy_intp> dims, double*& data);

// ---- classes ------------------------------------------------------------------------------------

// Instance layout of every class: the native object plus the busy flag of exclusive access.
template <class T>
struct Box {
  PyObject_HEAD T* native;
  bool busy;
};

// Takes exclusive access to an instance for one method call; a re-entrant call fails with
// RuntimeError. Check ok() right after construction.
class Exclusive {
 public:
  explicit Exclusive(bool& busy);
  ~Exclusive() {
    if (ok_) busy_ = false;
  }
  bool ok() const { return ok_; }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  bool& busy_;
  bool ok_;
};

template <class T>
void box_dealloc(PyObject* self) {
  auto* box = reinterpret_cast<Box<T>*>(self);
  delete box->native;
  box->native = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Allocates an instance of `type` owning `native` (taken over; freed on failure).
template <class T>
PyObject* box_new(PyTypeObject* type, std::unique_ptr<T> native) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* box = reinterpret_cast<Box<T>*>(self);
  box->native = native.release();
  box->busy = false;
  return self;
}

template <class T>
T& native_of(PyObject* self) {
  return *reinterpret_cast<Box<T>*>(self)->native;
}

struct ClassSpec {
  const char* name;
  const SignatureBase* constructor;  // nullptr: instances cannot be created from Python
  newfunc tp_new;                    // ignored when constructor is nullptr
  PyMethodDef* methods;              // may be nullptr; terminated by a zero entry
  PyGetSetDef* getset;               // may be nullptr; terminated by a zero entry
  int basicsize;                     // sizeof(Box<T>)
  destructor dealloc;                // box_dealloc<T>
};

// Creates a class's heap type once and keeps it. `get` creates it on first use; a failure after
// module init is a fatal error ("failed to create type object for " + name).
class TypeHandle {
 public:
  explicit TypeHandle(ClassSpec (*spec)()) : spec_(spec) {}
  PyTypeObject* get();
  PyTypeObject* create();  // at init: nullptr with the Python error set on failure
  const char* name() const;

 private:
  ClassSpec (*spec_)();
  PyTypeObject* type_ = nullptr;
  std::string doc_;
};

// ---- registration -------------------------------------------------------------------------------

// Makes a built-in function object for `def` bound to the module.
PyObject* make_function(PyMethodDef* def, PyObject* module);

// Fastcall method/function pointer type for PyMethodDef::ml_meth.
template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}
inline constexpr int kFastcallFlags = METH_FASTCALL | METH_KEYWORDS;

// The method table entry of a function or method declared by `sig`: its name and docstring come
// from the signature. `impl` is (self or module, args, nargs, kwnames) -> new reference.
template <class F>
PyMethodDef method_def(const SignatureBase& sig, F impl) {
  return PyMethodDef{sig.name(), fastcall(impl), kFastcallFlags, sig.docstring()};
}
inline constexpr PyMethodDef kMethodsEnd = {nullptr, nullptr, 0, nullptr};

// An entry of a module namespace: a function or a class, created at module init. Bindings files
// define their entries in namespace korvex::py::entry under the name they take in the module:
//
//   extern constinit const Entry glmf32 = function_entry<kGlmSig, &glmf32_impl>;
//   extern constinit const Entry BedChunkReader = class_entry<g_reader>;
//
// and the module's one list of names (KORVEX_DECLARE_ENTRY / KORVEX_LIST_ENTRY) registers them.
struct Entry {
  const char* (*name)();                  // the name it takes in the module
  PyObject* (*create)(PyObject* module);  // a new reference, or nullptr with an exception set
};

// The function declared by `Sig` (a Signature with static storage), implemented by `Impl`.
template <const auto& Sig, auto Impl>
inline constexpr Entry function_entry{[] { return Sig.name(); },
                                      [](PyObject* module) {
                                        static PyMethodDef def = method_def(Sig, Impl);
                                        return make_function(&def, module);
                                      }};

// The class whose type `Handle` creates (a TypeHandle with static storage).
template <TypeHandle& Handle>
inline constexpr Entry class_entry{[] { return Handle.name(); },
                                   [](PyObject*) {
                                     PyObject* type = reinterpret_cast<PyObject*>(Handle.create());
                                     Py_XINCREF(type);  // the handle keeps its own reference
                                     return type;
                                   }};

// An entry as a module's list names it.
struct ListedEntry {
  const char* name;
  const Entry* entry;
};

// One extension module of the distribution. Each module's shared object links its own copy of
// this toolkit; its namespace is the list of its module file, in registration order.
struct ModuleInit {
  // The module `name` with docstring `doc`; no methods of its own and no per-module state (m_size
  // 0, not -1, so that a second interpreter reaches init_module and is refused there).
  ModuleInit(const char* name, const char* doc, std::span<const ListedEntry> listed)
      : def{PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
        entries(listed) {}

  PyModuleDef def;
  std::span<const ListedEntry> entries;  // the namespace, in registration order
  PyObject* cached = nullptr;            // the module, once created (one per process)
  PyInterpreterState* interpreter = nullptr;
};

// The body of a PyInit_ function: creates the module once per process, adding the listed classes
// and functions in order, and returns the cached module on later calls; ImportError in a second
// interpreter. An entry whose own name differs from the name it is listed under is an ImportError.
PyObject* init_module(ModuleInit& init);

}  // namespace korvex::py

// A module's list of names, written once as an X-macro of its names in registration order:
//
//   #define KORVEX_NAMESPACE(X) X(BedChunkReader) X(glmf32)
//   KORVEX_MODULE_INIT(g_init, "korvex", "", KORVEX_NAMESPACE)
//
// declares every entry (defined by a bindings file), lists it under its name and defines the
// module's ModuleInit `g_init` over that list.
#define KORVEX_MODULE_INIT(init, name, doc, LIST)                                          \
  LIST(KORVEX_DECLARE_ENTRY)                                                               \
  namespace {                                                                              \
  const std::vector<::korvex::py::ListedEntry> init##_entries = {LIST(KORVEX_LIST_ENTRY)}; \
  ::korvex::py::ModuleInit init(name, doc, init##_entries);                                \
  }
#define KORVEX_DECLARE_ENTRY(entry_name)   \
  namespace korvex::py::entry {            \
  extern constinit const Entry entry_name; \
  }
#define KORVEX_LIST_ENTRY(entry_name) \
  ::korvex::py::ListedEntry{#entry_name, &::korvex::py::entry::entry_name},
