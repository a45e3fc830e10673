// A bad manifest never crashes: every test manifest cut at every byte, and a
// short deterministic run of byte mutations, must give a value or an error.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "manifest/harness_spawn.h"
#include "test_util.h"

namespace qev::manifest {
namespace {

// Function-local static, built on the first call and then shared by reference, so a test must copy
// a document before changing it. Each entry has to be a valid manifest, because EveryTruncation
// asserts that it parses whole. The last one writes its sections as positional arrays instead of
// tables.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> documents = {
      std::string(testing::kScenarioManifest),
      std::string(testing::kPosixScenarioManifest),
      "[adapter]\nname = 'sh'\nkind = { shell = {} }\nversion = '1'\nmin_qev_core_version = '0'\n"
      "hostable_types = ['a', 'b']\n"
      "[shell]\nspawn = 'sh'\nbroadcast = 'same-node'\nmax_instances_per_owner = 4294967295\n"
      "[shell.capabilities.c]\nargs = ['-x']\nrequire_approval = 'always'\nclass_key = 'k'\n"
      "[shell.tunnel]\nenable = true\nprotocol = \"quic\\u00e9\"\n"
      "[[hints]]\nkeywords = ['deploy']\ntext = \"\"\"multi\nline\"\"\"\n"
      "hints2 = [[['a'], 't', true]]\n",
      "adapter = ['mock', 'harness', '1', '0']\n"
      "session = ['a', 'b', ['run {id}']]\n"
      "env.X = ['inject', '{id}']\n"
      "history = ['locate_normalize', 'f', 'l', 'n']\n"
      "digest = ['ex', 'src', 3, 4, true]\n"
      "inject = [['pty', { http = [] }], []]\n"
      "message-idle-translation-binary = ['/bin/t']\n"
      "identity = ['uuid_inject']\n"
      "update = ['gh_release', 'c', 'r']\n"
      "[profiles.fast]\nx = 1979-05-27T07:32:00Z\ny = [1.5, { z = 'é' }]\n",
  };
  return documents;
}

// Has no expectation of its own: the check is that it returns at all. A text that still decodes
// goes on into spawn preparation, and a refused one has its error formatted, so both outcomes run
// past the parser.
void exercise(const std::string& text) {
  auto manifest = Manifest::parse(text);
  if (manifest) {
    (void)prepare_harness_spawn("wall-b", "mock", "sid-1", *manifest, true);
  } else {
    (void)manifest.error().debug_string();
  }
}

TEST(ManifestRobustness, EveryTruncation) {
  for (const std::string& document : corpus()) {
    ASSERT_TRUE(Manifest::parse(document)) << document;
    // The bound is inclusive, so the empty text and the whole document are both tried. Cuts go by
    // byte and can split the two-byte 'é' of the last document.
    for (std::size_t cut = 0; cut <= document.size(); ++cut) exercise(document.substr(0, cut));
  }
}

TEST(ManifestRobustness, ByteMutations) {
  // A fixed seed with plain `%` repeats the same edits on each run; the standard distributions may
  // differ between libraries.
  std::mt19937 random(20261217);
  static constexpr char kAlphabet[] = "[]{}=,.'\"\\\n #-_01aZ\x00\xc3\xa9\xff";
  // The explicit length keeps the embedded NUL and what follows it; `- 1` drops just the
  // terminator.
  const std::string alphabet(kAlphabet, sizeof(kAlphabet) - 1);
  for (const std::string& document : corpus()) {
    for (int round = 0; round < 400; ++round) {
      std::string text = document;
      const int edits = 1 + static_cast<int>(random() % 4);
      // An erase can empty the text, and the next `random() % text.size()` would then divide by
      // zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = random() % text.size();
        const char c = alphabet[random() % alphabet.size()];
        switch (random() % 3) {
          case 0:
            text[at] = c;
            break;
          case 1:
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          default:
            // Asks for 1 to 8 bytes; erase stops at the end of the text when fewer remain.
            text.erase(at, 1 + random() % 8);
            break;
        }
      }
      exercise(text);
    }
  }
}

TEST(ManifestRobustness, DeepNesting) {
  auto nested = [](std::size_t depth) {
    return std::string(testing::kAdapter) + "[strings]\nx = " + std::string(depth, '[') +
           std::string(depth, ']') + "\n";
  };
  EXPECT_TRUE(Manifest::parse(nested(200)));
  EXPECT_FALSE(Manifest::parse(nested(5000)));  // refused by the reader, not followed
}

}  // namespace
}  // namespace qev::manifest
