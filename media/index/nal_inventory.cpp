#include "media/index/nal_inventory.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "core/json_text.h"
#include "media/foundation/bitstream/nal_scan.h"

namespace veltrane::media::index {

namespace {

NalUnit classify(Codec codec, std::uint8_t header, std::uint64_t offset, std::uint64_t size) {
  NalUnit unit;
  unit.offset = offset;
  unit.size = size;
  if (codec == Codec::h264) {
    unit.type = header & 31u;
    unit.parameter_set = unit.type == 7 || unit.type == 8;
    unit.sei = unit.type == 6;
    unit.random_access = unit.type == 5;
  } else {
    unit.type = (header >> 1) & 63u;
    unit.parameter_set = unit.type >= 32 && unit.type <= 34;
    unit.sei = unit.type == 39 || unit.type == 40;
    unit.random_access = unit.type >= 16 && unit.type <= 23;
    unit.dolby_vision_rpu = unit.type == 62;
  }
  return unit;
}

std::string_view codec_word(Codec codec) { return codec == Codec::hevc ? "hevc" : "h264"; }

// The data a scan reads: a window of it from `base()` on, which `want` moves
// forward. A buffer is one window holding everything.
class WholeBuffer {
 public:
  explicit WholeBuffer(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool want(std::uint64_t, std::size_t) { return true; }
  std::span<const std::uint8_t> window() const { return bytes_; }
  std::uint64_t base() const { return 0; }
  bool at_end() const { return true; }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A file read forward in pieces up to the size it had when it was opened; a
// read that ends early (the file was cut short) ends the data there.
class FileWindow {
 public:
  FileWindow(const platform::ReadOnlyFile& file, std::size_t piece_bytes)
      : file_(file), limit_(file.size()), buffer_(std::max<std::size_t>(piece_bytes, 2 * kNalHeadBytes)) {}

  // Makes the `count` bytes from `position` on present (or all that is left),
  // letting go of what lies before `position`. False on a read error.
  bool want(std::uint64_t position, std::size_t count) {
    const std::uint64_t held_end = base_ + length_;
    if (position + count <= held_end || at_end()) return true;
    const std::size_t kept = position < held_end ? static_cast<std::size_t>(held_end - position) : 0;
    if (kept > 0) std::memmove(buffer_.data(), buffer_.data() + (position - base_), kept);
    base_ = position;
    length_ = kept;
    while (length_ < count && !at_end()) {
      const std::size_t asked =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - length_, limit_ - (base_ + length_)));
      const auto got = file_.read_at(base_ + length_, reinterpret_cast<char*>(buffer_.data() + length_), asked);
      if (!got) return false;
      length_ += *got;
      if (*got < asked) limit_ = base_ + length_;
    }
    return true;
  }
  std::span<const std::uint8_t> window() const { return {buffer_.data(), length_}; }
  std::uint64_t base() const { return base_; }
  bool at_end() const { return base_ + length_ >= limit_; }
  std::uint64_t end() const { return limit_; }

 private:
  const platform::ReadOnlyFile& file_;
  std::uint64_t limit_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t base_ = 0;
  std::size_t length_ = 0;
};

// The first position at or after `from` where a start code begins, or the end
// of the data; empty on a read error. A start code is known from its four
// bytes, so a find in the window's last three bytes waits for more data.
template <typename Data>
std::optional<std::uint64_t> next_start_code(Data& data, std::uint64_t from) {
  std::size_t needed = 4;
  while (true) {
    if (!data.want(from, needed)) return std::nullopt;
    const std::span<const std::uint8_t> window = data.window();
    const std::size_t relative = static_cast<std::size_t>(from - data.base());
    const std::size_t found = bitstream::nal_scan::next_start_code(window, relative);
    if (data.at_end() || found + 4 <= window.size()) return data.base() + found;
    const std::size_t settled = window.size() >= 3 ? std::min(found, window.size() - 3) : 0;
    from = data.base() + std::max(relative, settled);
    needed = static_cast<std::size_t>(data.base() + window.size() - from) + 1;
  }
}

// Anything before the first start code is skipped; a unit runs to the next
// start code, zero bytes before it included. False on a read error.
template <typename Data, typename Visit>
bool scan_annex_b(Data& data, Visit&& visit) {
  auto p = next_start_code(data, 0);
  while (true) {
    if (!p) return false;
    if (!data.want(*p, 4 + kNalHeadBytes)) return false;
    std::span<const std::uint8_t> window = data.window();
    const std::size_t at = static_cast<std::size_t>(*p - data.base());
    if (at >= window.size()) return true;  // the end of the data
    const std::size_t start = at + bitstream::nal_scan::start_code_at(window, at);
    if (start >= window.size()) return true;  // a start code that ends the data makes no unit
    std::array<std::uint8_t, kNalHeadBytes> head{};
    const std::size_t head_size = std::min(kNalHeadBytes, window.size() - start);
    std::copy_n(window.begin() + static_cast<std::ptrdiff_t>(start), head_size, head.begin());
    const std::uint64_t unit = data.base() + start;
    // The header byte itself is never taken as part of the next start code.
    p = next_start_code(data, unit + 1);
    if (!p) return false;
    visit(unit, *p - unit, std::span<const std::uint8_t>(head.data(), head_size));
  }
}

}  // namespace

void inventory_annex_b_into(NalInventory& inventory, Codec codec, std::span<const std::uint8_t> bytes) {
  inventory.codec = codec;
  inventory.input_bytes = bytes.size();
  inventory.nal_units.clear();
  WholeBuffer data(bytes);
  scan_annex_b(data, [&](std::uint64_t offset, std::uint64_t size, std::span<const std::uint8_t> head) {
    inventory.nal_units.push_back(classify(codec, head[0], offset, size));
  });
}

std::optional<std::uint64_t> scan_annex_b_file(const platform::ReadOnlyFile& file, Codec codec, const NalVisitor& visit,
                                               std::size_t piece_bytes) {
  FileWindow data(file, piece_bytes);
  const bool read = scan_annex_b(data, [&](std::uint64_t offset, std::uint64_t size, std::span<const std::uint8_t> head) {
    visit(classify(codec, head[0], offset, size), head);
  });
  if (!read) return std::nullopt;
  return data.end();
}

std::optional<NalInventory> inventory_annex_b_file(const platform::ReadOnlyFile& file, Codec codec) {
  NalInventory inventory;
  inventory.codec = codec;
  const auto scanned = scan_annex_b_file(
      file, codec, [&](const NalUnit& unit, std::span<const std::uint8_t>) { inventory.nal_units.push_back(unit); });
  if (!scanned) return std::nullopt;
  inventory.input_bytes = *scanned;
  return inventory;
}

NalInventory inventory_annex_b(Codec codec, std::span<const std::uint8_t> bytes) {
  NalInventory inventory;
  inventory_annex_b_into(inventory, codec, bytes);
  return inventory;
}

std::string to_json(const NalInventory& inventory) {
  std::uint64_t parameter_sets = 0, sei = 0, random_access = 0, rpu = 0;
  for (const NalUnit& unit : inventory.nal_units) {
    parameter_sets += unit.parameter_set ? 1 : 0;
    sei += unit.sei ? 1 : 0;
    random_access += unit.random_access ? 1 : 0;
    rpu += unit.dolby_vision_rpu ? 1 : 0;
  }
  std::string out;
  out.reserve(200 + inventory.nal_units.size() * 130);
  out += "{\"schema\":\"metadata-lab-report-v1\",\"codec\":\"";
  out += codec_word(inventory.codec);
  out += "\",\"input_bytes\":";
  out += std::to_string(inventory.input_bytes);
  out += ",\"summary\":{\"nal_units\":";
  out += std::to_string(inventory.nal_units.size());
  out += ",\"parameter_sets\":";
  out += std::to_string(parameter_sets);
  out += ",\"sei_units\":";
  out += std::to_string(sei);
  out += ",\"random_access_units\":";
  out += std::to_string(random_access);
  out += ",\"dolby_vision_rpu_units\":";
  out += std::to_string(rpu);
  out += "},\"nal_units\":[";
  bool first = true;
  for (const NalUnit& unit : inventory.nal_units) {
    if (!first) out += ',';
    first = false;
    out += "{\"offset\":";
    out += std::to_string(unit.offset);
    out += ",\"size\":";
    out += std::to_string(unit.size);
    out += ",\"type\":";
    out += std::to_string(unit.type);
    out += ",\"parameter_set\":";
    core::append_json_bool(out, unit.parameter_set);
    out += ",\"sei\":";
    core::append_json_bool(out, unit.sei);
    out += ",\"random_access\":";
    core::append_json_bool(out, unit.random_access);
    out += ",\"dolby_vision_rpu\":";
    core::append_json_bool(out, unit.dolby_vision_rpu);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace veltrane::media::index
