#include "broker/subscription.h"

namespace qev::broker {

Outcome subscribe_session(OutputLog& log, const ConnWriterPtr& conn, uint64_t from_seq,
                          Intent intent, const std::optional<std::string>& by) {
  using Role = Outcome::Role;
  if (intent == Intent::kViewer) {
    if (log.viewer_count() >= kViewerCap) {
      return {Role::kBusyControlled, std::string(kViewerCapReached)};
    }
    log.add_viewer(conn, from_seq);
    log.update_viewer_count();
    return {Role::kViewer, std::nullopt};
  }
  if (!log.has_controller()) {
    log.set_controller(conn, by, from_seq);
    return {Role::kController, std::nullopt};
  }
  std::optional<std::string> holder = log.controller_by();
  if (holder == by) {
    log.set_controller(conn, by, from_seq);
    return {Role::kController, std::nullopt};
  }
  if (!by) {
    log.add_viewer(conn, from_seq);
    log.update_viewer_count();
    return {Role::kViewer, std::nullopt};
  }
  if (!holder) {
    log.set_controller(conn, by, from_seq);
    return {Role::kController, std::nullopt};
  }
  if (intent == Intent::kTake) {
    log.set_controller(conn, by, from_seq);
    return {Role::kTookControl, std::nullopt};
  }
  return {Role::kBusyControlled, holder};
}

}  // namespace qev::broker
