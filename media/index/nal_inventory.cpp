#include "media/index/nal_inventory.h"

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


}  // namespace

void inventory_annex_b_into(NalInventory& inventory, Codec codec, std::span<const std::uint8_t> bytes) {
  inventory.codec = codec;
  inventory.input_bytes = bytes.size();
  inventory.nal_units.clear();
  const std::size_t size = bytes.size();
  // Anything before the first start code is skipped; a unit runs to the next
  // start code, zero bytes before it included.
  std::size_t p = bitstream::nal_scan::next_start_code(bytes, 0);
  while (p < size) {
    const std::size_t start = p + bitstream::nal_scan::start_code_at(bytes, p);
    if (start >= size) return;  // a start code that ends the buffer makes no unit
    // The header byte itself is never taken as part of the next start code.
    const std::size_t end = bitstream::nal_scan::next_start_code(bytes, start + 1);
    inventory.nal_units.push_back(classify(codec, bytes[start], start, end - start));
    p = end;
  }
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
