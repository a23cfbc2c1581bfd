#pragma once
// A test's view of the reads of local inputs (opened by open_local_input).

#include <functional>
#include <string_view>

namespace veltrane::media::ffmpeg {

// `observer` is called with an input's URL before each read of its bytes, so a
// test can change the file between two reads of one operation. It watches
// inputs opened while it is set that bring no interrupt callback of their own;
// an empty function removes it. Set it only while no other thread opens inputs.
void set_local_input_read_observer(std::function<void(std::string_view url)> observer);

}  // namespace veltrane::media::ffmpeg
