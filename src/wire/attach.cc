/*
 * Supplies the wire names of AttachIntent, listed in enumerator order because position alone links
 * them.
 */
#include "wire/attach.h"

namespace qev::wire {
namespace {
constexpr std::string_view kNames[] = {"viewer", "control", "take"};
}  // namespace

const EnumTable<AttachIntent>& enum_table(std::type_identity<AttachIntent>) {
  static constexpr EnumTable<AttachIntent> table{kNames};
  return table;
}

}  // namespace qev::wire
