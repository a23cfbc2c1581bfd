#pragma once
// The writer of the delivered-picture audit: "delivered-picture-audit-v4".

#include <string>

#include "media/export/delivered_picture_audit.h"

namespace veltrane::media::exporting {

std::string to_json(const DeliveredPictureAudit& audit);

// The sentence saying what the failed audit found in the delivered pictures,
// or why they could not be read, and that nothing was delivered.
std::string picture_audit_failure_cause(const DeliveredPictureAudit& audit);

}  // namespace veltrane::media::exporting
