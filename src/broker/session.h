// One hosted program: what the sessions map holds for a session id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "broker/inject.h"
#include "broker/input_writer.h"
#include "broker/output_log.h"
#include "term/pty_surface.h"
#include "term/reader.h"

namespace qev::broker {

struct HostedSession {
  std::shared_ptr<term::PtySurface> surface;
  InputWriterPtr input;
  term::ReaderHandle reader;  // kept for the session's life, never joined
  SessionLogPtr output_log;
  std::string endpoint;  // empty when the session hosts no endpoint
  InjectStatePtr inject;  // present while a translation binary runs
};

}  // namespace qev::broker
