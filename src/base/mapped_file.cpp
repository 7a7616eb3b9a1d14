/*
 * Maps a whole regular file privately and read-only for the lifetime of the object, checking type
 * and size on the opened descriptor rather than on the path.
 */
#include "base/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/unique_fd.hpp"

namespace torvel::base {

MappedFile::MappedFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw file_error(FileAction::kOpen, path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw file_error(FileAction::kRead, path, errno);
  // No system call failed here, so errno says nothing and EINVAL stands in.
  if (!S_ISREG(st.st_mode)) throw file_error(FileAction::kRead, path, EINVAL);
  size_ = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero; data_ stays null, which tells the destructor there is nothing
  // to unmap.
  if (size_ == 0) return;
  void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) throw file_error(FileAction::kRead, path, errno);
  ::madvise(p, size_, MADV_SEQUENTIAL);
  data_ = static_cast<const char*>(p);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace torvel::base
