#include "report/report_writer.h"

#include <algorithm>
#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif
#include <array>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vcshrink {
namespace {

// The title is 80 characters: the first 79 of the input file's first line and a
// blank. A shorter one is filled with blanks so that it stays left-aligned.
constexpr std::size_t TitleLength = 80;

// Values for the fields of one record statement: room for nt of them, made once per report.
struct RowValues {
  std::vector<Value> v;
  std::size_t n = 0;

  explicit RowValues(int nt) : v(static_cast<std::size_t>(std::max(nt, 1))) {}
  std::span<const Value> span() const { return {v.data(), n}; }
};

// M(i, 1..n), left to right, into r.
std::span<const Value> row(RowValues& r, const TraitMatrix& m, int i, int n) {
  r.n = 0;
  for (int j = 1; j <= n; ++j) r.v[r.n++] = m(i, j);
  return r.span();
}

// One statement per row, its records of up to 20 fields: M(i, 1..i) for i = 1..nt.
void lower_triangle(RecordWriter& out, RowValues& r, const TraitMatrix& m, int nt, FieldLayout cell) {
  const Template t{repeat(20, cell)};
  for (int i = 1; i <= nt; ++i) out.write_formed(t, static_cast<std::size_t>(i), [&] { return row(r, m, i, i); });
}

// Genetic correlations left of the diagonal, heritability on it, phenotypic
// correlations right of it: M(i, 1..nt) for i = 1..nt.
void parameter_rows(RecordWriter& out, RowValues& r, const TraitMatrix& m, int nt) {
  const Template t{repeat(20, fixed(8, 2))};
  for (int i = 1; i <= nt; ++i) out.write_formed(t, static_cast<std::size_t>(nt), [&] { return row(r, m, i, nt); });
}

// blank_records empty records, the heading after one blank place, and its underline:
// one mark under each character of the heading.
void heading(RecordWriter& out, std::string_view text, char mark, int blank_records = 1) {
  Template t(static_cast<std::size_t>(blank_records), brk());
  t.insert(t.end(), {skip(1), lit(text)});
  out.write(t);
  out.write({skip(1), lit(std::string(text.size(), mark))});
}

void zero_variance_warning(RecordWriter& out) {
  out.write({skip(1), lit("(Warning: A zero-variance was found --> all")});
  out.write({skip(1), lit("related trait correlations were set to zero"), brk()});
}

void parameter_legend(RecordWriter& out) {
  out.write({skip(1), lit("Heritabilities:          -->  diagonal,")});
  out.write({skip(1), lit("Genetic correlations:    -->  lower diagonal")});
  out.write({skip(1), lit("Phenotypic correlations: -->  upper diagonal"), brk()});
}

std::array<Value, 1> one(double x) { return {x}; }

// The title and the input echo: the coefficient, G, R and (optimized procedure) the prior.
void write_echo(const RunState& s, RecordWriter& out, RowValues& r, int nt) {
  std::string title = s.title;
  if (title.size() < TitleLength) title.resize(TitleLength, ' ');
  out.write({skip(1), field(text(79)), brk()}, std::array<Value, 1>{std::string_view(title)});
  heading(out, "Input values", '=', 0);
  out.write({skip(1), lit("Selected coefficient of relationship: "), field(fixed(5, 2)), brk()}, one(s.cr_echo));
  heading(out, "Additive genetic VC-matrix (lower triangle)", '-', 0);
  lower_triangle(out, r, s.G, nt, fixed(14, 6));
  heading(out, "Residual VC-matrix (lower triangle)", '-');
  lower_triangle(out, r, s.R, nt, fixed(14, 6));

  // Prior matrix: only the optimized procedure was scored against it.
  if (s.proc != 2) {
    heading(out, "Prior matrix for genetic parameters (lower triangle)", '-');
    out.write({skip(1), lit("Heritabilities:         -->  diagonal,")});
    out.write({skip(1), lit("Genetic correlations:   -->  lower diagonal"), brk()});
    lower_triangle(out, r, s.PRIOR, nt, fixed(6, 2));
  }
}

}  // namespace

int shown_traits(const RunState& s) {
  // Only the leading nt x nt block has meaning; never index past the storage.
  int nt = static_cast<int>(s.nt);
  for (const TraitMatrix* m : {&s.G, &s.R, &s.PRIOR, &s.PAR, &s.GFADJ, &s.PADJ, &s.PARADJ})
    nt = std::min(nt, m->order());
  return std::clamp(nt, 0, s.W.order());
}

void write_report(const RunState& s, RecordWriter& out) {
  const int nt = shown_traits(s);
  write_report_part(s, out, ReportPart::Echo, nt);
  write_report_part(s, out, ReportPart::Results, nt);
}

void write_report_part(const RunState& s, RecordWriter& out, ReportPart part, int nt) {
  RowValues r(nt);
  if (part == ReportPart::Echo) {
    write_echo(s, out, r, nt);
    return;
  }

  // Parameters before bending.
  if (part != ReportPart::Bending) {
    heading(out, "Parameter estimates before bending", '=');
    if (s.nzero > 0) zero_variance_warning(out);
    parameter_legend(out);
    parameter_rows(out, r, s.PAR, nt);
  }
  if (part == ReportPart::ParametersBefore) return;

  // Bending summary.
  heading(out, s.proc == 1 ? "Results after bending with \"optimized\" procedure"
                           : "Results after bending with \"fixed\" bending factor",
          '=', 2);
  out.write({skip(1), lit("Used bending factor: "), field(fixed(6, 3))}, one(s.bf_used));
  if (s.proc == 1) {
    if (s.wchoice == 1) {
      out.write({skip(1), lit("Used trait weights: --> all equal!")});
    } else {
      // 30 weights to a record, each record with the label.
      r.n = 0;
      for (int i = 1; i <= nt; ++i) r.v[r.n++] = s.W(i);
      out.write({skip(1), lit("Used trait weights: "), repeat(30, fixed(5, 1))}, r.span());
    }
  }

  // Adjusted matrices.
  heading(out, "Adjusted (full) additive genetic VC-matrix (lower triangle)", '-');
  lower_triangle(out, r, s.GFADJ, nt, fixed(14, 6));
  heading(out, "Adjusted phenotypic VC-matrix (lower triangle)", '-');
  lower_triangle(out, r, s.PADJ, nt, fixed(14, 6));

  // Parameters after bending: underlined with dashes, unlike the table before.
  heading(out, "Parameter estimates after bending", '-');
  if (s.nzero_adj > 0) zero_variance_warning(out);
  parameter_legend(out);
  parameter_rows(out, r, s.PARADJ, nt);
}

std::size_t report_capacity(const RunState& s, std::size_t terminator_length) {
  // No more traits than the storage holds (write_report shows no more).
  const std::size_t nt = static_cast<std::size_t>(std::clamp(static_cast<int>(s.nt), 0, s.G.order()));
  const std::size_t t = terminator_length;
  // Records of a lower triangle: one per row, one more per 20 values past the first 20.
  const std::size_t triangle_records = nt + nt * nt / 20;
  const std::size_t triangle = nt * (nt + 1) / 2;
  const std::size_t table_records = nt * (nt / 20 + 1);
  std::size_t n = 4 * (triangle * 14 + triangle_records * t);  // G, R, GFADJ, PADJ
  n += triangle * 6 + triangle_records * t;                    // PRIOR
  n += 2 * (nt * nt * 8 + table_records * t);                  // PAR, PARADJ
  n += (nt / 30 + 1) * (21 + 30 * 5 + t);                      // the weights
  return n + 4096;                                             // headings, legends, warnings
}

}  // namespace vcshrink

namespace vcshrink {
namespace {

// The chunks formed and not yet written, by number; a former waits while its next chunk
// would be more than Ahead chunks past the next one to write, so that the report is never
// held but a few chunks at a time.
class FormedChunks {
 public:
  // Thrown to a former whose chunk is no longer wanted: the writing stopped.
  struct Stopped {};

  static constexpr std::size_t Ahead = 4;

  // From a former: chunk c, formed (waits for room; drops it once the writing stopped). The
  // former gets back in text the buffer of a chunk already written, to form its next one in.
  void deliver(std::size_t c, std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stopped_ || c < next_ + Ahead; });
    if (stopped_) throw Stopped{};
    slots_[c % Ahead].swap(text);
    filled_[c % Ahead] = true;
    changed_.notify_all();
  }
  // From a former that ends: the number of chunks of the text, or what it threw.
  void end(std::size_t chunks, std::exception_ptr thrown) {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (thrown != nullptr && thrown_ == nullptr) thrown_ = std::move(thrown);
    chunks_ = chunks;
    changed_.notify_all();
  }
  // For the writer: the next chunk into text, whose last chunk goes back for a former to
  // form in; false once there is none (or a former threw).
  bool next(std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return filled_[next_ % Ahead] || thrown_ != nullptr || next_ >= chunks_; });
    if (!filled_[next_ % Ahead]) return false;
    text.swap(slots_[next_ % Ahead]);
    filled_[next_ % Ahead] = false;
    ++next_;
    changed_.notify_all();
    return true;
  }
  // Formers waiting for room give up.
  void stop() {
    const std::lock_guard<std::mutex> hold(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  std::exception_ptr thrown() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return thrown_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<std::string, Ahead> slots_;
  std::array<bool, Ahead> filled_{};
  std::size_t next_ = 0;
  std::size_t chunks_ = std::numeric_limits<std::size_t>::max();
  std::exception_ptr thrown_;
  bool stopped_ = false;
};

}  // namespace

int write_report_shared(const RunState& s, const std::function<int(std::string_view)>& put, std::size_t chunk_size,
                        const std::vector<std::string>* echo, ReportPart rest) {
  const int nt = shown_traits(s);
  if (echo == nullptr) rest = ReportPart::Results;
  const auto write_parts = [&](RecordWriter& writer) {
    if (echo == nullptr) write_report_part(s, writer, ReportPart::Echo, nt);
    write_report_part(s, writer, rest, nt);
  };
  // The echo's pieces formed ahead, handed on first.
  const auto put_echo = [&] {
    if (echo != nullptr)
      for (const std::string& piece : *echo)
        if (const int error = put(piece); error != 0) return error;
    return 0;
  };
  constexpr std::size_t Formers = 2;
  FormedChunks formed;
  const ShareSink::Deliver deliver = [&formed](std::size_t c, std::string& text) { formed.deliver(c, text); };
  const auto form = [&](std::size_t k) {
    std::size_t chunks = 0;
    std::exception_ptr thrown;
    try {
      ShareSink sink(k, Formers, chunk_size, deliver);
      RecordWriter writer(sink);
      write_parts(writer);
      chunks = sink.finish();
    } catch (const FormedChunks::Stopped&) {
    } catch (...) {
      thrown = std::current_exception();
    }
    formed.end(chunks, thrown);
  };
  std::array<std::thread, Formers> formers;
  try {
    for (std::size_t k = 0; k < Formers; ++k) formers[k] = std::thread(form, k);
  } catch (const std::system_error&) {
    formed.stop();
    for (std::thread& t : formers)
      if (t.joinable()) t.join();
    if (const int error = put_echo(); error != 0) return error;
    PieceSink sink(put, chunk_size, report_capacity(s, 2), "\r\n");
    RecordWriter writer(sink);
    write_parts(writer);
    return sink.finish();
  }
  int error = 0;
  std::string chunk;
  try {
    error = put_echo();
    while (error == 0 && formed.next(chunk)) error = put(chunk);
  } catch (...) {
    formed.stop();
    for (std::thread& t : formers) t.join();
    throw;
  }
  formed.stop();
  for (std::thread& t : formers) t.join();
  if (const std::exception_ptr thrown = formed.thrown(); thrown != nullptr && error == 0) std::rethrow_exception(thrown);
  return error;
}

std::size_t echo_capacity(const RunState& s, std::size_t terminator_length) {
  const std::size_t nt = static_cast<std::size_t>(std::clamp(static_cast<int>(s.nt), 0, s.G.order()));
  const std::size_t triangle_records = nt + nt * nt / 20;
  const std::size_t triangle = nt * (nt + 1) / 2;
  // G and R, the prior, the title and headings.
  return 2 * (triangle * 14 + triangle_records * terminator_length) + triangle * 6 +
         triangle_records * terminator_length + 4096;
}

std::size_t parameters_capacity(const RunState& s, std::size_t terminator_length) {
  const std::size_t nt = static_cast<std::size_t>(std::clamp(static_cast<int>(s.nt), 0, s.G.order()));
  // The table, its heading, legend and warning.
  return nt * nt * 8 + nt * (nt / 20 + 1) * terminator_length + 1024;
}

EchoAhead::~EchoAhead() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EchoAhead::parameters_formed() {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    parameters_ready_ = true;
  }
  changed_.notify_all();
}

bool EchoAhead::start(const RunState& s, std::size_t piece_size, bool parameters_too) {
  if (thread_.joinable()) return false;
  nt_ = shown_traits(s);
  try {
    thread_ = std::thread([this, &s, piece_size, parameters_too] {
#if defined(__linux__)
      // Beside the run's own work it takes a processor only where one is idle.
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
#endif
      try {
        bool parameters = false;
        const std::function<int(std::string_view)> keep = [this, &parameters](std::string_view piece) {
          // The parameters before bending are given up once the report is wanted: the
          // report's own threads form them faster.
          if (stop_ || (parameters && finishing_)) throw FormedChunks::Stopped{};
          pieces_.emplace_back(piece);
          return 0;
        };
        {
          PieceSink sink(keep, piece_size, piece_size, "\r\n");
          RecordWriter writer(sink);
          write_report_part(s, writer, ReportPart::Echo, nt_);
          sink.finish();
        }
        if (parameters_too) {
          // The parameters before bending follow where they are formed before the report
          // is wanted; else they are formed with the rest.
          {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return parameters_ready_ || finishing_ || stop_; });
            if (!parameters_ready_ || finishing_ || stop_) return;
          }
          const std::size_t echo_pieces = pieces_.size();
          parameters = true;
          try {
            PieceSink sink(keep, piece_size, piece_size, "\r\n");
            RecordWriter writer(sink);
            write_report_part(s, writer, ReportPart::ParametersBefore, nt_);
            sink.finish();
            with_parameters_ = true;
          } catch (...) {
            // Given up, or failed: never a part of them; formed with the rest.
            pieces_.resize(echo_pieces);
          }
        }
      } catch (const FormedChunks::Stopped&) {
      } catch (...) {
        thrown_ = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

const std::vector<std::string>* EchoAhead::finish(const RunState& s) {
  if (!thread_.joinable() && !joined_) return nullptr;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  joined_ = true;
  if (thrown_ != nullptr) std::rethrow_exception(thrown_);
  // The echo is the report's only for the traits the report shows.
  return shown_traits(s) == nt_ ? &pieces_ : nullptr;
}

}  // namespace vcshrink
