// Arbitrary bytes as a parts table: the reader must return a table or one error with its
// place and message, never crash or read out of bounds; a table it returns is pooled by the
// mean and by maximum likelihood with few steps, which must return or refuse with one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parts/parts_table.h"
#include "parts/pooling.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vcshrink::parts::TableResult r = vcshrink::parts::read_parts_table(text, "fuzz.csv");
  if (!r.ok()) {
    if (r.message.empty() || r.message.find('\n') != std::string::npos) std::abort();
    return 0;
  }
  if (r.table.rows.empty() || r.table.rows.size() > 200) return 0;
  for (const auto method : {vcshrink::parts::PoolMethod::Mean, vcshrink::parts::PoolMethod::MaximumLikelihood}) {
    vcshrink::parts::PoolOptions options;
    options.method = method;
    options.max_iterations = 30;
    options.bend_parts = true;
    try {
      const vcshrink::parts::PoolResult p = vcshrink::parts::pool_parts(r.table, options);
      if (p.genetic.matrix.size() != static_cast<std::size_t>(p.genetic.size) * p.genetic.size) std::abort();
    } catch (const vcshrink::parts::PoolError& e) {
      if (std::string_view(e.what()).find('\n') != std::string_view::npos) std::abort();
    }
  }
  return 0;
}
