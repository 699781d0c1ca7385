#pragma once
// ReporterUploads over the shared ingest client: the console log, diff and
// media uploads and the stop request of the reporter's tasks.

#include <memory>

#include "cloud/ingest_client.hpp"
#include "reporter/reporter_uploads.hpp"

namespace velmora {

std::shared_ptr<ReporterUploads> make_ingest_uploads(IngestClient client);

}  // namespace velmora
