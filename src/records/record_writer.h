// RecordWriter builds one record at a time from templates and values and hands each
// finished record to its sink: the report text (records ended by CR LF) or the console.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "records/record_template.h"

namespace vcshrink {

// Receives finished records, without terminator.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void emit(std::string_view record) = 0;
  // Asked before each statement, with the number of its values: whether its records are
  // wanted here (a sink that shares the statements with others may skip them).
  virtual bool takes(std::size_t /*values*/) { return true; }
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

// One of `formers` sinks that share the statements of one text, each formed on a thread
// of its own by the same writing code: the statements are cut into chunks of about
// chunk_size bytes (judged from their numbers of values alone, so that every sharer cuts
// in the same places), chunk c is formed by sharer c % formers, and each chunk formed is
// handed to deliver with its number. Joined in the order of their numbers, the chunks of
// all sharers are the whole text. deliver takes the chunk's text and may leave in its place
// a spent buffer, which the sharer empties and forms its next chunk in: a report of many
// chunks is then formed in the same few buffers, whose memory the system gives once.
class ShareSink final : public RecordSink {
 public:
  using Deliver = std::function<void(std::size_t chunk, std::string& text)>;
  ShareSink(std::size_t former, std::size_t formers, std::size_t chunk_size, const Deliver& deliver,
            std::string_view terminator = "\r\n")
      : former_(former), formers_(formers), chunk_size_(chunk_size), deliver_(deliver), terminator_(terminator) {}
  bool takes(std::size_t values) override {
    if (judged_ >= chunk_size_) {
      hand_on();
      ++chunk_;
      judged_ = 0;
    }
    // A field of up to 14 places and its share of a record's ending.
    judged_ += 64 + 16 * values;
    return mine();
  }
  void emit(std::string_view record) override {
    if (buffer_.capacity() < chunk_size_ + chunk_size_ / 2) buffer_.reserve(chunk_size_ + chunk_size_ / 2);
    buffer_.append(record);
    buffer_.append(terminator_);
  }
  // Hands on the last chunk if it is this sharer's; returns the number of chunks.
  std::size_t finish() {
    hand_on();
    return chunk_ + 1;
  }

 private:
  bool mine() const { return chunk_ % formers_ == former_; }
  void hand_on() {
    if (!mine()) return;
    deliver_(chunk_, buffer_);
    buffer_.clear();
  }
  std::size_t former_, formers_, chunk_size_;
  const Deliver& deliver_;
  std::string terminator_;
  std::string buffer_;
  std::size_t chunk_ = 0, judged_ = 0;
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
  // The same statement with n values that values() forms, only where the sink takes it: a
  // sharer passes over the others' statements without forming their values.
  template <class FormValues>
  void write_formed(const Template& t, std::size_t n, FormValues&& values) {
    if (sink_.takes(n)) write_taken(t, values());
  }

 private:
  // write() once the sink has taken the statement.
  void write_taken(const Template& t, std::span<const Value> values);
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
