#include "platform/records.hpp"

#include <limits>
#include <string>

namespace platform {
namespace {

void put_marker(std::ostream& out, std::uint32_t n) {
  const unsigned char b[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                              static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  out.write(reinterpret_cast<const char*>(b), 4);
}

// Reads a marker; returns the number of bytes obtained (4 when complete).
std::streamsize get_marker(std::istream& in, std::uint32_t& n) {
  unsigned char b[4] = {};
  in.read(reinterpret_cast<char*>(b), 4);
  n = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
      static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  return in.gcount();
}

// Bytes left in a seekable stream (max when it cannot tell), so a damaged length
// marker does not make us allocate gigabytes.
std::uint64_t bytes_left(std::istream& in) {
  const auto here = in.tellg();
  if (here < 0) return std::numeric_limits<std::uint64_t>::max();
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  in.seekg(here);
  return end >= here ? static_cast<std::uint64_t>(end - here) : 0;
}

}  // namespace

IoError write_unformatted(std::ostream& out, std::span<const std::byte> record) {
  if (record.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return {0, "record too long for a binary record"};
  const auto n = static_cast<std::uint32_t>(record.size());
  put_marker(out, n);
  out.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
  put_marker(out, n);
  if (!out) return {0, "writing the binary record failed"};
  return {};
}

IoError read_unformatted(std::istream& in, std::vector<std::byte>& record, bool& end_of_file) {
  record.clear();
  std::uint32_t head = 0;
  const std::streamsize got = get_marker(in, head);
  end_of_file = got == 0;
  if (end_of_file) return {};
  if (got < 4) return {0, "the file ends inside a record length marker"};
  if (head > bytes_left(in))
    return {0, "the file ends inside a record of " + std::to_string(head) + " bytes"};
  record.resize(head);
  in.read(reinterpret_cast<char*>(record.data()), static_cast<std::streamsize>(head));
  if (in.gcount() != static_cast<std::streamsize>(head))
    return {0, "the file ends inside a record of " + std::to_string(head) + " bytes"};
  std::uint32_t tail = 0;
  if (get_marker(in, tail) < 4) return {0, "the file ends before the closing length marker of a record"};
  if (tail != head)
    return {0, "the record length markers differ (" + std::to_string(head) + " and " + std::to_string(tail) + ")"};
  return {};
}

}  // namespace platform
