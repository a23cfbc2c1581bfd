#pragma once
// The writer of the delivered-picture audit: "delivered-picture-audit-v3".

#include <string>

#include "media/export/delivered_picture_audit.h"

namespace veltrane::media::exporting {

std::string to_json(const DeliveredPictureAudit& audit);

}  // namespace veltrane::media::exporting
