/*
 * Settles a subscriber's role by a fixed order of checks and installs it in the output log in the
 * same call. The lock held by the caller makes check and installation one step, so two requests
 * cannot both find the controller slot free.
 */
#include "broker/subscription.h"

namespace qev::broker {

std::expected<Outcome, std::error_code> subscribe_session(OutputLog& log,
                                                          const wire::ConnWriterPtr& conn,
                                                          uint64_t from_seq, Intent intent,
                                                          const std::optional<std::string>& by) {
  using Role = Outcome::Role;
  // The viewer count is updated only once the viewer has been added; a failed start returns before
  // it.
  auto as_viewer = [&]() -> std::expected<Outcome, std::error_code> {
    if (auto added = log.add_viewer(conn, from_seq); !added) return std::unexpected(added.error());
    log.update_viewer_count();
    return Outcome{Role::kViewer, std::nullopt};
  };
  auto as_controller = [&](Role role) -> std::expected<Outcome, std::error_code> {
    if (auto set = log.set_controller(conn, by, from_seq); !set) {
      return std::unexpected(set.error());
    }
    return Outcome{role, std::nullopt};
  };
  if (intent == Intent::kViewer) {
    // With 31 viewers the next one is admitted as the 32nd; with 32 it is refused.
    if (log.viewer_count() >= kViewerCap) {
      return Outcome{Role::kBusyControlled, std::string(kViewerCapReached)};
    }
    return as_viewer();
  }
  if (!log.has_controller()) return as_controller(Role::kController);
  std::optional<std::string> holder = log.controller_by();
  if (holder == by) return as_controller(Role::kController);
  // The names differ from here on, so at most one is missing: this line takes the request without
  // a name, the next one the holder without a name.
  if (!by) return as_viewer();
  if (!holder) return as_controller(Role::kController);
  if (intent == Intent::kTake) {
    return as_controller(Role::kTookControl);
  }
  return Outcome{Role::kBusyControlled, holder};
}

}  // namespace qev::broker
