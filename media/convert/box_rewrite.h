#pragma once
// The fields of the MP4 and MOV rewrites (the movie put in front, sample
// descriptions per run of parameter sets): a failure carries the words its
// report gives, big-endian fields read from a box or appended to one, the
// boxes of a payload, and the file read and written by position.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "media/foundation/bitstream/nal_scan.h"

namespace veltrane::media::convert::box_rewrite {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// A failure of the rewrite, with the words its report gives.
struct Refused {
  std::string why;
};

inline void require(bool condition, const char* why) {
  if (!condition) throw Refused{why};
}

inline std::uint64_t read_be(View bytes, std::size_t at, std::size_t count) {
  require(at <= bytes.size() && count <= bytes.size() - at, "a box is shorter than its fields");
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

inline void put_be(Bytes& out, std::uint64_t value, std::size_t count) {
  bitstream::nal_scan::append_big_endian(out, value, count);
}

// `count` bytes of the open file `fd` from `at` into `into`; false on a
// read error or the file's end.
inline bool read_at(int fd, std::uint64_t at, std::uint8_t* into, std::uint64_t count) {
  for (std::uint64_t done = 0; done < count;) {
    const ssize_t got = ::pread(fd, into + done, count - done, static_cast<off_t>(at + done));
    if (got <= 0) return false;
    done += static_cast<std::uint64_t>(got);
  }
  return true;
}

// `bytes` written into the open file `fd` at `at`; false on a write error.
inline bool write_at(int fd, std::uint64_t at, View bytes) {
  for (std::uint64_t done = 0; done < bytes.size();) {
    const ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (put <= 0) return false;
    done += static_cast<std::uint64_t>(put);
  }
  return true;
}

// A box inside a payload.
struct Child {
  std::uint32_t type = 0;
  View whole;    // header included
  View payload;
};

// The boxes of a payload; fewer than 8 bytes left over end it as its tail.
inline std::vector<Child> split(View payload, View* tail) {
  std::vector<Child> children;
  std::size_t at = 0;
  while (payload.size() - at >= 8) {
    std::uint64_t size = read_be(payload, at, 4);
    std::size_t header = 8;
    if (size == 1) {
      size = read_be(payload, at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = payload.size() - at;
    }
    require(size >= header && size <= payload.size() - at, "a box runs past its parent");
    children.push_back({static_cast<std::uint32_t>(read_be(payload, at + 4, 4)), payload.subspan(at, size),
                        payload.subspan(at + header, size - header)});
    at += size;
  }
  if (tail != nullptr) *tail = payload.subspan(at);
  else require(at == payload.size(), "bytes left over between boxes");
  return children;
}

}  // namespace veltrane::media::convert::box_rewrite
