// The Python face of the library: vcshrink.bend(G, R, ...) takes array-likes and
// returns a Result of numpy arrays and plain numbers; warnings go through Python's
// warnings module as BendingWarning, refusals raise BendingError, a ValueError.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vcshrink/vcshrink.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

PyObject* bending_error = nullptr;    // vcshrink.BendingError, a ValueError
PyObject* bending_warning = nullptr;  // vcshrink.BendingWarning, a UserWarning

// Raises BendingError with the diagnostic, its status and the console notice.
[[noreturn]] void raise_bending_error(const std::string& text, int status, const std::string& notice) {
  py::object type = py::reinterpret_borrow<py::object>(bending_error);
  py::object error = type(text);
  error.attr("status") = status;
  error.attr("notice") = notice;
  PyErr_SetObject(bending_error, error.ptr());
  throw py::error_already_set();
}

[[noreturn]] void refuse(const std::string& text) { raise_bending_error(text, 1, ""); }

// obj as a numpy array of doubles, or the end of the call naming what it is for.
// Only real numbers are taken: complex values would lose their imaginary part, and
// text or truth values are no (co)variances. Objects are converted one by one.
Array as_array(const py::handle& obj, const std::string& name) {
  // A numpy array of real numbers directly (a copy only where it is not of doubles).
  if (py::isinstance<py::array>(obj)) {
    const char kind = py::reinterpret_borrow<py::array>(obj).dtype().kind();
    if (kind == 'f' || kind == 'i' || kind == 'u') {
      if (Array a = Array::ensure(obj)) return a;
    }
  }
  try {
    const py::object numpy = py::module_::import("numpy");
    const py::object given = numpy.attr("asarray")(obj);
    const std::string kind = py::str(given.attr("dtype").attr("kind"));
    if (kind.find_first_of("iufO") != 0 || kind.size() != 1)
      refuse(name + " must hold real numbers, found numpy dtype " + std::string(py::str(given.attr("dtype"))));
    Array a = Array::ensure(numpy.attr("asarray")(given, "dtype"_a = "float64"));
    if (a) return a;
  } catch (py::error_already_set& e) {
    if (e.matches(bending_error)) throw;
    refuse(name + " cannot be read as numbers: " + std::string(py::str(e.value())));
  }
  refuse(name + " cannot be read as numbers");
}

double number(const py::handle& x, const std::string& name, int i, int j) {
  const double v = PyFloat_AsDouble(x.ptr());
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
  if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) {
    const py::sequence rows = py::reinterpret_borrow<py::sequence>(obj);
    if (static_cast<py::ssize_t>(rows.size()) > MaxOrder)
      refuse(name + " is too large: " + std::to_string(rows.size()) + " rows");
    const auto n = static_cast<int>(rows.size());
    std::vector<py::sequence> row(static_cast<std::size_t>(n));
    bool triangle = n > 0, square = n > 0;
    for (int i = 0; i < n; ++i) {
      const py::handle r = rows[static_cast<std::size_t>(i)];
      if (!py::isinstance<py::sequence>(r) || py::isinstance<py::str>(r))
        refuse(name + ": row " + std::to_string(i + 1) + " is not a sequence of numbers");
      row[static_cast<std::size_t>(i)] = py::reinterpret_borrow<py::sequence>(r);
      const auto len = static_cast<int>(row[static_cast<std::size_t>(i)].size());
      triangle = triangle && len == i + 1;
      square = square && len == static_cast<int>(py::len(rows[0]));
    }
    if (triangle && !square) {
      vcshrink::Matrix m(n, n);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
          m(i, j) = number(row[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)], name, i, j);
      return {std::move(m), vcshrink::MatrixForm::LowerTriangle};
    }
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
  const Array a = as_array(obj, name);
  if (a.ndim() != 2) refuse(name + " must be a matrix (2 dimensions), found " + std::to_string(a.ndim()));
  if (a.shape(0) > MaxOrder || a.shape(1) > MaxOrder)
    refuse(name + " is too large: " + std::to_string(a.shape(0)) + " rows of " + std::to_string(a.shape(1)) +
           " values");
  vcshrink::Matrix m(static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)));
  if (a.size() > 0 && a.shape(0) > 0 && a.shape(1) > 0) {
    auto v = a.unchecked<2>();
    for (py::ssize_t i = 0; i < a.shape(0); ++i)
      for (py::ssize_t j = 0; j < a.shape(1); ++j) m(static_cast<int>(i), static_cast<int>(j)) = v(i, j);
  }
  return {std::move(m), vcshrink::MatrixForm::Symmetric};
}

std::vector<double> read_vector(const py::handle& obj, const std::string& name) {
  const Array a = as_array(obj, name);
  if (a.ndim() != 1) refuse(name + " must be a vector (1 dimension), found " + std::to_string(a.ndim()));
  std::vector<double> out(static_cast<std::size_t>(a.shape(0)));
  auto v = a.unchecked<1>();
  for (py::ssize_t i = 0; i < a.shape(0); ++i) out[static_cast<std::size_t>(i)] = v(i);
  return out;
}

py::array_t<double> array(const vcshrink::Matrix& m) {
  py::array_t<double> out({m.rows, m.cols});
  std::copy(m.values.begin(), m.values.end(), out.mutable_data());
  return out;
}

py::array_t<double> array(const std::vector<double>& v) {
  py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), out.mutable_data());
  return out;
}

template <class T>
py::object optional(const std::optional<T>& x) {
  return x ? py::cast(*x) : py::none();
}

py::object optional_array(const std::optional<std::vector<double>>& x) {
  return x ? py::object(array(*x)) : py::none();
}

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

// One result; numpy arrays are made when asked for.
struct Result {
  vcshrink::BendResult r;
};

struct ParametersView {
  vcshrink::Parameters p;
};

struct DeviationView {
  vcshrink::Deviation d;
};

// Each warning through Python's warnings module, in the order the bending gave them.
void warn_all(const std::vector<vcshrink::BendWarning>& warnings) {
  if (warnings.empty()) return;
  py::object warn = py::module_::import("warnings").attr("warn");
  py::object type = py::reinterpret_borrow<py::object>(bending_warning);
  for (const vcshrink::BendWarning& w : warnings) {
    py::object instance = type(w.text);
    instance.attr("code") = w.code;
    instance.attr("traits") = py::cast(w.traits);
    warn(instance, "stacklevel"_a = 1);
  }
}

Result bend(const py::object& G, const py::object& R, double coefficient, std::optional<double> factor,
            const py::object& prior, const py::object& weights, bool positive_definite, const py::object& method,
            const std::string& title) {
  vcshrink::BendInput in;
  std::tie(in.genetic, in.genetic_form) = read_matrix(G, "the genetic matrix G");
  std::tie(in.residual, in.residual_form) = read_matrix(R, "the residual matrix R");
  if (!prior.is_none()) {
    auto [m, form] = read_matrix(prior, "the prior matrix");
    in.prior = std::move(m);
    in.prior_form = form;
  }
  if (!weights.is_none()) in.weights = read_vector(weights, "the trait weights");
  in.coefficient = coefficient;
  in.factor = factor;
  in.positive_definite = positive_definite;
  in.title = title;
  if (!method.is_none()) {
    const std::string m = py::isinstance<py::str>(method) ? method.cast<std::string>() : std::string("?");
    if (m == "exact")
      in.method = vcshrink::Method::Exact;
    else if (m == "canonical")
      in.method = vcshrink::Method::Canonical;
    else
      refuse("the method must be \"exact\", \"canonical\" or None, found " + std::string(py::repr(method)));
  }

  Result out;
  try {
    py::gil_scoped_release unlocked;
    out.r = vcshrink::bend(in);
  } catch (const vcshrink::Interrupted&) {
    // The check left KeyboardInterrupt (or what a signal handler raised) set: raised now.
    throw py::error_already_set();
  } catch (const vcshrink::BendError& e) {
    // The warnings given before the end come first, as the console program writes them
    // before its diagnostic (a warnings filter set to "error" raises the first instead).
    warn_all(e.warnings());
    raise_bending_error(e.what(), static_cast<int>(e.status()), e.notice());
  }
  warn_all(out.r.warnings);
  return out;
}

// Ctrl-C during a call: the signal's Python handler runs here, the GIL taken for the
// moment, and what it raises (KeyboardInterrupt) stays set for the call to raise.
bool python_interrupted() {
  py::gil_scoped_acquire held;
  return PyErr_CheckSignals() != 0;
}

}  // namespace

PYBIND11_MODULE(vcshrink, m) {
  vcshrink::set_interrupt_check(python_interrupted);
  m.doc() =
      "Bending an additive genetic (co)variance matrix G toward a multiple of the residual matrix R: "
      "(1 - f) G + f m R, m the mean eigenvalue of R^-1 G, with a fixed factor f or the one whose "
      "bent matrices give the best selection index under a prior.";
  m.attr("__version__") = vcshrink::library_version();

  bending_error = PyErr_NewExceptionWithDoc(
      "vcshrink.BendingError",
      "The matrices or arguments cannot be bent as given. str() is the diagnostic; status is the "
      "exit status the console program ends with for the same problem (1 input, 2 a matrix that "
      "cannot be inverted, 3 no factor could be chosen); notice is what it shows before "
      "(\"matrix singulaer!\"), or \"\".",
      PyExc_ValueError, nullptr);
  bending_warning = PyErr_NewExceptionWithDoc(
      "vcshrink.BendingWarning",
      "A probable mistake in the input, or a result that is not what the matrix was bent for. "
      "code names its kind, traits the traits it names (from 1).",
      PyExc_UserWarning, nullptr);
  m.attr("BendingError") = py::reinterpret_borrow<py::object>(bending_error);
  m.attr("BendingWarning") = py::reinterpret_borrow<py::object>(bending_warning);

  py::class_<ParametersView>(m, "Parameters", "Genetic parameters of a full additive genetic and a phenotypic matrix.")
      .def_property_readonly("heritabilities", [](const ParametersView& v) { return array(v.p.heritabilities); })
      .def_property_readonly("genetic_correlations",
                             [](const ParametersView& v) { return array(v.p.genetic_correlations); })
      .def_property_readonly("phenotypic_correlations",
                             [](const ParametersView& v) { return array(v.p.phenotypic_correlations); })
      .def_property_readonly("zeroed_traits", [](const ParametersView& v) { return v.p.zeroed_traits; })
      .def_property_readonly("zeroed_pairs", [](const ParametersView& v) { return v.p.zeroed_pairs; });

  py::class_<DeviationView>(m, "Deviation", "How far bending moved the elements of a matrix.")
      .def_property_readonly("elements", [](const DeviationView& v) { return v.d.elements; })
      .def_property_readonly("largest_absolute_change",
                             [](const DeviationView& v) { return v.d.largest_absolute_change; })
      .def_property_readonly("largest_at",
                             [](const DeviationView& v) -> py::object {
                               if (v.d.largest_row == 0) return py::none();
                               return py::make_tuple(v.d.largest_row, v.d.largest_column);
                             })
      .def_property_readonly("mean_absolute_change", [](const DeviationView& v) { return v.d.mean_absolute_change; })
      .def_property_readonly("root_mean_square_change",
                             [](const DeviationView& v) { return v.d.root_mean_square_change; })
      .def_property_readonly("correlation", [](const DeviationView& v) { return v.d.correlation; })
      .def("__repr__", [](const DeviationView& v) {
        return "Deviation(largest_absolute_change=" + std::string(py::repr(py::float_(v.d.largest_absolute_change))) +
               ", mean_absolute_change=" + std::string(py::repr(py::float_(v.d.mean_absolute_change))) +
               ", root_mean_square_change=" + std::string(py::repr(py::float_(v.d.root_mean_square_change))) +
               ", correlation=" + std::string(py::repr(py::float_(v.d.correlation))) + ")";
      });

  py::class_<Result>(m, "Result", "Everything one bending computed.")
      .def_property_readonly("traits", [](const Result& x) { return x.r.traits; })
      .def_property_readonly("title", [](const Result& x) { return x.r.title; })
      .def_property_readonly("coefficient", [](const Result& x) { return x.r.coefficient; })
      .def_property_readonly("procedure", [](const Result& x) { return x.r.optimized ? "optimized" : "fixed"; })
      .def_property_readonly("method",
                             [](const Result& x) -> py::object {
                               const char* name = method_name(x.r.method);
                               return name ? py::object(py::str(name)) : py::object(py::none());
                             })
      .def_property_readonly("bending_factor", [](const Result& x) { return x.r.bending_factor; })
      .def_property_readonly(
          "weights",
          [](const Result& x) -> py::object { return x.r.optimized ? py::object(array(x.r.weights)) : py::none(); })
      .def_property_readonly("genetic", [](const Result& x) { return array(x.r.genetic); })
      .def_property_readonly("residual", [](const Result& x) { return array(x.r.residual); })
      .def_property_readonly(
          "prior", [](const Result& x) -> py::object { return x.r.prior ? py::object(array(*x.r.prior)) : py::none(); })
      .def_property_readonly("genetic_full", [](const Result& x) { return array(x.r.genetic_full); })
      .def_property_readonly("phenotypic", [](const Result& x) { return array(x.r.phenotypic); })
      .def_property_readonly("genetic_bent", [](const Result& x) { return array(x.r.genetic_bent); })
      .def_property_readonly("genetic_full_bent", [](const Result& x) { return array(x.r.genetic_full_bent); })
      .def_property_readonly("phenotypic_bent", [](const Result& x) { return array(x.r.phenotypic_bent); })
      .def_property_readonly("parameters_before", [](const Result& x) { return ParametersView{x.r.parameters_before}; })
      .def_property_readonly("parameters_after", [](const Result& x) { return ParametersView{x.r.parameters_after}; })
      .def_property_readonly("residual_positive_definite",
                             [](const Result& x) { return x.r.residual_positive_definite; })
      .def_property_readonly("eigenvalue_mean", [](const Result& x) { return x.r.eigenvalue_mean; })
      .def_property_readonly("eigenvalues_before",
                             [](const Result& x) { return optional_array(x.r.eigenvalues_before); })
      .def_property_readonly("eigenvalues_after", [](const Result& x) { return optional_array(x.r.eigenvalues_after); })
      .def_property_readonly("bent_positive_definite",
                             [](const Result& x) { return optional(x.r.bent_positive_definite); })
      .def_property_readonly("smallest_positive_definite_factor",
                             [](const Result& x) { return optional(x.r.smallest_positive_definite_factor); })
      .def_property_readonly(
          "scores",
          [](const Result& x) -> py::object { return x.r.search ? py::object(array(x.r.search->scores)) : py::none(); })
      .def_property_readonly("best_index",
                             [](const Result& x) -> py::object {
                               return x.r.search ? py::object(py::int_(x.r.search->best_index)) : py::none();
                             })
      .def_property_readonly("best_score",
                             [](const Result& x) -> py::object {
                               return x.r.search ? py::object(py::float_(x.r.search->best_score)) : py::none();
                             })
      .def_property_readonly("positive_definite_only",
                             [](const Result& x) { return x.r.search && x.r.search->positive_definite_only; })
      .def_property_readonly("unrestricted_index",
                             [](const Result& x) -> py::object {
                               return x.r.search ? py::object(py::int_(x.r.search->unrestricted_index)) : py::none();
                             })
      .def_property_readonly("unrestricted_bending_factor",
                             [](const Result& x) -> py::object {
                               return x.r.search ? py::object(py::float_(x.r.search->unrestricted_factor)) : py::none();
                             })
      .def_property_readonly("unrestricted_score",
                             [](const Result& x) -> py::object {
                               return x.r.search ? py::object(py::float_(x.r.search->unrestricted_score)) : py::none();
                             })
      .def_property_readonly("continuous_factor",
                             [](const Result& x) -> py::object {
                               return x.r.search ? optional(x.r.search->continuous_factor) : py::none();
                             })
      .def_property_readonly("continuous_score",
                             [](const Result& x) -> py::object {
                               return x.r.search ? optional(x.r.search->continuous_score) : py::none();
                             })
      .def_property_readonly("deviation_covariance",
                             [](const Result& x) { return DeviationView{x.r.deviation_covariance}; })
      .def_property_readonly("deviation_correlation",
                             [](const Result& x) { return DeviationView{x.r.deviation_correlation}; })
      .def_property_readonly("warnings",
                             [](const Result& x) {
                               py::list out;
                               for (const auto& w : x.r.warnings)
                                 out.append(py::make_tuple(w.code, w.text, py::cast(w.traits)));
                               return out;
                             })
      .def(
          "to_json", [](const Result& x) { return vcshrink::summary_json(x.r, vcshrink::library_version()); },
          "The result as the console program's --summary file holds it.")
      .def(
          "to_dict",
          [](const Result& x) {
            return py::module_::import("json").attr("loads")(vcshrink::summary_json(x.r, vcshrink::library_version()));
          },
          "The result as the console program's summary object: the same keys, nesting and values (None for null).")
      .def("__repr__", [](const Result& x) {
        return "<vcshrink.Result " + std::string(x.r.optimized ? "optimized" : "fixed") + ", " +
               std::to_string(x.r.traits) + " traits, bending factor " +
               std::string(py::repr(py::float_(x.r.bending_factor))) + ">";
      });

  m.def("bend", &bend, "G"_a, "R"_a, "coefficient"_a = 1.0, "factor"_a = py::none(), "prior"_a = py::none(),
        "weights"_a = py::none(), "positive_definite"_a = false, "method"_a = py::none(), py::kw_only(), "title"_a = "",
        "Bends G toward a multiple of R: with a factor (0..1) the fixed procedure, else the optimized one, "
        "which needs a prior matrix (prior heritabilities on the diagonal, prior genetic correlations below "
        "it) and takes one weight per trait (equal weights when None). G, R and prior are full symmetric "
        "matrices or lower triangles (rows of 1, 2, ... values, or a square matrix with zeros above the "
        "diagonal). method: the search of the optimized procedure, None (the exact one up to 30 traits, the "
        "canonical one beyond), 'exact' (up to 30 traits) or 'canonical' (any number, up to 2000). Returns a "
        "Result; warns with BendingWarning, also before it raises BendingError (a ValueError).");
}
