// Who gets which role on a session: the controller / viewer decision.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "broker/output_log.h"
#include "wire/conn_writer.h"

namespace qev::broker {

inline constexpr size_t kViewerCap = 32;
inline constexpr std::string_view kViewerCapReached = "viewer cap reached";

enum class Intent { kViewer, kControl, kTake };

struct Outcome {
  enum class Role { kController, kViewer, kBusyControlled, kTookControl };
  Role role = Role::kController;
  std::optional<std::string> by;  // kBusyControlled only
  bool operator==(const Outcome&) const = default;
};

// Settles and installs a subscription. Called with the session lock held.
// Error: the subscriber's pump thread cannot be started; nothing changed.
//
//   1 viewer, 32 viewers already      -> busy_controlled "viewer cap reached"
//   2 viewer                          -> viewer
//   3 control/take, no controller     -> controller
//   4 same name (both absent counts)  -> controller (slot replaced)
//   5 request has no name             -> viewer (no cap)
//   6 controller has no name          -> controller (slot replaced)
//   7 take, names differ              -> took_control (slot replaced)
//   8 control, names differ           -> busy_controlled with the holder's name
//
// Whenever the slot is replaced from another connection (4, 6, 7), the
// controller replaced is told "displaced" after the frames queued for it
// (OutputLog::set_controller).
std::expected<Outcome, std::error_code> subscribe_session(OutputLog& log,
                                                          const wire::ConnWriterPtr& conn,
                                                          uint64_t from_seq, Intent intent,
                                                          const std::optional<std::string>& by);

}  // namespace qev::broker
