/*
 * Hashes with one provider handle and one hash object per call. Every step that yields a status
 * goes through check, which ends the process on failure, so sha256 needs no error result and no
 * clean-up paths.
 */
#include "platform/sha256.h"

// clang-format off
#include "platform/win_util.h"
#include <bcrypt.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "platform/standard_error.h"

namespace qev::platform {
namespace {

[[noreturn]] void fail(const char* call, NTSTATUS status) {
  write_standard_error(
      fmt::format("sha256: {} failed with status {:#010x}\n", call, static_cast<uint32_t>(status)));
  std::abort();
}

void check(const char* call, NTSTATUS status) {
  if (!BCRYPT_SUCCESS(status)) fail(call, status);
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  check("BCryptOpenAlgorithmProvider",
        ::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
  BCRYPT_HASH_HANDLE hash = nullptr;
  // With no object buffer the provider allocates the hash state itself.
  check("BCryptCreateHash", ::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  // BCryptHashData takes at most a ULONG per call.
  while (!bytes.empty()) {
    // At most 1 GiB goes in per call, which fits a ULONG: 2.5 GiB is fed as 1, 1 and 0.5 GiB. An
    // empty input skips the loop and still gets its digest from BCryptFinishHash.
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
    check("BCryptHashData",
          ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0));
    bytes.remove_prefix(chunk);
  }
  Sha256Digest out;
  check("BCryptFinishHash", ::BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
  ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

}  // namespace qev::platform
