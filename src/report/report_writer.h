// The report: the echo of the input, the parameters before bending, the bending
// summary, the adjusted matrices and the parameters after bending, rendered record
// by record in one pass from a finished run. The caller decides where the records go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "run/run_state.h"
#include "records/record_writer.h"

namespace vcshrink {

// Writes the whole report to out. Reads the run as the procedure and prepare_report
// leave it (bf_used, cr_echo, PAR and nzero formed); changes nothing in it.
void write_report(const RunState& s, RecordWriter& out);

// The report's two parts: the echo of the input (the title, the coefficient, G, R and the
// prior), which needs only what the dialogue and the input file set, and the results. The
// results are the parameters before bending (PAR and nzero), then the bending (its
// summary, the adjusted matrices and the parameters after bending). nt is shown_traits(s).
enum class ReportPart { Echo, Results, ParametersBefore, Bending };
void write_report_part(const RunState& s, RecordWriter& out, ReportPart part, int nt);
// The number of traits the report shows.
int shown_traits(const RunState& s);
// At least the length of the echo, and of the parameters before bending, with records
// ended by terminator_length characters.
std::size_t echo_capacity(const RunState& s, std::size_t terminator_length);
std::size_t parameters_capacity(const RunState& s, std::size_t terminator_length);

// The echo formed ahead, on a thread of its own of the lowest priority, while the run
// bends, and held in pieces of about piece_size bytes until the report is written; asked,
// the parameters before bending after it, once they are formed, where the thread comes to
// them and ends them before finish(). The run's title, cr_echo, proc, G, R and PRIOR must not change
// from start to finish, nor PAR and nzero once said to be formed.
class EchoAhead {
 public:
  EchoAhead() = default;
  EchoAhead(const EchoAhead&) = delete;
  EchoAhead& operator=(const EchoAhead&) = delete;
  // Stops the forming (a run that ends early) and waits for the thread.
  ~EchoAhead();
  // False where no thread can be had: the echo is then formed with the rest. With
  // parameters_too, the thread waits after the echo for parameters_formed().
  bool start(const RunState& s, std::size_t piece_size, bool parameters_too = false);
  // From any thread: PAR and nzero are formed.
  void parameters_formed();
  // Waits for the echo (the parameters before bending, unfinished, are given up); its
  // pieces, which stay until this ends, or null where it was not started (or the report
  // would show other traits). Rethrows what forming threw.
  const std::vector<std::string>* finish(const RunState& s);
  // After finish(): the part of the report that follows the pieces (the results, or the
  // bending where the pieces hold the parameters before bending too).
  ReportPart rest() const { return with_parameters_ ? ReportPart::Bending : ReportPart::Results; }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<std::string> pieces_;
  std::exception_ptr thrown_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool parameters_ready_ = false;       // under mutex_
  std::atomic<bool> finishing_{false};  // set under mutex_
  bool with_parameters_ = false;        // set by the thread, read after it is joined
  int nt_ = 0;
  bool joined_ = false;
};

// Forms the report, its records ended by CR LF, on two threads of its own, each taking
// every other chunk of about chunk_size bytes, and hands the chunks to put in order on the
// caller's thread, which therefore writes while they form. Given the echo's pieces formed
// ahead, it forms only the results, and hands the pieces on first while they form. Returns
// put's first failure (nothing more is handed on after it), or 0; rethrows what forming
// threw. Where no thread can be had, the report is formed on the caller's thread. rest is
// the part that follows the pieces (EchoAhead::rest()).
int write_report_shared(const RunState& s, const std::function<int(std::string_view)>& put, std::size_t chunk_size,
                        const std::vector<std::string>* echo = nullptr, ReportPart rest = ReportPart::Results);

// At least the length of the report of s with records ended by terminator_length
// characters: room to form it without growing its buffer (47 MB at 1000 traits).
std::size_t report_capacity(const RunState& s, std::size_t terminator_length);

}  // namespace vcshrink
