// The field table of every manifest record, and Manifest::parse.
//
// Tables are listed leaves first: a record's table must be declared before
// a table that holds that record.

#include <utility>

#include "manifest/decoder.h"
#include "manifest/manifest.h"
#include "manifest/toml_reader.h"

namespace qev::manifest {
namespace decode {

// `kind` is not required: a manifest without it keeps the kHarness initialiser and so must not
// carry a [shell] section. The three required texts have no useful default, and validate() further
// refuses a blank name or version.
template <>
const RecordSpec& record_spec<Adapter>() {
  // Static storage is needed here and for kSpec, because the function returns a reference that
  // outlives the call.
  static constexpr FieldSpec kFields[] = {
      required<&Adapter::name>("name"),
      field<&Adapter::kind>("kind"),
      required<&Adapter::version>("version"),
      required<&Adapter::min_qev_core_version>("min_qev_core_version"),
      field<&Adapter::hostable_types>("hostable_types"),
      field<&Adapter::shortcut_basename>("shortcut_basename"),
      field<&Adapter::host_binaries>("host_binaries"),
  };
  static constexpr RecordSpec kSpec{"Adapter", kFields};
  return kSpec;
}

// A hook must say when it fires; a missing `reads` is the same as an empty list, and a missing
// `can_inject` means false.
template <>
const RecordSpec& record_spec<Hook>() {
  static constexpr FieldSpec kFields[] = {
      required<&Hook::fires>("fires"),
      field<&Hook::reads>("reads"),
      field<&Hook::can_inject>("can_inject"),
  };
  static constexpr RecordSpec kSpec{"Hook", kFields};
  return kSpec;
}

// One table serves all the roles of [session]. The text of `command` is not judged here or in
// validate(); prepare_harness_spawn refuses one that expands to no words.
template <>
const RecordSpec& record_spec<SessionRole>() {
  static constexpr FieldSpec kFields[] = {
      required<&SessionRole::command>("command"),
      field<&SessionRole::cwd>("cwd"),
      field<&SessionRole::recursion_guard_env>("recursion_guard_env"),
      field<&SessionRole::detach>("detach"),
      field<&SessionRole::env_remove>("env_remove"),
      field<&SessionRole::keys>("keys"),
  };
  static constexpr RecordSpec kSpec{"SessionRole", kFields};
  return kSpec;
}

// No row is required, so a manifest without any role still parses. The lack shows up at launch,
// when prepare_harness_spawn finds neither a usable `resume` nor `self`.
template <>
const RecordSpec& record_spec<Session>() {
  static constexpr FieldSpec kFields[] = {
      field<&Session::commune_dir>("commune_dir"),
      field<&Session::signoff_dir>("signoff_dir"),
      field<&Session::self>("self"),
      field<&Session::resume>("resume"),
      field<&Session::velmar_init>("velmar_init"),
      field<&Session::velmar_resume>("velmar_resume"),
      field<&Session::echo_commune>("echo_commune"),
      field<&Session::signoff>("signoff"),
      field<&Session::notif>("notif"),
  };
  static constexpr RecordSpec kSpec{"Session", kFields};
  return kSpec;
}

// `direction` is required although the member has an initialiser, so leaving it out is an error
// and does not silently mean inject. `value` stays optional because the need for it depends on the
// direction, which validate() checks.
template <>
const RecordSpec& record_spec<EnvVar>() {
  static constexpr FieldSpec kFields[] = {
      required<&EnvVar::direction>("direction"),
      field<&EnvVar::value>("value"),
      field<&EnvVar::channel>("channel"),
  };
  static constexpr RecordSpec kSpec{"EnvVar", kFields};
  return kSpec;
}

// Which of the optional keys must be there depends on `strategy`. A field table cannot express
// that, so validate() does.
template <>
const RecordSpec& record_spec<History>() {
  static constexpr FieldSpec kFields[] = {
      required<&History::strategy>("strategy"),
      field<&History::fetcher>("fetcher"),
      field<&History::locate_template>("locate_template"),
      field<&History::normalize_command>("normalize_command"),
  };
  static constexpr RecordSpec kSpec{"History", kFields};
  return kSpec;
}

// `source` is optional because a [history] `locate_template` can take its place; validate()
// insists on one of the two.
template <>
const RecordSpec& record_spec<Digest>() {
  static constexpr FieldSpec kFields[] = {
      required<&Digest::extractor>("extractor"),
      field<&Digest::source>("source"),
      field<&Digest::window_turns>("window_turns"),
      field<&Digest::arg_truncation>("arg_truncation"),
      field<&Digest::sprint_collapse>("sprint_collapse"),
  };
  static constexpr RecordSpec kSpec{"Digest", kFields};
  return kSpec;
}

// Both members are plain lists, so a missing key and an empty list decode alike. Whether the table
// itself was given is still visible in Manifest::inject.
template <>
const RecordSpec& record_spec<Inject>() {
  static constexpr FieldSpec kFields[] = {
      field<&Inject::activity>("activity"),
      field<&Inject::idle>("idle"),
  };
  static constexpr RecordSpec kSpec{"Inject", kFields};
  return kSpec;
}

// The table's presence is the switch: once it is written, `path` must be there, and without it the
// launch plan has no translation binary.
template <>
const RecordSpec& record_spec<IdleTranslationBinary>() {
  static constexpr FieldSpec kFields[] = {
      required<&IdleTranslationBinary::path>("path"),
  };
  static constexpr RecordSpec kSpec{"IdleTranslationBinary", kFields};
  return kSpec;
}

// Since `session_id_source` is required, its initialiser matters just for an Identity built in
// code.
template <>
const RecordSpec& record_spec<Identity>() {
  static constexpr FieldSpec kFields[] = {
      required<&Identity::session_id_source>("session_id_source"),
      field<&Identity::parent_ancestor_name>("parent_ancestor_name"),
  };
  static constexpr RecordSpec kSpec{"Identity", kFields};
  return kSpec;
}

// Just `avenue` is required here. The further keys each avenue needs are checked in validate(), so
// a new avenue needs a case there as well.
template <>
const RecordSpec& record_spec<Update>() {
  static constexpr FieldSpec kFields[] = {
      required<&Update::avenue>("avenue"),
      field<&Update::command>("command"),
      field<&Update::repo>("repo"),
      field<&Update::path_regex>("path_regex"),
      field<&Update::asset>("asset"),
      field<&Update::signing_key>("signing_key"),
      field<&Update::self_verifies>("self_verifies"),
      field<&Update::version_check>("version_check"),
      field<&Update::uninstall>("uninstall"),
  };
  static constexpr RecordSpec kSpec{"Update", kFields};
  return kSpec;
}

// Rows keep the member order, so the required `text` stands between two optional keys.
template <>
const RecordSpec& record_spec<Hint>() {
  static constexpr FieldSpec kFields[] = {
      field<&Hint::keywords>("keywords"),
      required<&Hint::text>("text"),
      field<&Hint::regex>("regex"),
  };
  static constexpr RecordSpec kSpec{"Hint", kFields};
  return kSpec;
}

// Without `require_approval` a capability stays at kNone, and validate() then refuses it if it has
// a `class_key`.
template <>
const RecordSpec& record_spec<ShellCapability>() {
  static constexpr FieldSpec kFields[] = {
      field<&ShellCapability::args>("args"),
      field<&ShellCapability::require_approval>("require_approval"),
      field<&ShellCapability::class_key>("class_key"),
  };
  static constexpr RecordSpec kSpec{"ShellCapability", kFields};
  return kSpec;
}

// Shell holds this record by value, so a missing [shell.sensory] and one without `types` give the
// same result.
template <>
const RecordSpec& record_spec<Sensory>() {
  static constexpr FieldSpec kFields[] = {
      field<&Sensory::types>("types"),
  };
  static constexpr RecordSpec kSpec{"Sensory", kFields};
  return kSpec;
}

template <>
const RecordSpec& record_spec<Drive>() {
  static constexpr FieldSpec kFields[] = {
      field<&Drive::types>("types"),
  };
  static constexpr RecordSpec kSpec{"Drive", kFields};
  return kSpec;
}

// `enable` defaults to false, so a table with `protocol` alone decodes but fails validate().
template <>
const RecordSpec& record_spec<Tunnel>() {
  static constexpr FieldSpec kFields[] = {
      field<&Tunnel::enable>("enable"),
      field<&Tunnel::protocol>("protocol"),
  };
  static constexpr RecordSpec kSpec{"Tunnel", kFields};
  return kSpec;
}

// Must follow the specs of ShellCapability, Sensory, Drive and Tunnel, which its last four rows
// hold. Just `spawn` is required; whether the section may appear at all depends on the adapter's
// kind and is settled in validate().
template <>
const RecordSpec& record_spec<Shell>() {
  static constexpr FieldSpec kFields[] = {
      required<&Shell::spawn>("spawn"),
      field<&Shell::ephemeral>("ephemeral"),
      field<&Shell::broadcast>("broadcast"),
      field<&Shell::command_receipt>("command_receipt"),
      field<&Shell::pre_close>("pre_close"),
      field<&Shell::close_timeout_ms>("close_timeout_ms"),
      field<&Shell::persistent>("persistent"),
      field<&Shell::wake_command>("wake_command"),
      field<&Shell::can_shutdown>("can_shutdown"),
      field<&Shell::require_approval>("require_approval"),
      field<&Shell::max_instances_per_owner>("max_instances_per_owner"),
      field<&Shell::over_cap>("over_cap"),
      field<&Shell::capabilities>("capabilities"),
      field<&Shell::sensory>("sensory"),
      field<&Shell::drive>("drive"),
      field<&Shell::tunnel>("tunnel"),
  };
  static constexpr RecordSpec kSpec{"Shell", kFields};
  return kSpec;
}

// Comes last because it holds the other records. Keys match member names except for the hyphenated
// `message-idle-translation-binary`, which cannot be a C++ identifier and is therefore spelled
// out.
template <>
const RecordSpec& record_spec<Manifest>() {
  static constexpr FieldSpec kFields[] = {
      required<&Manifest::adapter>("adapter"),
      field<&Manifest::hooks>("hooks"),
      field<&Manifest::session>("session"),
      field<&Manifest::env>("env"),
      field<&Manifest::history>("history"),
      field<&Manifest::digest>("digest"),
      field<&Manifest::inject>("inject"),
      field<&Manifest::message_idle_translation_binary>("message-idle-translation-binary"),
      field<&Manifest::identity>("identity"),
      field<&Manifest::update>("update"),
      field<&Manifest::shell>("shell"),
      field<&Manifest::profiles>("profiles"),
      field<&Manifest::strings>("strings"),
      field<&Manifest::hints>("hints"),
  };
  static constexpr RecordSpec kSpec{"Manifest", kFields};
  return kSpec;
}

}  // namespace decode

// Runs three stages, each needing the one before: syntax, decoding into records, then the rules
// across keys. The first two fail as Parse, the last as Validation.
std::expected<Manifest, ManifestError> Manifest::parse(std::string_view text) {
  toml::table root;
  // Exceptions end here, so callers see these failures as values. A syntax error carries its
  // position; a reader fault has none, so its line stays 0 and to_string() gives the message
  // alone.
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& at = error.source().begin;
    return std::unexpected(ManifestError{
        ManifestError::Parse{ParseError{std::string(error.description()), at.line, at.column}}});
  } catch (const TomlReaderFault& fault) {
    // The reader stopped at a point it rules out; nothing it built is used.
    return std::unexpected(ManifestError{ManifestError::Parse{ParseError{fault.what()}}});
  }

  // Starts from the member initialisers, which remain in place for optional keys the document
  // leaves out.
  Manifest manifest;
  if (auto status = decode::Codec<Manifest>::decode(root, manifest); !status) {
    return std::unexpected(ManifestError{ManifestError::Parse{std::move(status.error())}});
  }
  // Validation waits until everything is decoded because its rules compare keys from different
  // tables, such as [digest] with [history].
  if (auto valid = manifest.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return manifest;
}

}  // namespace qev::manifest
