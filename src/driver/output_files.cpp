/*
 * Writes one output file whole, ending the run with a diagnostic when its path is the same file,
 * by device and inode, as a kept file, or when writing fails.
 */
#include "driver/output_files.h"

#include <sys/stat.h>

#include <cstring>

#include "input/diagnostics.h"
#include "input/files.h"
#include "run/end_run.h"

namespace vcshrink {

void write_output_file(const std::string& path, std::string_view bytes, std::string_view what,
                       const std::vector<KeptFile>& kept) {
  const std::string place = display_name(path) + ": cannot write the " + std::string(what) + ": ";
  struct stat a {};
  // Only an existing regular file is compared with the kept files.
  if (::stat(path.c_str(), &a) == 0 && S_ISREG(a.st_mode)) {
    for (const KeptFile& k : kept) {
      struct stat b {};
      // A kept file with no name is found through its open descriptor.
      const int found = k.name.empty() ? ::fstat(k.fd, &b) : ::stat(k.name.c_str(), &b);
      if (found == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        end_run(ExitStatus::InputOutput, place + "it is " + k.role);
      }
    }
  }
  const int error = replace_file_content(path, bytes);
  if (error != 0) end_run(ExitStatus::InputOutput, place + std::strerror(error));
}

}  // namespace vcshrink
