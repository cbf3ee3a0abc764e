// Replacing the whole content of a run's output files (the report, the summary, the
// picture) in one step: the new bytes go to a new file in the same directory, which is
// then renamed over the old one, so that the file holds the old or the new bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files/opening.h"

namespace vcshrink {

// Makes bytes the whole content of the file at path (created when missing, 0666 less the
// umask): a regular file through a new file in its directory, given the old file's
// permissions and extended attributes (its access control list among them), flushed and
// renamed over it, so it holds the old or the new bytes, never a mix - except where the
// directory refuses the new file or the rename, or the old file's access cannot be given
// to the new one, where it is written in place as ReportFile::replace_content does. The
// file is held (flock) throughout, so that runs replacing it at once follow one another;
// a regular file without any write permission is refused (EACCES), for the superuser too.
// A FIFO or a device just receives the bytes. Returns 0 or an errno value.
[[nodiscard]] int replace_file_content(const std::string& path, std::string_view bytes);

// New content made piece by piece, so that a large report need never be held whole: the
// maker calls put with each piece in order (its bytes need live only during the call) and
// returns the first nonzero value put returns, or 0; it may be called again (a file
// written in place after all), and makes the same pieces each time. What the maker
// throws ends the replacement as a failure would (the old file as it was) and passes on.
using PutPiece = std::function<int(std::string_view piece)>;
using ContentMaker = std::function<int(const PutPiece& put)>;

// Removes the temporary file of a replacement under way, if there is one. Safe to call
// from a signal handler: a signal that ends the process leaves no such file behind.
void remove_unfinished_replacement() noexcept;

// Points at which tests interrupt or fail a replacement; both null in the program.
struct ReplacementSeams {
  // Stands in for write(2) of the new bytes to the temporary file.
  ssize_t (*write_call)(int fd, const void* bytes, std::size_t n) = nullptr;
  // Called after each step: temporary file made, each write, flush, rename.
  void (*step_done)() = nullptr;
};
ReplacementSeams& replacement_seams();

// The report file, open from the start of the run. Nothing is written to it until
// replace_content.
class ReportFile {
 public:
  ReportFile() = default;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ~ReportFile();

  // Takes over f as the report file called name.
  void attach(const OpenedFile& f, const std::string& name);
  // Makes text the whole content of the file, as replace_file_content does for a regular
  // file; a file opened for reading only is refused. Where the directory cannot take a new
  // file, or will not let it replace the old one, writes in place, holding the file for
  // the whole write: reserves the space first, so that a full disk is found before any
  // old byte is overwritten, writes from the start, cuts the file to its length and
  // flushes it.
  // Anything else (a device, a pipe) just receives the text. Returns 0 or an errno value.
  [[nodiscard]] int replace_content(std::string_view text);
  // The same with the content made in pieces while it is written; where the file is
  // written in place, the pieces are first gathered, since the space is reserved first.
  [[nodiscard]] int replace_content(const ContentMaker& make);
  // Where the file is a regular file of at least min_size bytes and a thread can be had:
  // gives back the system's cached pages of its present content, on that thread at the
  // lowest priority, so that the replaced file, once closed, has little left to free. Its
  // bytes on the disk are untouched. The thread ends before the file is replaced or closed.
  void release_cached_content(off_t min_size);
  // Closes the file; returns 0 or the errno of a failed close. Does nothing when not open.
  // The old file a replacement left unlinked is closed on a thread of its own.
  int close();
  bool written() const { return written_; }
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  FileAccess access_ = FileAccess::None;
  int rw_error_ = 0;
  std::string name_;
  bool written_ = false;
  std::thread releasing_;
  void finish_releasing();
};

// A file of the run that an output file must not replace, and how a diagnostic names it.
struct KeptFile {
  std::string name;  // as typed; empty when fd names the file
  std::string role;  // "the input file", "the report file", ...
  int fd = -1;       // the file open on this descriptor (the standard input's), when name is empty
};

// The kept file that the regular file at path is (the same device and inode), or null.
const KeptFile* kept_file_named(const std::string& path, const std::vector<KeptFile>& kept);

}  // namespace vcshrink
