// Opening the files of a run by the names typed, never waiting: the input file for reading
// only; an output file read-write, else read-only, else write-only, created when missing.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vcshrink {

enum class FileAccess : unsigned char { None, ReadWrite, ReadOnly, WriteOnly };

struct OpenedFile {
  int fd = -1;
  FileAccess access = FileAccess::None;
  int rw_error = 0;  // errno of the read-write attempt; 0 when it succeeded
};

// Opens name read-write, else read-only, else write-only; a missing file is created
// empty (mode 0666 less the umask). A directory is not opened (rw_error EISDIR); a FIFO
// is opened write-only while someone reads it, else not (rw_error ENXIO). Never waits.
OpenedFile open_file(const std::string& name);

// Opens name for reading only, never creating or writing it (a FIFO or a pipe is then read
// to its end); access None and rw_error set when that fails (EISDIR for a directory).
OpenedFile open_input_file(const std::string& name);

// open(2) with O_CLOEXEC and O_NOCTTY added (mode 0666 for a new file), tried again when
// a signal interrupts it.
int open_retrying(const char* name, int flags);

// Restores waiting in reads and writes on fd, opened without it; 0 or an errno value.
int restore_waiting(int fd);

// Whether two files are one: any kind of file counts (a FIFO, a device); a block device
// is the same under another node's name too.
bool same_file(const struct stat& x, const struct stat& y);

}  // namespace vcshrink
