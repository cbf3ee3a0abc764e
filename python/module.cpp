// The compiled part of the Python package vcshrink (vcshrink._core, re-exported by
// python/vcshrink/__init__.py): bend(G, R, ...) takes array-likes and returns a Result of
// numpy arrays and plain numbers; warnings go through Python's warnings module as
// BendingWarning, refusals raise BendingError, a ValueError.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result_state.h"
#include "vcshrink/vcshrink.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Null until module initialisation creates the class; raise_bending_error raises it, and as_array
// matches against it so that its own refusals pass through its catch unchanged.
PyObject* bending_error = nullptr;    // vcshrink.BendingError, a ValueError
// Null until module initialisation creates the class; warn_all builds one instance of it per
// warning, so warnings filters on this class apply to every bending warning.
PyObject* bending_warning = nullptr;  // vcshrink.BendingWarning, a UserWarning

// The warnings as data: (code, text, traits), traits counted from 1.
py::list warning_tuples(const std::vector<vcshrink::BendWarning>& warnings) {
  // One tuple per warning, in the given order; the traits become a Python list of trait numbers,
  // e.g. (code, text, [1, 3]).
  py::list out;
  for (const auto& w : warnings) out.append(py::make_tuple(w.code, w.text, py::cast(w.traits)));
  return out;
}

// Raises BendingError with the diagnostic, its status, the console notice and the warnings
// given before it, as data.
[[noreturn]] void raise_bending_error(const std::string& text, int status, const std::string& notice,
                                      const std::vector<vcshrink::BendWarning>& warnings = {}) {
  // Borrowed, because the global keeps its own reference for the life of the process. Calling the
  // class with the text makes the diagnostic the exception's argument, so str() of it is the
  // diagnostic.
  py::object type = py::reinterpret_borrow<py::object>(bending_error);
  py::object error = type(text);
  error.attr("status") = status;
  error.attr("notice") = notice;
  error.attr("warnings") = warning_tuples(warnings);
  // The instance, with its attributes, becomes the pending Python error; pybind11 passes
  // error_already_set up to the interpreter, which raises that pending error as it stands.
  PyErr_SetObject(bending_error, error.ptr());
  throw py::error_already_set();
}

// Every refusal made in this module is a BendingError with status 1, the console program's status
// for invalid input, with no notice and no warnings.
[[noreturn]] void refuse(const std::string& text) { raise_bending_error(text, 1, ""); }

// obj as a numpy array of doubles, or the end of the call naming what it is for.
// Only real numbers are taken: complex values would lose their imaginary part, and
// text or truth values are no (co)variances. Objects are converted one by one.
Array as_array(const py::handle& obj, const std::string& name) {
  // A numpy array of real numbers directly (a copy only where it is not of doubles).
  if (py::isinstance<py::array>(obj)) {
    // numpy's kind codes: 'f' float, 'i' signed and 'u' unsigned integer. Boolean, complex, text
    // and object arrays skip this path and are judged by the general path below.
    const char kind = py::reinterpret_borrow<py::array>(obj).dtype().kind();
    if (kind == 'f' || kind == 'i' || kind == 'u') {
      // ensure converts to contiguous doubles where needed; on failure it returns an empty array
      // and clears the Python error, so the general path below gets its turn.
      if (Array a = Array::ensure(obj)) return a;
    }
  }
  try {
    const py::object numpy = py::module_::import("numpy");
    // Anything numpy can read, such as nested lists or objects with an array interface, is made an
    // array first so that its dtype can be judged before any conversion.
    const py::object given = numpy.attr("asarray")(obj);
    const std::string kind = py::str(given.attr("dtype").attr("kind"));
    // Only a one-letter kind of i, u, f or O passes. Object arrays, such as lists of Fractions,
    // are converted element by element below; a boolean array, kind 'b', is refused here with its
    // dtype named.
    if (kind.find_first_of("iufO") != 0 || kind.size() != 1)
      refuse(name + " must hold real numbers, found numpy dtype " + std::string(py::str(given.attr("dtype"))));
    // The conversion to float64 can raise for an object element that is not a number; that Python
    // error is caught below and turned into a refusal that names the matrix.
    Array a = Array::ensure(numpy.attr("asarray")(given, "dtype"_a = "float64"));
    if (a) return a;
  } catch (py::error_already_set& e) {
    // The refusal at 458 throws inside this try block; without this rethrow it would be replaced
    // by the less specific "cannot be read as numbers" message.
    if (e.matches(bending_error)) throw;
    refuse(name + " cannot be read as numbers: " + std::string(py::str(e.value())));
  }
  // Reached only when ensure gave no array after a successful conversion, so that every path out
  // of this function either returns an array or raises.
  refuse(name + " cannot be read as numbers");
}

// Row i and column j are counted from 0 here and shown from 1 in the message; e.g. a None at the
// second row and first column is reported at (2, 1).
double number(const py::handle& x, const std::string& name, int i, int j) {
  const double v = PyFloat_AsDouble(x.ptr());
  // PyFloat_AsDouble returns -1.0 both for a real -1 and for a failure, so the pending error
  // decides which; the error is cleared before BendingError is raised in its place.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    refuse(name + ": the value at (" + std::to_string(i + 1) + ", " + std::to_string(j + 1) + "), " +
           std::string(py::repr(x)) + ", is not a number");
  }
  return v;
}

// Beyond any number of traits a bending could take; a larger matrix is not copied.
constexpr py::ssize_t MaxOrder = 1 << 16;

// A matrix as the caller gives it: a sequence of rows, each of the same length (a full
// matrix) or row i holding i values (a lower triangle); or anything numpy reads as a
// two-dimensional array of numbers.
std::pair<vcshrink::Matrix, vcshrink::MatrixForm> read_matrix(const py::handle& obj, const std::string& name) {
  // Lists and tuples are examined row by row first because a lower triangle is ragged and numpy
  // cannot read it as a two-dimensional array; anything else goes straight to numpy.
  if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) {
    const py::sequence rows = py::reinterpret_borrow<py::sequence>(obj);
    // The row count is checked before any row is touched, and the limit keeps the casts to int
    // below within range.
    if (static_cast<py::ssize_t>(rows.size()) > MaxOrder)
      refuse(name + " is too large: " + std::to_string(rows.size()) + " rows");
    const auto n = static_cast<int>(rows.size());
    std::vector<py::sequence> row(static_cast<std::size_t>(n));
    // Both flags start false for an empty list, so neither branch below runs; numpy then reads []
    // as one-dimensional and the matrix is refused for having 1 dimension.
    bool triangle = n > 0, square = n > 0;
    for (int i = 0; i < n; ++i) {
      const py::handle r = rows[static_cast<std::size_t>(i)];
      // A str is a sequence of characters, so it is excluded explicitly; without that check a row
      // like "12" would pass here and fail later as a non-number.
      if (!py::isinstance<py::sequence>(r) || py::isinstance<py::str>(r))
        refuse(name + ": row " + std::to_string(i + 1) + " is not a sequence of numbers");
      row[static_cast<std::size_t>(i)] = py::reinterpret_borrow<py::sequence>(r);
      const auto len = static_cast<int>(row[static_cast<std::size_t>(i)].size());
      // Row i (from 0) of a lower triangle holds i + 1 values. A full matrix only needs every row
      // as long as the first; whether rows equal columns is left to bend.
      triangle = triangle && len == i + 1;
      square = square && len == static_cast<int>(py::len(rows[0]));
    }
    // For one row of one value both flags hold, and that case goes on as a full 1 x 1 matrix.
    // [[1], [2, 3]] is triangular but not square, so it is read here.
    if (triangle && !square) {
      // The new matrix starts at 0, so the elements above the diagonal stay 0; LowerTriangle tells
      // bend to read only the lower part and mirror it.
      vcshrink::Matrix m(n, n);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
          m(i, j) = number(row[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)], name, i, j);
      return {std::move(m), vcshrink::MatrixForm::LowerTriangle};
    }
    // Ragged rows that fit neither shape are refused here with the first row that fits neither
    // pattern named. In [[1, 2], [3, 4], [5, 6, 7]] every row fits one pattern on its own, so the
    // general message at 517 is given instead.
    if (!square && n > 0) {
      for (int i = 1; i < n; ++i) {
        const auto len = static_cast<int>(row[static_cast<std::size_t>(i)].size());
        const auto first = static_cast<int>(row[0].size());
        if (len != first && len != i + 1)
          refuse(name + ": row " + std::to_string(i + 1) + " holds " + std::to_string(len) +
                 " values; every row of a full matrix holds as many as the first (" + std::to_string(first) +
                 "), row i of a lower triangle i");
      }
      refuse(name + ": its rows are neither those of a full matrix nor those of a lower triangle");
    }
  }
  // c_style with forcecast guarantees a contiguous row-major block of doubles, which is what the
  // memcpy below relies on.
  const Array a = as_array(obj, name);
  if (a.ndim() != 2) refuse(name + " must be a matrix (2 dimensions), found " + std::to_string(a.ndim()));
  // Checked before the casts to int, so that a huge dimension cannot wrap into a small or negative
  // int.
  if (a.shape(0) > MaxOrder || a.shape(1) > MaxOrder)
    refuse(name + " is too large: " + std::to_string(a.shape(0)) + " rows of " + std::to_string(a.shape(1)) +
           " values");
  // Matrix allocates no values when either dimension is 0; the copy below is then skipped, and
  // bend judges the empty or non-square shape.
  vcshrink::Matrix m(static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)));
  // The array is of doubles, row by row without gaps (numpy made it so where it was not).
  if (a.size() > 0 && a.shape(0) > 0 && a.shape(1) > 0 && m.values.size() == static_cast<std::size_t>(a.size()))
    std::memcpy(m.values.data(), a.data(), m.values.size() * sizeof(double));
  // Symmetric here still lets bend read a full matrix whose upper triangle is all 0 as a lower
  // triangle, so a numpy lower triangle padded with zeros is accepted.
  return {std::move(m), vcshrink::MatrixForm::Symmetric};
}

std::vector<double> read_vector(const py::handle& obj, const std::string& name) {
  const Array a = as_array(obj, name);
  // A 1 x n array is refused too: the weights must be exactly one-dimensional.
  if (a.ndim() != 1) refuse(name + " must be a vector (1 dimension), found " + std::to_string(a.ndim()));
  std::vector<double> out(static_cast<std::size_t>(a.shape(0)));
  // Unchecked access is within bounds because the loop runs only up to the array's own length.
  auto v = a.unchecked<1>();
  for (py::ssize_t i = 0; i < a.shape(0); ++i) out[static_cast<std::size_t>(i)] = v(i);
  return out;
}

py::array_t<double> array(const vcshrink::Matrix& m) {
  // A fresh C-contiguous array with the matrix's own row-major layout, so a flat copy places
  // element (i, j) correctly; a 0 x 0 matrix gives an empty (0, 0) array.
  py::array_t<double> out({m.rows, m.cols});
  std::copy(m.values.begin(), m.values.end(), out.mutable_data());
  return out;
}

// Matrix which of r as a new array: from r's field, or formed from its record.
py::array_t<double> array(const vcshrink::BendResult& r, vcshrink::ResultMatrix which) {
  // Allocated at traits x traits before filling; result_matrix writes row by row, the order of
  // this array.
  py::array_t<double> out({r.traits, r.traits});
  if (!vcshrink::result_matrix(r, which, out.mutable_data()))
    throw std::runtime_error("this result holds no such matrix");
  return out;
}

py::array_t<double> array(const std::vector<double>& v) {
  // Each call returns a new array, so a caller who changes it leaves the result unchanged.
  py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), out.mutable_data());
  return out;
}

template <class T>
py::object optional(const std::optional<T>& x) {
  // An empty optional becomes None and a present one its Python value, as for
  // bent_positive_definite.
  return x ? py::cast(*x) : py::none();
}

py::object optional_array(const std::optional<std::vector<double>>& x) {
  // Used for the eigenvalue vectors, which are absent when R is not positive definite or the
  // vectors could not be formed.
  return x ? py::object(array(*x)) : py::none();
}

// Default is what a fixed-procedure result carries, so the null pointer becomes None in the method
// property.
const char* method_name(vcshrink::Method m) {
  switch (m) {
    case vcshrink::Method::Exact:
      return "exact";
    case vcshrink::Method::Canonical:
      return "canonical";
    default:
      return nullptr;
  }
}

// One result; numpy arrays are made when asked for. It keeps its input: a result
// unpickled in another process comes without the run's record that its summary is formed
// from, and makes that again, once, by bending the same input, which must give the same
// result to the bit.
struct Result {
  // Its matrices are formed from the run's record when asked (a call holds none of them
  // twice); an unpickled result holds them all.
  std::shared_ptr<vcshrink::BendResult> r = std::make_shared<vcshrink::BendResult>();
  // Kept so that json() can bend again for an unpickled result and pickling can store the input;
  // shared and const, so copies of a Result never change it.
  std::shared_ptr<const vcshrink::BendInput> input;

  // A result from bend carries its record; only an unpickled one lacks it, and the first summary
  // re-bends the stored input, once, with the GIL released.
  std::string json() {
    if (!r->state) {
      vcshrink::BendResult again;
      {
        py::gil_scoped_release unlocked;
        again = vcshrink::bend(*input);
      }
      // Comparing the serialised results to the byte ensures the summary is formed from the very
      // bending the result records; any difference raises RuntimeError rather than mixing two
      // bendings.
      if (vcshrink_python::result_bytes(again) != vcshrink_python::result_bytes(*r))
        throw std::runtime_error("this result was bent by another build of vcshrink than this one (" +
                                 std::string(vcshrink::library_version()) +
                                 "), which bends its input otherwise: its summary cannot be formed here");
      // Storing the record in the shared result means later summaries skip the re-bending, and
      // views holding the same result see the record as well.
      r->state = again.state;
    }
    return vcshrink::summary_json(*r, vcshrink::library_version());
  }
};

// One side's parameters; where its correlation matrices were left to be formed on
// request, the result they are formed from.
struct ParametersView {
  // A copy of one side's parameters; where bend left the matrices to be formed on request, its two
  // correlation matrices are empty.
  vcshrink::Parameters p;
  // The result the missing correlations are formed from; null for a view made by unpickling, which
  // holds its matrices itself.
  std::shared_ptr<const vcshrink::BendResult> result;
  // Chooses the after-bending matrices over the before-bending ones when both are formed from the
  // result.
  bool after = false;

  // p with its correlation matrices (for pickling).
  vcshrink::Parameters whole() const {
    // Pickling must give full matrices, since an unpickled view has no result to form them from.
    vcshrink::Parameters q = p;
    // Nothing to form when there is no result or the genetic correlations are already held, the
    // two correlation matrices being formed or left together.
    if (!result || !q.genetic_correlations.values.empty()) return q;
    using M = vcshrink::ResultMatrix;
    const int n = result->traits;
    q.genetic_correlations = vcshrink::Matrix(n, n);
    q.phenotypic_correlations = vcshrink::Matrix(n, n);
    // Each call fills its n x n matrix in place; either one failing fails the whole pickling with
    // RuntimeError.
    if (!vcshrink::result_matrix(*result, after ? M::GeneticCorrelationsAfter : M::GeneticCorrelationsBefore,
                                 q.genetic_correlations.values.data()) ||
        !vcshrink::result_matrix(*result, after ? M::PhenotypicCorrelationsAfter : M::PhenotypicCorrelationsBefore,
                                 q.phenotypic_correlations.values.data()))
      throw std::runtime_error("these parameters' correlations cannot be formed");
    return q;
  }
};

// A correlation matrix of a Parameters: held, or formed from the result it came from.
py::array_t<double> correlations(const ParametersView& v, bool genetic) {
  const vcshrink::Matrix& held = genetic ? v.p.genetic_correlations : v.p.phenotypic_correlations;
  // An unpickled view has no result, so it returns what it holds even when that is empty;
  // otherwise the correlations are formed anew on each access.
  if (!held.values.empty() || !v.result) return array(held);
  using M = vcshrink::ResultMatrix;
  return array(*v.result, genetic ? (v.after ? M::GeneticCorrelationsAfter : M::GeneticCorrelationsBefore)
                                  : (v.after ? M::PhenotypicCorrelationsAfter : M::PhenotypicCorrelationsBefore));
}

// Holds only the figures, which bend always computes, so nothing here is formed on request and
// pickling needs only these values.
struct DeviationView {
  vcshrink::Deviation d;
};

// Positions counted from 0, for numpy, of trait numbers counted from 1.
py::list indices(const std::vector<int>& traits) {
  // E.g. trait numbers [1, 3] become positions [0, 2], ready to index the result's arrays.
  py::list out;
  for (int t : traits) out.append(t - 1);
  return out;
}

// A DeprecationWarning for the caller's line.
void deprecated(const char* text) {
  // With stacklevel 1 and no Python frame for this C++ getter, the warning is attributed to the
  // Python line that read the property.
  py::module_::import("warnings").attr("warn")(text, py::reinterpret_borrow<py::object>(PyExc_DeprecationWarning),
                                               "stacklevel"_a = 1);
}

// At most the first three values of v, for a repr that stays one short line.
std::string short_repr(const std::vector<double>& v) {
  // Python's float repr gives the shortest exact form; e.g. [0.25, 0.4, 0.1, 0.3] shows as "[0.25,
  // 0.4, 0.1, ...]".
  std::string out = "[";
  for (std::size_t i = 0; i < v.size() && i < 3; ++i)
    out += (i ? ", " : "") + std::string(py::repr(py::float_(v[i])));
  return out + (v.size() > 3 ? ", ...]" : "]");
}

// Element i of a pickled state of n elements, which must be bytes.
std::string state_bytes(const py::tuple& t, std::size_t n, std::size_t i = 0) {
  // Only element i is checked to be bytes; a Result state of two elements is read by two calls,
  // one for each index. invalid_argument reaches Python as ValueError.
  if (t.size() != n || !py::isinstance<py::bytes>(t[i])) throw std::invalid_argument("not the state of a vcshrink value");
  return t[i].cast<std::string>();
}

// Each warning through Python's warnings module, in the order the bending gave them,
// attributed to the line that called the package's bend (two frames up: it calls this
// module's bend).
void warn_all(const std::vector<vcshrink::BendWarning>& warnings) {
  // Skips the import of warnings for a bending that warned of nothing.
  if (warnings.empty()) return;
  py::object warn = py::module_::import("warnings").attr("warn");
  py::object type = py::reinterpret_borrow<py::object>(bending_warning);
  for (const vcshrink::BendWarning& w : warnings) {
    // The instance's class is used as the category, so a filter on BendingWarning, or "error",
    // applies; its code, traits and positions ride on it as attributes.
    py::object instance = type(w.text);
    instance.attr("code") = w.code;
    instance.attr("traits") = py::cast(w.traits);
    instance.attr("indices") = indices(w.traits);
    warn(instance, "stacklevel"_a = 2);
  }
}

// Arguments other than the matrices, checked here so that a wrong type is named by the
// argument, never shown with every argument's value.
[[noreturn]] void wrong_type(const std::string& name, const std::string& expected, const py::handle& x) {
  // Names only the argument and the type found, e.g. "coefficient must be a real number, found
  // str", raised as TypeError.
  throw py::type_error(name + " must be " + expected + ", found " +
                       std::string(py::str(py::type::handle_of(x).attr("__name__"))));
}

double real_number(const py::handle& x, const std::string& name) {
  // bool is an int subclass and complex passes PyNumber_Check, so both are excluded explicitly;
  // coefficient=True is refused rather than read as 1.
  if (py::isinstance<py::str>(x) || py::isinstance<py::bytes>(x) || py::isinstance<py::bool_>(x) ||
      !PyNumber_Check(x.ptr()) || PyComplex_Check(x.ptr()))
    wrong_type(name, "a real number", x);
  const double v = PyFloat_AsDouble(x.ptr());
  // As in number: -1.0 is a real value, so only a pending error marks a failed conversion.
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    wrong_type(name, "a real number", x);
  }
  return v;
}

bool truth(const py::handle& x, const std::string& name) {
  const std::string type = py::str(py::type::handle_of(x).attr("__name__"));
  // Accepts Python's bool and a type named bool_ or bool, such as numpy's boolean scalar; 1 and 0
  // are refused as ints.
  if (!py::isinstance<py::bool_>(x) && type != "bool_" && type != "bool") wrong_type(name, "True or False", x);
  // PyObject_IsTrue returns -1 on error; comparing with 1 turns that into false.
  return PyObject_IsTrue(x.ptr()) == 1;
}

Result bend(const py::object& G, const py::object& R, const py::object& coefficient, const py::object& factor,
            const py::object& prior, const py::object& weights, const py::object& positive_definite,
            const py::object& method, const py::object& title, const py::object& warn,
            const std::vector<std::string>& trait_names) {
  // Arguments are checked in this order, so a wrong title or warn type is reported before any
  // matrix is read.
  if (!py::isinstance<py::str>(title)) wrong_type("title", "a str", title);
  const bool emit = truth(warn, "warn");
  vcshrink::BendInput in;
  // read_matrix returns the matrix with its form, and tie assigns both to the input's fields.
  std::tie(in.genetic, in.genetic_form) = read_matrix(G, "the genetic matrix G");
  std::tie(in.residual, in.residual_form) = read_matrix(R, "the residual matrix R");
  // A prior of None stays unset; bend then chooses the fixed procedure only if a factor is given,
  // and otherwise decides what to do without one.
  if (!prior.is_none()) {
    auto [m, form] = read_matrix(prior, "the prior matrix");
    in.prior = std::move(m);
    in.prior_form = form;
  }
  if (!weights.is_none()) in.weights = read_vector(weights, "the trait weights");
  in.coefficient = real_number(coefficient, "coefficient");
  if (!factor.is_none()) in.factor = real_number(factor, "factor");
  in.positive_definite = truth(positive_definite, "positive_definite");
  in.title = title.cast<std::string>();
  in.trait_names = trait_names;
  if (!method.is_none()) {
    // A non-str method is turned into "?" so that it reaches the refusal below, which shows its
    // repr, e.g. method=1 gives 'found 1'. This is a BendingError, not a TypeError.
    const std::string m = py::isinstance<py::str>(method) ? method.cast<std::string>() : std::string("?");
    if (m == "exact")
      in.method = vcshrink::Method::Exact;
    else if (m == "canonical")
      in.method = vcshrink::Method::Canonical;
    else
      refuse("the method must be \"exact\", \"canonical\" or None, found " + std::string(py::repr(method)));
  }

  // Input is moved into shared const storage, so the result, json() and pickling share one
  // unchanged copy.
  Result out;
  out.input = std::make_shared<const vcshrink::BendInput>(std::move(in));
  // The GIL is released only for the bending; it is taken again when the try block ends, before
  // any handler runs, since the handlers call into Python.
  try {
    py::gil_scoped_release unlocked;
    *out.r = vcshrink::bend(*out.input, vcshrink::ResultMatrices::OnRequest);
  } catch (const vcshrink::Interrupted&) {
    // The check left KeyboardInterrupt (or what a signal handler raised) set: raised now.
    throw py::error_already_set();
  } catch (const vcshrink::BendError& e) {
    // The warnings given before the end come first, as the console program writes them
    // before its diagnostic (a warnings filter set to "error" raises the first instead).
    if (emit) warn_all(e.warnings());
    // The numeric status is 1, 2 or 3, as BendStatus defines, and the warnings are attached
    // whether or not they were issued.
    raise_bending_error(e.what(), static_cast<int>(e.status()), e.notice(), e.warnings());
  }
  // Warnings are issued only on request, but r->warnings keeps them either way for the warnings
  // property.
  if (emit) warn_all(out.r->warnings);
  return out;
}

// Ctrl-C during a call: the signal's Python handler runs here, the GIL taken for the
// moment, and what it raises (KeyboardInterrupt) stays set for the call to raise.
bool python_interrupted() {
  // bend calls this check with the GIL released, so the GIL must be taken before any signal
  // handler can run.
  py::gil_scoped_acquire held;
  return PyErr_CheckSignals() != 0;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  // Set at import, before any bending can run, as the header requires of the check.
  vcshrink::set_interrupt_check(python_interrupted);
  m.doc() =
      "Bending an additive genetic (co)variance matrix G toward a multiple of the residual matrix R: "
      "(1 - f) G + f m R, m the mean eigenvalue of R^-1 G, with a fixed factor f or the one whose "
      "bent matrices give the best selection index under a prior.";
  // The library's own version, the one json() names in summaries and in the message about results
  // bent by another build.
  m.attr("__version__") = vcshrink::library_version();

  // The dotted name makes the class appear as vcshrink.BendingError; deriving from ValueError lets
  // callers catch it as one. The new reference is kept in the global for good.
  bending_error = PyErr_NewExceptionWithDoc(
      "vcshrink.BendingError",
      "The matrices or arguments cannot be bent as given. str() is the diagnostic; status is the "
      "exit status the console program ends with for the same problem (1 input, 2 a matrix that "
      "cannot be inverted, 3 no factor could be chosen); notice is what it shows before "
      "(\"matrix singulaer!\"), or \"\"; warnings the warnings given before it, as Result.warnings holds them.",
      PyExc_ValueError, nullptr);
  // Derived from UserWarning, so default warning filters show it once per place it is issued.
  bending_warning = PyErr_NewExceptionWithDoc(
      "vcshrink.BendingWarning",
      "A probable mistake in the input, or a result that is not what the matrix was bent for. "
      "code names its kind, traits the traits it names (numbers from 1, as in the text), indices the same "
      "traits as positions from 0.",
      PyExc_UserWarning, nullptr);
  // The borrow adds the module's own reference, leaving the global's reference in place for the
  // raising and warning code above.
  m.attr("BendingError") = py::reinterpret_borrow<py::object>(bending_error);
  m.attr("BendingWarning") = py::reinterpret_borrow<py::object>(bending_warning);

  // No constructor is bound: instances come only from a Result's properties and from unpickling.
  py::class_<ParametersView>(m, "Parameters", "Genetic parameters of a full additive genetic and a phenotypic matrix.")
      .def_property_readonly(
          "heritabilities", [](const ParametersView& v) { return array(v.p.heritabilities); },
          "Per trait: its full additive genetic variance over its phenotypic variance.")
      .def_property_readonly(
          "genetic_correlations", [](const ParametersView& v) { return correlations(v, true); },
          "Genetic correlations, traits x traits, 1 on the diagonal; 0 for a trait of (almost) no genetic variance.")
      .def_property_readonly(
          "phenotypic_correlations", [](const ParametersView& v) { return correlations(v, false); },
          "Phenotypic correlations, traits x traits, 1 on the diagonal.")
      .def_property_readonly(
          "zeroed_indices", [](const ParametersView& v) { return indices(v.p.zeroed_traits); },
          "Positions (from 0) of the traits whose full genetic variance is below 1e-06: their genetic "
          "correlations were set to 0. to_dict() gives them as trait numbers, from 1.")
      .def_property_readonly(
          "zeroed_traits",
          [](const ParametersView& v) {
            // Issued on every read, then the stored trait numbers, counted from 1, are returned
            // unchanged.
            deprecated("Parameters.zeroed_traits counts traits from 1; use zeroed_indices, from 0");
            return v.p.zeroed_traits;
          },
          "Deprecated: the traits of zeroed_indices as numbers from 1.")
      .def_property_readonly(
          "zeroed_pairs", [](const ParametersView& v) { return v.p.zeroed_pairs; },
          "How many pairs of traits had their genetic correlation set to 0.")
      .def("__repr__",
           [](const ParametersView& v) {
             // E.g. "Parameters(3 traits, heritabilities [0.2, 0.3, 0.4], zeroed_indices=[])";
             // only the first three heritabilities are shown.
             return "Parameters(" + std::to_string(v.p.heritabilities.size()) + " traits, heritabilities " +
                    short_repr(v.p.heritabilities) + ", zeroed_indices=" + std::string(py::repr(indices(v.p.zeroed_traits))) +
                    ")";
           })
      .def(py::pickle([](const ParametersView& v) { return py::make_tuple(py::bytes(vcshrink_python::parameters_bytes(v.whole()))); },
                      [](const py::tuple& t) { return ParametersView{vcshrink_python::parameters_from_bytes(state_bytes(t, 1)), nullptr, false}; }));

  // Like Parameters, made only by a Result's properties and by unpickling.
  py::class_<DeviationView>(m, "Deviation", "How far bending moved the elements of a matrix.")
      .def_property_readonly(
          "elements", [](const DeviationView& v) { return v.d.elements; }, "How many elements the figures cover.")
      .def_property_readonly(
          "largest_absolute_change", [](const DeviationView& v) { return v.d.largest_absolute_change; },
          "The largest |bent - given| (NaN where undefined).")
      .def_property_readonly(
          "largest_index",
          [](const DeviationView& v) -> py::object {
            // Row 0 marks that no element was covered; otherwise the place moves to positions from
            // 0, e.g. row 3, column 1 becomes (2, 0).
            if (v.d.largest_row == 0) return py::none();
            return py::make_tuple(v.d.largest_row - 1, v.d.largest_column - 1);
          },
          "(row, column), from 0, row >= column, of the first largest change, to index the result's "
          "matrices with; None when there is none. to_dict() gives it from 1, as the summary does.")
      .def_property_readonly(
          "largest_at",
          [](const DeviationView& v) -> py::object {
            // Warns first, then gives the same place as largest_index, but counted from 1.
            deprecated("Deviation.largest_at counts traits from 1; use largest_index, from 0, to index arrays");
            if (v.d.largest_row == 0) return py::none();
            return py::make_tuple(v.d.largest_row, v.d.largest_column);
          },
          "Deprecated: largest_index as trait numbers from 1.")
      .def_property_readonly(
          "mean_absolute_change", [](const DeviationView& v) { return v.d.mean_absolute_change; },
          "The mean |bent - given|.")
      .def_property_readonly(
          "root_mean_square_change", [](const DeviationView& v) { return v.d.root_mean_square_change; },
          "The root mean square of bent - given.")
      .def_property_readonly(
          "correlation", [](const DeviationView& v) { return v.d.correlation; },
          "Pearson correlation of the given and the bent elements.")
      .def("__repr__",
           [](const DeviationView& v) {
             // Lists only the four change figures; elements and the place of the largest change
             // are left to their properties.
             return "Deviation(largest_absolute_change=" +
                    std::string(py::repr(py::float_(v.d.largest_absolute_change))) +
                    ", mean_absolute_change=" + std::string(py::repr(py::float_(v.d.mean_absolute_change))) +
                    ", root_mean_square_change=" + std::string(py::repr(py::float_(v.d.root_mean_square_change))) +
                    ", correlation=" + std::string(py::repr(py::float_(v.d.correlation))) + ")";
           })
      .def(py::pickle([](const DeviationView& v) { return py::make_tuple(py::bytes(vcshrink_python::deviation_bytes(v.d))); },
                      [](const py::tuple& t) { return DeviationView{vcshrink_python::deviation_from_bytes(state_bytes(t, 1))}; }));

  // Each array property builds a new array on every access, from a formed field or from the run's
  // record.
  py::class_<Result>(m, "Result", "Everything one bending computed; attributes carry the summary's names.")
      .def_property_readonly(
          "traits", [](const Result& x) { return x.r->traits; }, "The number of traits.")
      .def_property_readonly(
          "title", [](const Result& x) { return x.r->title; }, "The title given (the summary's title).")
      .def_property_readonly(
          "coefficient", [](const Result& x) { return x.r->coefficient; }, "The coefficient of relationship.")
      .def_property_readonly(
          "procedure", [](const Result& x) { return x.r->optimized ? "optimized" : "fixed"; },
          "\"optimized\" (the factor chosen) or \"fixed\" (the factor given).")
      .def_property_readonly(
          "method",
          [](const Result& x) -> py::object {
            // A fixed-procedure result carries Method::Default, which has no name, hence None.
            const char* name = method_name(x.r->method);
            return name ? py::object(py::str(name)) : py::object(py::none());
          },
          "The search that ran: \"exact\" or \"canonical\"; None for the fixed procedure.")
      .def_property_readonly(
          "bending_factor", [](const Result& x) { return x.r->bending_factor; },
          "The factor used: the one given, or the grid factor chosen (0.001 k).")
      .def_property_readonly(
          "weights",
          [](const Result& x) -> py::object { return x.r->optimized ? py::object(array(x.r->weights)) : py::none(); },
          "The trait weights of the optimized procedure (all 1 for equal weights); None for the fixed one.")
      .def_property_readonly(
          "genetic", [](const Result& x) { return array(*x.r, vcshrink::ResultMatrix::Genetic); }, "G as given, full.")
      .def_property_readonly(
          "residual", [](const Result& x) { return array(*x.r, vcshrink::ResultMatrix::Residual); }, "R as given, full.")
      .def_property_readonly(
          "prior",
          [](const Result& x) -> py::object {
            // Only the optimized procedure keeps a prior, so the check comes before array, which
            // would otherwise raise.
            return x.r->prior ? py::object(array(*x.r, vcshrink::ResultMatrix::Prior)) : py::none();
          },
          "The prior as given, full (heritabilities on the diagonal, genetic correlations off it); None for "
          "the fixed procedure.")
      .def_property_readonly(
          "genetic_full", [](const Result& x) { return array(*x.r, vcshrink::ResultMatrix::GeneticFull); },
          "The full additive genetic matrix, G / coefficient.")
      .def_property_readonly(
          "phenotypic", [](const Result& x) { return array(*x.r, vcshrink::ResultMatrix::Phenotypic); }, "The phenotypic matrix G + R.")
      .def_property_readonly(
          "genetic_bent", [](const Result& x) { return array(*x.r, vcshrink::ResultMatrix::GeneticBent); },
          "The bent G, on the scale of the input.")
      .def_property_readonly(
          "genetic_full_bent", [](const Result& x) { return array(*x.r, vcshrink::ResultMatrix::GeneticFullBent); },
          "The bent G / coefficient.")
      .def_property_readonly(
          "phenotypic_bent", [](const Result& x) { return array(*x.r, vcshrink::ResultMatrix::PhenotypicBent); }, "The bent G + R.")
      .def_property_readonly(
          "parameters_before", [](const Result& x) { return ParametersView{x.r->parameters_before, x.r, false}; },
          "Heritabilities and correlations of G and G + R (Parameters).")
      .def_property_readonly(
          "parameters_after", [](const Result& x) { return ParametersView{x.r->parameters_after, x.r, true}; },
          "Heritabilities and correlations after bending (Parameters).")
      .def_property_readonly(
          "residual_positive_definite", [](const Result& x) { return x.r->residual_positive_definite; },
          "Whether R is positive definite.")
      .def_property_readonly(
          "eigenvalue_mean", [](const Result& x) { return x.r->eigenvalue_mean; },
          "The mean eigenvalue of R^-1 G, toward which bending draws every eigenvalue.")
      .def_property_readonly(
          "eigenvalues_before", [](const Result& x) { return optional_array(x.r->eigenvalues_before); },
          "The eigenvalues of R^-1 G, ascending; None where they cannot be formed.")
      .def_property_readonly(
          "eigenvalues_after", [](const Result& x) { return optional_array(x.r->eigenvalues_after); },
          "The same eigenvalues after bending, in the same order; None where they cannot be formed.")
      .def_property_readonly(
          "bent_positive_definite", [](const Result& x) { return optional(x.r->bent_positive_definite); },
          "Whether the bent G is positive definite; None where that cannot be told.")
      .def_property_readonly(
          "smallest_positive_definite_factor",
          [](const Result& x) { return optional(x.r->smallest_positive_definite_factor); },
          "The smallest grid factor whose bent G is positive definite; None when there is none.")
      .def_property_readonly(
          "scores",
          [](const Result& x) -> py::object { return x.r->search ? py::object(array(x.r->search->scores)) : py::none(); },
          "The score of every grid factor 0.001 k, k = 0..1000 (NaN where undefined); None for the fixed "
          "procedure.")
      .def_property_readonly(
          "best_index",
          [](const Result& x) -> py::object {
            // Every search property gives None for the fixed procedure, which has no search.
            return x.r->search ? py::object(py::int_(x.r->search->best_index)) : py::none();
          },
          "k of the chosen factor 0.001 k, an index into scores; None for the fixed procedure.")
      .def_property_readonly(
          "best_score",
          [](const Result& x) -> py::object {
            // Cast explicitly, since the two branches of the conditional must share the type
            // py::object.
            return x.r->search ? py::object(py::float_(x.r->search->best_score)) : py::none();
          },
          "The chosen factor's score; None for the fixed procedure.")
      .def_property_readonly(
          "positive_definite_only", [](const Result& x) { return x.r->search && x.r->search->positive_definite_only; },
          "Whether the choice was limited to factors that leave G positive definite.")
      .def_property_readonly(
          "unrestricted_index",
          [](const Result& x) -> py::object {
            // Equals best_index unless the choice was limited to positive definite factors and the
            // best of the whole grid was not one.
            return x.r->search ? py::object(py::int_(x.r->search->unrestricted_index)) : py::none();
          },
          "k of the best factor of the whole grid, an index into scores; None for the fixed procedure.")
      .def_property_readonly(
          "unrestricted_bending_factor",
          [](const Result& x) -> py::object {
            // The factor of the grid's best score, reported beside the factor actually chosen.
            return x.r->search ? py::object(py::float_(x.r->search->unrestricted_factor)) : py::none();
          },
          "The best factor of the whole grid; None for the fixed procedure.")
      .def_property_readonly(
          "unrestricted_score",
          [](const Result& x) -> py::object {
            // The score at unrestricted_index, so it can be compared with best_score.
            return x.r->search ? py::object(py::float_(x.r->search->unrestricted_score)) : py::none();
          },
          "The best score of the whole grid; None for the fixed procedure.")
      .def_property_readonly(
          "continuous_factor",
          [](const Result& x) -> py::object { return x.r->search ? optional(x.r->search->continuous_factor) : py::none(); },
          "The canonical search's best factor between grid points; None for the exact search.")
      .def_property_readonly(
          "continuous_score",
          [](const Result& x) -> py::object { return x.r->search ? optional(x.r->search->continuous_score) : py::none(); },
          "The score of continuous_factor; None for the exact search.")
      .def_property_readonly(
          "deviation_covariance", [](const Result& x) { return DeviationView{x.r->deviation_covariance}; },
          "How far bending moved G's elements, the lower triangle with the diagonal (Deviation).")
      .def_property_readonly(
          "deviation_correlation", [](const Result& x) { return DeviationView{x.r->deviation_correlation}; },
          "How far bending moved the genetic correlations below the diagonal (Deviation).")
      .def_property_readonly(
          "warnings", [](const Result& x) { return warning_tuples(x.r->warnings); },
          "The warnings of the bending as (code, text, traits), traits numbered from 1 as in the text; kept "
          "whether or not they were issued.")
      .def(
          "to_json", [](Result& x) { return x.json(); },
          "The result as the console program's --summary file holds it (traits numbered from 1).")
      .def_property_readonly(
          "trait_names",
          [](const Result& x) { return x.r->trait_names.empty() ? py::object(py::none()) : py::cast(x.r->trait_names); },
          "The trait names given (by data frames), in the order of the matrices; None without names.")
      .def(
          "to_dict", [](Result& x) { return py::module_::import("json").attr("loads")(x.json()); },
          "The result as the console program's summary object: the same keys, nesting and values (None for "
          "null; positions are trait numbers, from 1, as in the summary).")
      .def("__repr__",
           [](const Result& x) {
             // E.g. "<vcshrink.Result optimized, 3 traits, bending factor 0.123>".
             return "<vcshrink.Result " + std::string(x.r->optimized ? "optimized" : "fixed") + ", " +
                    std::to_string(x.r->traits) + " traits, bending factor " +
                    std::string(py::repr(py::float_(x.r->bending_factor))) + ">";
           })
      .def(py::pickle(
          [](const Result& x) {
            // The state is the serialised result and its input; the run's record is not part of
            // it, and json() forms it again from the input when needed.
            return py::make_tuple(py::bytes(vcshrink_python::result_bytes(*x.r)),
                                  py::bytes(vcshrink_python::input_bytes(*x.input)));
          },
          [](const py::tuple& t) {
            // The unpickled result holds all its matrices and no record; its first summary
            // triggers the re-bending in json().
            Result x;
            // This call checks that the tuple has two elements and that the first is bytes; the
            // next line checks the second.
            x.r = std::make_shared<vcshrink::BendResult>(vcshrink_python::result_from_bytes(state_bytes(t, 2)));
            x.input = std::make_shared<const vcshrink::BendInput>(vcshrink_python::input_from_bytes(state_bytes(t, 2, 1)));
            return x;
          }));

  // title, warn and trait_names are keyword-only; the defaults, a float and False, pass the checks
  // of real_number and truth unchanged.
  m.def("bend", &bend, "G"_a, "R"_a, "coefficient"_a = 1.0, "factor"_a = py::none(), "prior"_a = py::none(),
        "weights"_a = py::none(), "positive_definite"_a = false, "method"_a = py::none(), py::kw_only(), "title"_a = "",
        "warn"_a = true, "trait_names"_a = std::vector<std::string>{},
        "The bending behind vcshrink.bend, which documents it.");

  // Part analyses: the rows of a parts table as tuples (analysis, component, trait_1,
  // trait_2, estimate, se or None, weight), their pooling and the export of a result.
  m.def(
      "read_parts",
      [](const std::string& text, const std::string& name) {
        // Reading runs with the GIL held; a refusal becomes a BendingError carrying the diagnostic
        // with its line and column.
        vcshrink::PartsTable t;
        try {
          t = vcshrink::read_parts(text, name);
        } catch (const vcshrink::BendError& e) {
          raise_bending_error(e.what(), static_cast<int>(e.status()), e.notice(), e.warnings());
        }
        // One tuple per row, in the order pool takes them back, with se as None where the row gave
        // none.
        py::list rows;
        for (const auto& r : t.rows)
          rows.append(py::make_tuple(r.analysis, r.component, r.trait_1, r.trait_2, r.estimate,
                                     r.se ? py::object(py::float_(*r.se)) : py::object(py::none()), r.weight));
        // The two flags tell whether the table had se and weight columns.
        return py::make_tuple(rows, t.has_se, t.has_weight);
      },
      "text"_a, "name"_a, "The parts table reader behind vcshrink.read_parts.");
  m.def(
      "pool",
      [](const py::list& rows, const std::string& method, bool bend_parts) {
        // Rows come back as the tuples read_parts made; their line stays 0 because they are built
        // here rather than read from text.
        std::vector<vcshrink::PartsRow> parts;
        for (const py::handle& h : rows) {
          const py::tuple t = py::reinterpret_borrow<py::tuple>(h);
          vcshrink::PartsRow r;
          r.analysis = t[0].cast<std::string>();
          r.component = t[1].cast<std::string>();
          r.trait_1 = t[2].cast<std::string>();
          r.trait_2 = t[3].cast<std::string>();
          // Each number passes the same check as the bending arguments, so a non-number raises
          // TypeError naming estimate, se or weight.
          r.estimate = real_number(t[4], "estimate");
          if (!t[5].is_none()) r.se = real_number(t[5], "se");
          r.weight = real_number(t[6], "weight");
          parts.push_back(std::move(r));
        }
        // Checked after the rows, so a bad row's TypeError is reported before a wrong method.
        if (method != "ml" && method != "mean") refuse("the method must be \"ml\" or \"mean\", found \"" + method + "\"");
        vcshrink::PoolResult p;
        try {
          // Checking the rows and ordering the traits runs with the GIL held; only the pooling
          // itself runs without it.
          const vcshrink::PartsTable table = vcshrink::parts_table(std::move(parts), "the parts table");
          // Declared inside the try block, so the GIL is taken again before a BendError handler
          // calls into Python.
          py::gil_scoped_release unlocked;
          p = vcshrink::pool(table, method == "mean" ? vcshrink::PoolMethod::Mean : vcshrink::PoolMethod::MaximumLikelihood,
                             bend_parts);
        } catch (const vcshrink::BendError& e) {
          raise_bending_error(e.what(), static_cast<int>(e.status()), e.notice(), e.warnings());
        }
        // Every pooled component becomes the same dict shape; its se array is NaN where not every
        // estimate of an element had one.
        const auto component = [](const vcshrink::PooledComponent& c) {
          py::dict d;
          d["traits"] = c.traits;
          d["matrix"] = array(c.matrix);
          d["se"] = array(c.se);
          d["analyses"] = c.analyses;
          d["iterations"] = c.iterations;
          d["log_likelihood"] = c.log_likelihood;
          d["converged"] = c.converged;
          d["smallest_eigenvalue"] = c.smallest_eigenvalue;
          d["unobserved_pairs"] = c.unobserved_pairs;
          // An empty first trait means no element's estimates differed, so the spread is None;
          // otherwise (trait_1, trait_2, spread).
          d["largest_spread"] = c.spread_pair.first.empty()
                                    ? py::object(py::none())
                                    : py::object(py::make_tuple(c.spread_pair.first, c.spread_pair.second, c.largest_spread));
          return d;
        };
        py::dict out;
        // Echoes the method as given, "ml" or "mean", the only two values that pass the check at
        // 1066.
        out["method"] = method;
        out["analyses"] = p.analyses;
        out["genetic"] = component(p.genetic);
        out["residual"] = component(p.residual);
        out["prior"] = p.prior ? py::object(component(*p.prior)) : py::object(py::none());
        out["genetic_only_traits"] = p.genetic_only;
        out["residual_only_traits"] = p.residual_only;
        // Converted to a list of (analysis, grid factor) tuples, one per genetic part that was
        // bent before pooling.
        out["bent_parts"] = p.bent_parts;
        return out;
      },
      "rows"_a, "method"_a = "ml", "bend_parts"_a = false, "The pooling behind vcshrink.pool.");
  m.def(
      "export",
      [](const Result& x, const std::string& format) {
        // An unknown format comes back from the library as BendError and is raised here as
        // BendingError with its diagnostic.
        try {
          return vcshrink::export_matrices(*x.r, format);
        } catch (const vcshrink::BendError& e) {
          raise_bending_error(e.what(), static_cast<int>(e.status()), e.notice(), e.warnings());
        }
      },
      "result"_a, "format"_a = "csv", "The export behind vcshrink.export.");
}
