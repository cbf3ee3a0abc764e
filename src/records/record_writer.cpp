#include "records/record_writer.h"

#include <algorithm>
#include <string>

namespace vcshrink {

void RecordWriter::put(std::string_view text) {
  if (pos_ > record_.size()) record_.resize(pos_, ' ');
  record_.replace(pos_, std::min(text.size(), record_.size() - pos_), text);
  pos_ += text.size();
}

void RecordWriter::skip(int n) {
  if (n > 0) pos_ += static_cast<std::size_t>(n);
}

void RecordWriter::end_record() {
  sink_.emit(record_);
  record_.clear();
  pos_ = 0;
}

char* RecordWriter::place(std::size_t n) {
  if (record_.size() < pos_ + n) record_.resize(pos_ + n, ' ');
  char* const at = record_.data() + pos_;
  pos_ += n;
  return at;
}

namespace {

// Renders v into the w places at out. Each field kind shows its own kind of value;
// any other value shows as asterisks.
void render(char* out, const Value& v, FieldLayout f, std::size_t w) {
  if (const double* real = std::get_if<double>(&v); f.kind == FieldKind::Fixed && real != nullptr) {
    put_fixed(out, *real, f.width, f.decimals);
  } else if (const std::int64_t* whole = std::get_if<std::int64_t>(&v); f.kind == FieldKind::Integer && whole) {
    put_integer(out, *whole, f.width);
  } else if (const std::string_view* words = std::get_if<std::string_view>(&v); f.kind == FieldKind::Text && words) {
    put_text(out, *words, f.width);
  } else {
    std::fill(out, out + w, '*');
  }
}

}  // namespace

bool RecordWriter::run(const Template& t, std::span<const Value> values, std::size_t& next) {
  for (const Element& e : t) {
    switch (e.kind) {
      case Element::Kind::Literal:
        put(e.text);
        break;
      case Element::Kind::Skip:
        skip(e.count);
        break;
      case Element::Kind::Break:
        end_record();
        break;
      case Element::Kind::Group:
        for (int n = 0; n < e.count; ++n) {
          if (!run(e.body, values, next)) return false;
        }
        break;
      case Element::Kind::Field:
      case Element::Kind::Repeat:
      {
        // The fields that have values are laid out at once, straight into the record;
        // a field with no value left completes the statement.
        const std::size_t wanted = e.count > 0 ? static_cast<std::size_t>(e.count) : 0;
        const std::size_t n = std::min(wanted, values.size() - next);
        const std::size_t w = e.field.width > 0 ? static_cast<std::size_t>(e.field.width) : 0;
        char* at = place(n * w);
        for (std::size_t i = 0; i < n; ++i, at += w) render(at, values[next++], e.field, w);
        if (n < wanted) return false;
        break;
      }
    }
  }
  return true;
}

void RecordWriter::write(const Template& t, std::span<const Value> values) {
  if (sink_.takes(values.size())) write_taken(t, values);
}

void RecordWriter::write_taken(const Template& t, std::span<const Value> values) {
  record_.clear();
  pos_ = 0;
  std::size_t next = 0;
  for (;;) {
    const std::size_t before = next;
    if (!run(t, values, next)) break;  // the values ran out at a field
    // The template has ended. Values that remain go on from its start on a new
    // record; a pass that consumed none (a template without fields) cannot use them.
    if (next >= values.size() || next == before) break;
    end_record();
  }
  end_record();
}

}  // namespace vcshrink
