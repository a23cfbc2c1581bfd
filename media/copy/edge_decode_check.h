#pragma once
// Whether a copied video plays at both of its ends, decoded from the file as
// a player would meet it.

#include <string>

namespace veltrane::media {

// The first picture of the primary video of `path` decodes, and so does every
// picture of its last group: from its last random-access packet on, each
// packet shown at or after that picture gives one clean picture. A copy that
// starts on a picture needing earlier ones, or ends with pictures whose anchor
// it left out, fails here even when its packets are the source's own. False
// also when the file or its decoder cannot be opened.
bool copied_video_edges_decode(const std::string& path);

}  // namespace veltrane::media
