// Path pieces and whole-file routines.
// Errors: what reads, writes, renames or resolves a file (and CurrentDirSlash) throws
// std::system_error carrying errno and the path, and so does TFileLock. The questions
// (FileExists, DirExists), CreateDir and DeleteFile answer bool; FlushDirectory answers 0 or
// an errno; ListDir, ClearDir and RemoveStaleTemporaries do what they can and are silent.
// None of those last three kinds throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/Arrays.h"
#include "util/Descriptors.h"

bool EndsWithSeparator(const std::string& path);  // "/" or "\"
std::string DirectoryPart(const std::string& path);
std::string FileNamePart(const std::string& path);
std::string FileNameNoExt(const std::string& path);
// The working directory ending with one "/" (the root gives "/"); never cached.
std::string CurrentDirSlash();

// Not a directory, links followed (a dangling link is false).
bool FileExists(const std::string& path);
bool DirExists(const std::string& path);
// Throws std::system_error when the file cannot be opened or examined.
std::uint64_t FileSize(const std::string& path);
// Whole content, read in blocks of 8192 bytes until the end of the file. Throws
// std::system_error with the reason and the path when the file cannot be opened (a missing
// file gives ENOENT) or a read fails (a directory gives EISDIR): an unreadable file never
// reads as an empty or a shortened text.
std::string ReadAllText(const std::string& path);
// The same for a file that may not be there (yet): nothing when no file has that name (a
// dangling link or a missing directory included); every other failure throws as above.
std::optional<std::string> ReadTextIfPresent(const std::string& path);
// Creates or truncates the file and writes the text; throws std::system_error on failure.
void WriteAllText(const std::string& path, const std::string& text);
// Replaces the file atomically: a temporary file in the same directory is written,
// flushed to disk and renamed over the target. On failure the old file is untouched,
// the temporary file is removed and std::system_error is thrown. A symbolic link is
// followed to the file it names, which is replaced while the link stays; a replaced file
// keeps its mode and, where we may set it, its owner and group. A new file gets mode 0666
// under the umask.
void WriteFileAtomic(const std::string& path, const std::string& text);
// Removes what WriteFileAtomic of this path left behind when the process was killed
// mid-save (its temporary files); silent, touches nothing else.
void RemoveStaleTemporaries(const std::string& path);
// The file a chain of symbolic links starting at the path ends at (it need not exist);
// the path itself when it is no link. Throws std::system_error (ELOOP) after 40 links.
std::string ResolveLinks(const std::string& path);
// Renames the entry (of any kind, a link as the link) to the stem, or to the stem followed
// by "-2", "-3" and so on when that name is taken, never replacing anything. Answers the
// new name; throws std::system_error when no rename succeeds.
std::string RenameToFreeName(const std::string& path, const std::string& stem);

// An advisory lock (flock) on a file, taken without waiting and held until this object
// goes or the process ends; the kernel drops it when the process dies in any way.
class TFileLock {
 public:
  // Creates the file when missing. Held() is false when another open file holds the lock;
  // throws std::system_error when the file cannot be opened or locked for another reason.
  explicit TFileLock(const std::string& path);
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;
  bool Held() const { return held_; }

 private:
  UniqueFd fd_;
  bool held_ = false;
};
// One level; true on success, never throws.
bool CreateDir(const std::string& path);
// Entries of one directory (not "." and ".."), each as the directory text followed by the
// name, directories (not links to them) with "/" appended. Never changes the working directory.
StrArray ListDir(const std::string& directory);
// Empties the directory and keeps it; links are removed, never followed, and a directory
// that is itself a link is left alone. Silent on failure.
void ClearDir(const std::string& directory);
// Answers whether the file (or link) was removed.
bool DeleteFile(const std::string& path);
// Makes the names in the directory ("" for the working one) durable: answers 0 or the errno of
// the failure. A file system that cannot flush a directory (EINVAL) has nothing more to offer
// than the rename or creation itself, so that counts as done.
int FlushDirectory(const std::string& directory);
