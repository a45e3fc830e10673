/*
 * Binds the envelope's members to their JSON keys in a compile-time table for the record codec,
 * and builds or copies envelopes by value.
 */
#include "wire/envelope.h"

namespace qev::wire {
namespace {

constexpr Field<Envelope> kEnvelopeFields[] = {
    field<&Envelope::protocol_version>("protocol_version"),
    field<&Envelope::kind>("kind"),
    field<&Envelope::payload>("payload", Missing::kDefault),
};

}  // namespace

const RecordTable<Envelope>& record_table(std::type_identity<Envelope>) {
  // Static storage keeps the returned reference valid after the call.
  static constexpr RecordTable<Envelope> table{"Envelope", kEnvelopeFields};
  return table;
}

Envelope make_envelope(std::string_view kind, Json payload) {
  return Envelope(std::string(kind), std::move(payload));
}

Envelope copy_envelope(const Envelope& envelope) { return envelope; }

}  // namespace qev::wire
