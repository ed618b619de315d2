#pragma once
// A file that appears at its target name only once it is complete. It is written under a
// temporary name beside the target and renamed onto it at the end; a temporary that is open
// when the process ends any other way (exit, SIGINT, SIGTERM, SIGHUP) is removed, so neither
// a half-written file nor the temporary is left behind. Failures come back as reasons, for
// the caller to end the run with or to report and go on.
//
// A target that exists and is no regular file (/dev/stdout, a named pipe, a device) is written
// in place: a rename would replace the device itself, and what it is sent is gone as it goes.

#include <functional>
#include <optional>
#include <string>

struct PartialFile {
  std::string path;  // the temporary's
  int fd = -1;       // open for writing
  int slot = -1;     // where the end-of-process cleanup finds it
  bool inPlace = false;  // the target itself, which is no regular file
};

// Creates the temporary beside target, created like any new file (0666 less the umask), or
// says why it cannot: the target's folder cannot take it, or the target is a folder or a file
// that may not be written (renaming over it would replace what its owner protected).
std::optional<std::string> startPartialFile(const std::string& target, PartialFile& file);

// Makes the temporary durable and renames it onto the target; on failure it is removed.
std::optional<std::string> finishPartialFile(const PartialFile& file, const std::string& target);

// Removes the temporary: nothing appears at the target.
void abandonPartialFile(const PartialFile& file);

// A file being written to its target, removed if it goes unfinished: started before the work
// that fills it, so that a target that cannot be written is refused before that work is done.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Nothing when the file is open for writing (fd()), else why it cannot be.
  std::optional<std::string> start(const std::string& target);
  int fd() const { return file_.fd; }
  // Where the bytes go until the file is finished: the temporary, or the target itself.
  const std::string& path() const { return file_.path; }
  // Makes it durable and puts it at its target; why not, when it cannot be (it is then gone).
  std::optional<std::string> finish();

 private:
  std::string target_;
  PartialFile file_;
  bool finished_ = false;
};

// The file at target written whole by `write` into a descriptor, or not at all: write's
// failure, or any exception it throws, leaves nothing behind.
std::optional<std::string> writeFileWhole(const std::string& target,
                                          const std::function<std::optional<std::string>(int fd)>& write);

// What tells one existing file from another: its device and inode. Links, hard or symbolic,
// lead to the file they name. Nothing when the path names no file.
struct FileId {
  unsigned long long device = 0, inode = 0;
  auto operator<=>(const FileId&) const = default;
};
std::optional<FileId> fileId(const std::string& path);

// Whether both paths name one existing file.
bool sameFile(const std::string& a, const std::string& b);
