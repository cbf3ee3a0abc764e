// Test helper: what the diagnostic of a run that ran out of memory says was written.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace vcshrink::testing {

// Which of the report, the summary and the picture a diagnostic says were written.
struct WrittenFiles {
  bool report = false, summary = false, picture = false;
};

// Reads "vcshrink: out of memory: the report was written, the summary and the picture
// were not", "...: the report and the summary were written, the picture was not", "...:
// the report was not written"; a diagnostic of another form fails the test.
inline WrittenFiles claimed_written(const std::string& diagnostic) {
  const std::string prefix = "vcshrink: out of memory: ";
  EXPECT_EQ(diagnostic.rfind(prefix, 0), 0u) << diagnostic;
  const std::string claim = diagnostic.substr(std::min(prefix.size(), diagnostic.size()));
  std::string written;
  for (const char* verb : {" was written", " were written"}) {
    if (const std::size_t at = claim.find(verb); at != std::string::npos) written = claim.substr(0, at);
  }
  return {written.find("report") != std::string::npos, written.find("summary") != std::string::npos,
          written.find("picture") != std::string::npos};
}

}  // namespace vcshrink::testing
