// RecordWriter builds one record at a time from templates and values and hands each
// finished record to its sink: the report text (records ended by CR LF) or the console.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "records/record_template.h"

namespace vcshrink {

// Receives finished records, without terminator.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void emit(std::string_view record) = 0;
};

// Appends each record and its terminator to a string (the report uses CR LF).
class StringSink final : public RecordSink {
 public:
  explicit StringSink(std::string& out, std::string_view terminator = "\r\n") : out_(out), terminator_(terminator) {}
  void emit(std::string_view record) override {
    out_.append(record);
    out_.append(terminator_);
  }

 private:
  std::string& out_;
  std::string terminator_;
};

// Gathers records and their terminators and hands them on in pieces of about
// piece_size bytes (the last one shorter) through put; after a put that fails (returns
// nonzero) nothing more is handed on, and error() keeps its value. The buffer is reserved
// once for a piece, or for the whole text where that is known to be shorter.
class PieceSink final : public RecordSink {
 public:
  PieceSink(const std::function<int(std::string_view)>& put, std::size_t piece_size, std::size_t whole_size,
            std::string_view terminator = "\r\n")
      : put_(put), piece_size_(piece_size), terminator_(terminator) {
    buffer_.reserve(whole_size < piece_size ? whole_size : piece_size + 4096);
  }
  void emit(std::string_view record) override {
    buffer_.append(record);
    buffer_.append(terminator_);
    if (buffer_.size() >= piece_size_) hand_on();
  }
  // Hands on what is gathered; returns error().
  int finish() {
    if (!buffer_.empty()) hand_on();
    return error_;
  }
  int error() const { return error_; }

 private:
  void hand_on() {
    if (error_ == 0) error_ = put_(buffer_);
    buffer_.clear();
  }
  const std::function<int(std::string_view)>& put_;
  std::size_t piece_size_;
  std::string terminator_;
  std::string buffer_;
  int error_ = 0;
};

class RecordWriter {
 public:
  explicit RecordWriter(RecordSink& sink) : sink_(sink) {}

  // Places text at the current position and advances it.
  void put(std::string_view text);
  // Advances the position by n; the places passed over read as blanks only if
  // something is written after them in the same record.
  void skip(int n);
  // Writes the record under construction (also when empty) and starts a new one.
  void end_record();

  // One statement: starts a fresh record, processes the template with the values
  // (starting again from the top on a new record while values remain), and ends
  // with end_record.
  void write(const Template& t, std::span<const Value> values = {});

 private:
  // Makes room for n places at the current position and moves past them; returns
  // where they start.
  char* place(std::size_t n);
  // Processes elements; returns false once the values ran out inside a repeated field.
  bool run(const Template& t, std::span<const Value> values, std::size_t& next);

  RecordSink& sink_;
  std::string record_;
  std::size_t pos_ = 0;
};

}  // namespace vcshrink
