#include "platform/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <streambuf>
#include <vector>

#include "platform/system.hpp"

namespace platform {

namespace {

constexpr std::size_t BUFFER_BYTES = 64 * 1024;

// Buffered writes to a file descriptor that remember the first failure. After a failure
// the buffer is emptied without writing, so a writer that goes on does not grow memory.
class DescriptorBuffer : public std::streambuf {
public:
  DescriptorBuffer() : buffer_(BUFFER_BYTES) { reset_put_area(); }
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;
  // A file let go without close() (the run is stopping) keeps what was written to it.
  ~DescriptorBuffer() override { close(); }

  void attach(int fd, bool writes_fail) {
    fd_ = fd;
    writes_fail_ = writes_fail;
  }
  bool attached() const { return fd_ >= 0; }
  int error() const { return error_; }

  int close() {
    if (fd_ < 0) return error_;
    drain();
    if (::close(fd_) != 0) keep(errno);
    fd_ = -1;
    return error_;
  }

protected:
  int_type overflow(int_type ch) override {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
  }

  int sync() override { return drain() ? 0 : -1; }

private:
  void reset_put_area() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

  void keep(int error) {
    if (error_ == 0) error_ = error != 0 ? error : EIO;
  }

  // Writes the buffered bytes; false once any write of this file has failed.
  bool drain() {
    const char* next = pbase();
    const char* const end = pptr();
    while (error_ == 0 && next < end) {
      if (writes_fail_) {
        keep(ENOSPC);
        break;
      }
      const ssize_t written = ::write(fd_, next, static_cast<std::size_t>(end - next));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        keep(written < 0 ? errno : EIO);
        break;
      }
      next += written;
    }
    reset_put_area();
    return error_ == 0;
  }

  std::vector<char> buffer_;
  int fd_ = -1;
  int error_ = 0;
  bool writes_fail_ = false;
};

bool writes_fail_for(const std::string& name) {
  const std::string failing = environment(WRITE_FAILURE_HOOK);
  return !failing.empty() && failing == name;
}

}  // namespace

struct OutputFile::Channel {
  DescriptorBuffer buffer;
  std::ostream stream{&buffer};
  std::string name;
};

OutputFile::OutputFile() : channel_(std::make_unique<Channel>()) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

int OutputFile::open(const std::string& path, const std::string& name) {
  channel_ = std::make_unique<Channel>();
  channel_->name = name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno != 0 ? errno : EIO;
  channel_->buffer.attach(fd, writes_fail_for(name));
  return 0;
}

bool OutputFile::is_open() const { return channel_ && channel_->buffer.attached(); }

std::ostream& OutputFile::stream() { return channel_->stream; }

const std::string& OutputFile::name() const { return channel_->name; }

int OutputFile::error() const { return channel_->buffer.error(); }

int OutputFile::close() { return channel_->buffer.close(); }

std::string error_text(int error) { return std::strerror(error); }

int check_writable(const std::string& name) {
  namespace fs = std::filesystem;
  struct stat file {};
  if (::stat(name.c_str(), &file) == 0) {
    if (S_ISDIR(file.st_mode)) return EISDIR;
    if (::access(name.c_str(), W_OK) != 0) return errno;
  }
  // Creating the file or the temporary that replaces it needs a folder open for writing.
  const fs::path folder = fs::path(name).parent_path();
  const std::string where = folder.empty() ? std::string(".") : folder.string();
  return ::access(where.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

}  // namespace platform
