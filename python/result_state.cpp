// A result as bytes: each field in declaration order, numbers in the machine's own
// representation (results travel between processes of one kind of machine), counts
// before the elements they count.
#include "result_state.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace vcshrink_python {
namespace {

// Fields of type int are read back through the arithmetic get as raw bytes, so they must be
// exactly as wide as the int32 values the Writer puts for them.
static_assert(sizeof(int) == sizeof(std::int32_t), "ints are written as 32 bits");
#if defined(__x86_64__) && defined(__GLIBCXX__)
// A field added to either type must be written below and read back: these sizes say so.
static_assert(sizeof(vcshrink::BendResult) == 960, "BendResult changed: write and read its new fields here");
static_assert(sizeof(vcshrink::BendInput) == 264, "BendInput changed: write and read its new fields here");
#endif

class Writer {
 public:
  // Copies the value's bytes unchanged, so byte order and width are the machine's own; memcpy
  // avoids any alignment demand on the buffer. A bool goes through here too and is read back by
  // Reader's bool overload.
  template <class T>
    requires std::is_arithmetic_v<T>
  void put(T x) {
    char b[sizeof(T)];
    std::memcpy(b, &x, sizeof(T));
    out_.append(b, sizeof(T));
  }
  // An 8-byte length and then the raw characters with no terminator: "ab" takes 8 + 2 = 10 bytes,
  // and an empty string takes just the 8-byte zero.
  void put(const std::string& s) {
    put(static_cast<std::uint64_t>(s.size()));
    out_ += s;
  }
  // Each element goes through overload resolution, so vectors of strings, matrices or warnings
  // nest with their own counts.
  template <class T>
  void put(const std::vector<T>& v) {
    put(static_cast<std::uint64_t>(v.size()));
    for (const T& x : v) put(x);
  }
  // A 2 by 3 matrix of doubles takes 4 + 4 bytes of shape, an 8-byte count of 6, then 48 bytes of
  // values; the count is kept even though it repeats rows times cols, and Reader checks the two
  // agree.
  void put(const vcshrink::Matrix& m) {
    put(static_cast<std::int32_t>(m.rows));
    put(static_cast<std::int32_t>(m.cols));
    put(m.values);
  }
  // A presence flag always comes first; the value follows only when present, so an empty optional
  // costs one flag.
  template <class T>
  void put(const std::optional<T>& x) {
    put(x.has_value());
    if (x) put(*x);
  }
  void put(const vcshrink::Parameters& p) {
    put(p.heritabilities);
    put(p.genetic_correlations);
    put(p.phenotypic_correlations);
    put(p.zeroed_traits);
    put(static_cast<std::int32_t>(p.zeroed_pairs));
  }
  void put(const vcshrink::Deviation& d) {
    put(static_cast<std::int32_t>(d.elements));
    put(d.largest_absolute_change);
    put(static_cast<std::int32_t>(d.largest_row));
    put(static_cast<std::int32_t>(d.largest_column));
    put(d.mean_absolute_change);
    put(d.root_mean_square_change);
    put(d.correlation);
  }
  void put(const vcshrink::Search& s) {
    put(s.scores);
    put(static_cast<std::int32_t>(s.best_index));
    put(s.best_score);
    put(s.positive_definite_only);
    put(static_cast<std::int32_t>(s.unrestricted_index));
    put(s.unrestricted_factor);
    put(s.unrestricted_score);
    put(s.continuous_factor);
    put(s.continuous_score);
  }
  void put(const vcshrink::BendWarning& w) {
    put(w.code);
    put(w.kind);
    put(w.warning_class);
    put(w.text);
    put(w.traits);
  }
  // The three matrix forms and the method are written as int32 and range-checked when read back.
  void put(const vcshrink::BendInput& in) {
    put(in.genetic);
    put(static_cast<std::int32_t>(in.genetic_form));
    put(in.residual);
    put(static_cast<std::int32_t>(in.residual_form));
    put(in.prior);
    put(static_cast<std::int32_t>(in.prior_form));
    put(in.coefficient);
    put(in.factor);
    put(in.weights);
    put(in.positive_definite);
    put(static_cast<std::int32_t>(in.method));
    put(in.title);
    put(in.trait_names);  // the pooling behind an input is not kept
  }
  // Hands over the whole buffer by move; call it once, after the last put.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class Reader {
 public:
  // Only a view is kept: the bytes must outlive the Reader. Every get consumes from the front, so
  // fields must be read in exactly the order they were written.
  explicit Reader(std::string_view in) : in_(in) {}

  template <class T>
    requires std::is_arithmetic_v<T>
  void get(T& x) {
    // Checked before copying, so a short buffer throws rather than reading past its end.
    need(sizeof(T));
    std::memcpy(&x, in_.data(), sizeof(T));
    in_.remove_prefix(sizeof(T));
  }
  void get(bool& x) {
    std::uint8_t v = 0;
    get(v);
    // Any byte other than 0 or 1 is treated as corrupt instead of being taken as true.
    if (v > 1) fail();
    x = v == 1;
  }
  void get(std::string& s) {
    // Each character is one byte, so the length may not exceed the bytes that remain.
    const std::size_t n = count(1);
    s.assign(in_.data(), n);
    in_.remove_prefix(n);
  }
  template <class T>
  void get(std::vector<T>& v) {
    // Arithmetic elements need sizeof(T) bytes each, other elements at least one. The bound is
    // checked before v.assign, so a corrupt huge count throws instead of allocating: with 16 bytes
    // left, a vector of doubles claiming 3 elements fails since 3 > 16 / 8.
    const std::size_t n = count(std::is_arithmetic_v<T> ? sizeof(T) : 1);
    v.assign(n, T{});
    for (T& x : v) get(x);
  }
  void get(vcshrink::Matrix& m) {
    int rows = 0, cols = 0;
    get(rows);
    get(cols);
    // A negative shape would wrap when stored or multiplied, so it is rejected first.
    if (rows < 0 || cols < 0) fail();
    m.rows = rows;
    m.cols = cols;
    get(m.values);
    // The product is taken in size_t, so two large int dimensions cannot overflow before the
    // comparison.
    if (m.values.size() != static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols)) fail();
  }
  template <class T>
  void get(std::optional<T>& x) {
    bool present = false;
    get(present);
    if (!present) {
      x.reset();
      return;
    }
    // Read into a local and moved in only once complete; a throw partway leaves x holding the
    // default-built value or its earlier one.
    T v{};
    get(v);
    x = std::move(v);
  }
  void get(vcshrink::Parameters& p) {
    get(p.heritabilities);
    get(p.genetic_correlations);
    get(p.phenotypic_correlations);
    get(p.zeroed_traits);
    get(p.zeroed_pairs);
  }
  void get(vcshrink::Deviation& d) {
    get(d.elements);
    get(d.largest_absolute_change);
    get(d.largest_row);
    get(d.largest_column);
    get(d.mean_absolute_change);
    get(d.root_mean_square_change);
    get(d.correlation);
  }
  void get(vcshrink::Search& s) {
    get(s.scores);
    get(s.best_index);
    get(s.best_score);
    get(s.positive_definite_only);
    get(s.unrestricted_index);
    get(s.unrestricted_factor);
    get(s.unrestricted_score);
    get(s.continuous_factor);
    get(s.continuous_score);
  }
  void get(vcshrink::BendWarning& w) {
    get(w.code);
    get(w.kind);
    get(w.warning_class);
    get(w.text);
    get(w.traits);
  }
  void get(vcshrink::MatrixForm& f) {
    int v = 0;
    get(v);
    // Only values from 0 up to LowerTriangle's value are accepted, so an out-of-range number never
    // becomes an enumerator.
    if (v < 0 || v > static_cast<int>(vcshrink::MatrixForm::LowerTriangle)) fail();
    f = static_cast<vcshrink::MatrixForm>(v);
  }
  void get(vcshrink::Method& m) {
    int v = 0;
    get(v);
    // Same range rule as the matrix form, bounded by Canonical.
    if (v < 0 || v > static_cast<int>(vcshrink::Method::Canonical)) fail();
    m = static_cast<vcshrink::Method>(v);
  }
  void get(vcshrink::BendInput& in) {
    get(in.genetic);
    get(in.genetic_form);
    get(in.residual);
    get(in.residual_form);
    get(in.prior);
    get(in.prior_form);
    get(in.coefficient);
    get(in.factor);
    get(in.weights);
    get(in.positive_definite);
    get(in.method);
    get(in.title);
    get(in.trait_names);
  }
  // Trailing bytes mean the blob is not a single value of the expected kind, so they fail too.
  void end() const {
    if (!in_.empty()) fail();
  }

 private:
  // Every decode error surfaces as this one std::invalid_argument.
  [[noreturn]] static void fail() { throw std::invalid_argument("the bytes do not hold a vcshrink result"); }
  void need(std::size_t n) const {
    if (in_.size() < n) fail();
  }
  // A count of elements of at least min_size bytes each, no more than the bytes left hold.
  std::size_t count(std::size_t min_size) {
    std::uint64_t n = 0;
    get(n);
    // Dividing the remaining bytes instead of multiplying n avoids overflow: with 10 bytes left
    // and min_size 8, only a count of 0 or 1 passes.
    if (n > in_.size() / min_size) fail();
    return static_cast<std::size_t>(n);
  }
  std::string_view in_;
};

// Each *_bytes function writes this first, and each *_from_bytes rejects a mismatch before reading
// anything else.
constexpr std::uint32_t Layout = 2;  // the layout of the bytes, raised whenever it changes

}  // namespace

std::string result_bytes(const vcshrink::BendResult& given) {
  // A result whose matrices are formed on request is written with them, as any other.
  std::optional<vcshrink::BendResult> formed;
  // A result with traits but no genetic values is copied and its matrices filled in on the copy;
  // the given result is left untouched.
  if (given.genetic.values.empty() && given.traits > 0) {
    formed = given;
    vcshrink::form_result_matrices(*formed);
  }
  const vcshrink::BendResult& r = formed ? *formed : given;
  Writer w;
  // This order must match result_from_bytes field for field; a field written here but not read
  // there breaks every field after it.
  w.put(Layout);
  w.put(static_cast<std::int32_t>(r.traits));
  w.put(r.title);
  w.put(r.trait_names);
  w.put(r.coefficient);
  w.put(r.optimized);
  w.put(static_cast<std::int32_t>(r.method));
  w.put(r.bending_factor);
  w.put(r.weights);
  w.put(r.genetic);
  w.put(r.residual);
  w.put(r.prior);
  w.put(r.genetic_full);
  w.put(r.phenotypic);
  w.put(r.genetic_bent);
  w.put(r.genetic_full_bent);
  w.put(r.phenotypic_bent);
  w.put(r.parameters_before);
  w.put(r.parameters_after);
  w.put(r.residual_positive_definite);
  w.put(r.eigenvalue_mean);
  w.put(r.eigenvalues_before);
  w.put(r.eigenvalues_after);
  w.put(r.bent_positive_definite);
  w.put(r.smallest_positive_definite_factor);
  w.put(r.search);
  w.put(r.deviation_covariance);
  w.put(r.deviation_correlation);
  w.put(r.warnings);
  return w.take();
}

// Fields are read in the same order result_bytes writes them, and end() rejects any bytes left
// over.
vcshrink::BendResult result_from_bytes(std::string_view bytes) {
  Reader in(bytes);
  std::uint32_t layout = 0;
  in.get(layout);
  // The stored layout number is named in the error to show which layout the bytes came from.
  if (layout != Layout) throw std::invalid_argument("the result was saved in another layout (" + std::to_string(layout) + ")");
  vcshrink::BendResult r;
  in.get(r.traits);
  in.get(r.title);
  in.get(r.trait_names);
  in.get(r.coefficient);
  in.get(r.optimized);
  in.get(r.method);
  in.get(r.bending_factor);
  in.get(r.weights);
  in.get(r.genetic);
  in.get(r.residual);
  in.get(r.prior);
  in.get(r.genetic_full);
  in.get(r.phenotypic);
  in.get(r.genetic_bent);
  in.get(r.genetic_full_bent);
  in.get(r.phenotypic_bent);
  in.get(r.parameters_before);
  in.get(r.parameters_after);
  in.get(r.residual_positive_definite);
  in.get(r.eigenvalue_mean);
  in.get(r.eigenvalues_before);
  in.get(r.eigenvalues_after);
  in.get(r.bent_positive_definite);
  in.get(r.smallest_positive_definite_factor);
  in.get(r.search);
  in.get(r.deviation_covariance);
  in.get(r.deviation_correlation);
  in.get(r.warnings);
  in.end();
  return r;
}

// A layout number, then the input's fields in Writer's BendInput order.
std::string input_bytes(const vcshrink::BendInput& input) {
  Writer w;
  w.put(Layout);
  w.put(input);
  return w.take();
}

vcshrink::BendInput input_from_bytes(std::string_view bytes) {
  Reader in(bytes);
  std::uint32_t layout = 0;
  in.get(layout);
  if (layout != Layout) throw std::invalid_argument("the input was saved in another layout");
  vcshrink::BendInput input;
  in.get(input);
  in.end();
  return input;
}

// Uses the same Layout number as results and inputs, so a change to any one of these layouts
// raises it for all.
std::string parameters_bytes(const vcshrink::Parameters& p) {
  Writer w;
  w.put(Layout);
  w.put(p);
  return w.take();
}

vcshrink::Parameters parameters_from_bytes(std::string_view bytes) {
  Reader in(bytes);
  std::uint32_t layout = 0;
  in.get(layout);
  if (layout != Layout) throw std::invalid_argument("the parameters were saved in another layout");
  vcshrink::Parameters p;
  in.get(p);
  in.end();
  return p;
}

// Bytes from another kind of value are usually rejected by a range check or a count bound, or by
// end() finding bytes left over.
std::string deviation_bytes(const vcshrink::Deviation& d) {
  Writer w;
  w.put(Layout);
  w.put(d);
  return w.take();
}

vcshrink::Deviation deviation_from_bytes(std::string_view bytes) {
  Reader in(bytes);
  std::uint32_t layout = 0;
  in.get(layout);
  if (layout != Layout) throw std::invalid_argument("the deviation was saved in another layout");
  vcshrink::Deviation d;
  in.get(d);
  in.end();
  return d;
}

}  // namespace vcshrink_python
