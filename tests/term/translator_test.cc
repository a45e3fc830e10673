/*
 * Checks the JSON line protocol spoken with an external translator binary: messages encoded for
 * its input, commands decoded from its output, and the life of the process in between. The process
 * tests write a small shell script, give spawn_translator the sending end of a channel and take
 * decoded commands from the receiving end. The channel disconnects when the binary's output ends,
 * and the tests use that as the sign that the script is done and its files can be read. Scripts
 * are held back by their own reads or by a file they poll for, so the order of events does not
 * hang on timing.
 */
#include "term/translator.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/captured_stderr.h"
#include "term_test_util.h"

namespace qev::term {
namespace {

using platform::RecvError;
using std::chrono::steady_clock;

TEST(ToBinary, EncodesCompactTaggedLines) {
  // A missing node is written as null; the field is not left out.
  EXPECT_EQ(encode_to_binary(InitMessage{"sid-1", std::nullopt}),
            R"({"type":"init","endpoint_id":"sid-1","node":null})");
  EXPECT_EQ(encode_to_binary(InitMessage{"e", "box"}), R"({"type":"init","endpoint_id":"e","node":"box"})");
  EXPECT_EQ(encode_to_binary(EventMessage{"hello"}), R"({"type":"event","envelope":"hello"})");
  // The line feed must come out escaped, since a raw one would split the message into two lines.
  // The two bytes of the accented letter pass through unescaped.
  EXPECT_EQ(encode_to_binary(EventMessage{"a\"b\n\xc3\xa9"}), "{\"type\":\"event\",\"envelope\":\"a\\\"b\\n\xc3\xa9\"}");
  EXPECT_EQ(encode_to_binary(InputMessage{}), R"({"type":"input"})");
  EXPECT_FALSE(encode_to_binary(EventMessage{"\xff"}));  // not UTF-8
}

TEST(KeyCmd, AlternativesInOrder) {
  struct Case {
    std::string line;
    std::optional<KeyCmd> cmd;
  };
  // An alternative that does not fit gives way to the next. With "key" and "text" both good, the
  // key wins and the text is ignored; with "key":5 the key alternative fails and the text is
  // taken. Delays cover the full unsigned 64-bit range: 18446744073709551615 decodes, one more
  // does not, and neither does a negative or a fraction.
  const Case cases[] = {
      {R"({"key":"enter"})", Key{"enter"}},
      {R"({"key":"enter","text":"x"})", Key{"enter"}},
      {R"({"text":"hi","other":[1,{"key":2}]})", Text{"hi"}},
      {R"({"delay_ms":250})", Delay{250}},
      {R"({"delay_ms":18446744073709551615})", Delay{18446744073709551615u}},
      {R"({"commit":false})", Commit{false}},
      {R"({"commit":true})", Commit{true}},
      {R"({"key":"a","key":"b","text":"t"})", Text{"t"}},  // repeated key: that alternative fails
      {R"({"key":5,"text":"t"})", Text{"t"}},
      {R"(["enter"])", Key{"enter"}},  // a record may also be its field values
      {R"([true])", Commit{true}},
      {R"({"delay_ms":-1})", std::nullopt},
      {R"({"delay_ms":1.5})", std::nullopt},
      {R"({"delay_ms":18446744073709551616})", std::nullopt},
      {R"({"commit":"yes"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("enter")", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {R"({"key":{"k":"v"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = decode_key_cmd(c.line);
    if (c.cmd) {
      ASSERT_TRUE(got) << c.line << ": " << got.error();
      EXPECT_EQ(*got, *c.cmd) << c.line;
    } else {
      ASSERT_FALSE(got) << c.line;
      EXPECT_TRUE(got.error().starts_with("data did not match any variant of untagged enum KeyCmd")) << got.error();
    }
  }
  // Text that is not JSON at all must give a different error from JSON that fits no alternative.
  auto broken = decode_key_cmd("{not json");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().starts_with("data did not match"));
}

// Writes an executable shell script into `dir`.
std::string write_script(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = (dir.path() / name).string();
  // The stream is a temporary, closed at the end of this statement. A script still open for
  // writing could not be executed on Linux ("text file busy").
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Waits for one command, up to the deadline. On a timeout or a disconnect it records a failure and
// returns a placeholder text, so the caller's comparison fails too instead of reading an empty
// result.
KeyCmd next(platform::Receiver<KeyCmd>& rx) {
  auto cmd = rx.recv_for(testing::kDeadline);
  EXPECT_TRUE(cmd.has_value());
  return cmd ? *cmd : KeyCmd{Text{"<nothing>"}};
}

TEST(Translator, ScriptedBinarySpeaksBothLineFormats) {
  testing::TempDir dir;
  auto transcript = dir.path() / "transcript";
  ::setenv("QEV_TERM_TRANSCRIPT", transcript.c_str(), 1);
  // The script prints nothing until it has read the init line, and holds its second batch until
  // the event arrives. The first batch has seven lines: four good commands, an empty line, one of
  // spaces, and {}. Only {} may be reported; the two blank ones are dropped silently.
  std::string bin = write_script(dir, "bin", R"(
IFS= read -r init
printf '%s\n' "$init" > "$QEV_TERM_TRANSCRIPT"
printf '{"key":"enter","text":"x"}\n{"text":"hi"}\r\n\n   \n{}\n{"delay_ms":5}\n{"commit":false}\n'
IFS= read -r event
printf '%s\n' "$event" >> "$QEV_TERM_TRANSCRIPT"
printf ' \t{"commit":true}  \n'
while IFS= read -r line; do printf '%s\n' "$line" >> "$QEV_TERM_TRANSCRIPT"; done
echo eof >> "$QEV_TERM_TRANSCRIPT"
printf '{"key":"tab"}'
)");
  auto [tx, rx] = platform::unbounded_channel<KeyCmd>();
  qev::testing::capture_stderr();
  auto translator = spawn_translator(bin, std::move(tx));
  ASSERT_TRUE(translator) << translator.error().message();
  EXPECT_TRUE((*translator)->pid());

  // send returns an error code, so false means the message was written.
  EXPECT_FALSE((*translator)->send(InitMessage{"sid-1", std::nullopt}));
  EXPECT_EQ(next(rx), KeyCmd(Key{"enter"}));
  EXPECT_EQ(next(rx), KeyCmd(Text{"hi"}));
  EXPECT_EQ(next(rx), KeyCmd(Delay{5}));
  EXPECT_EQ(next(rx), KeyCmd(Commit{false}));
  // The script prints {} ahead of the commit just received, so its report is expected to be there
  // by now.
  std::string err = qev::testing::captured_stderr();
  EXPECT_EQ(err, "TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum KeyCmd: {}\n");

  EXPECT_FALSE((*translator)->send(EventMessage{"hello"}));
  EXPECT_EQ(next(rx), KeyCmd(Commit{true}));  // padded with white space
  EXPECT_FALSE((*translator)->send(InputMessage{}));

  auto started = steady_clock::now();
  (*translator)->shutdown();  // the script ends at end of input
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(next(rx), KeyCmd(Key{"tab"}));  // a last line without a line feed
  EXPECT_EQ(rx.recv_for(testing::kDeadline).error(), RecvError::kDisconnected);
  // The script writes "eof" before it prints the tab command, so the transcript was complete once
  // that command arrived.
  EXPECT_EQ(read_lines(transcript),
            (std::vector<std::string>{R"({"type":"init","endpoint_id":"sid-1","node":null})",
                                      R"({"type":"event","envelope":"hello"})", R"({"type":"input"})", "eof"}));
  // Closed input: a send writes nothing and succeeds; a second shutdown is a
  // no-op.
  EXPECT_FALSE((*translator)->send(InputMessage{}));
  (*translator)->shutdown();
  ::unsetenv("QEV_TERM_TRANSCRIPT");
}

TEST(Translator, LineOverTheLimitIsReportedShortAndSkipped) {
  testing::TempDir dir;
  // {"text":"x…x"} lines: one of exactly kMaxTranslatorLine bytes, one a byte
  // longer, one of 3 MiB whose end comes long after it is known to be too
  // long; each followed by a short line.
  std::string bin = write_script(dir, "long", R"(
line() { printf '{"text":"'; head -c "$1" /dev/zero | tr '\0' x; printf '"}\n'; }
line 1048565; echo '{"text":"a"}'
line 1048566; echo '{"text":"b"}'
line 3145728; echo '{"text":"c"}'
)");
  // The wrapping {"text":" is 9 bytes and "} is 2, so 1048565 letters make a line of exactly
  // 1048576 bytes. The line feed is not counted.
  static_assert(kMaxTranslatorLine == 1048565 + 11);
  auto [tx, rx] = platform::unbounded_channel<KeyCmd>();
  qev::testing::capture_stderr();
  auto translator = spawn_translator(bin, std::move(tx));
  ASSERT_TRUE(translator) << translator.error().message();
  EXPECT_EQ(next(rx), KeyCmd(Text{std::string(1048565, 'x')}));
  EXPECT_EQ(next(rx), KeyCmd(Text{"a"}));
  // Getting "b" whole shows that skipping stops right at the line feed and does not eat into the
  // next line.
  EXPECT_EQ(next(rx), KeyCmd(Text{"b"}));
  EXPECT_EQ(next(rx), KeyCmd(Text{"c"}));
  EXPECT_EQ(rx.recv_for(testing::kDeadline).error(), RecvError::kDisconnected);
  const std::string report =
      "TRANSLATION_BIN_BAD_LINE: line longer than 1048576 bytes, skipped to the next line feed: "
      "{\"text\":\"xxxxxxxxxxxxxxxxxxxxxxx\xe2\x80\xa6\n";
  // One report for each of the two long lines, however many reads the 3 MiB one took. They are
  // identical because the number is the limit, not the line's length, and both lines start alike.
  EXPECT_EQ(qev::testing::captured_stderr(), report + report);
}

TEST(Translator, PartWrittenLineEndsAllWritingToTheBinary) {
  testing::TempDir dir;
  auto go = dir.path() / "go";
  auto received = dir.path() / "received";
  ::setenv("QEV_TERM_GO", go.c_str(), 1);
  ::setenv("QEV_TERM_RECEIVED", received.c_str(), 1);
  // Reads nothing until told to, then keeps all it gets; its output (the
  // shell's) ends once that is done.
  std::string bin = write_script(dir, "slow", R"(
while [ ! -e "$QEV_TERM_GO" ]; do sleep 0.01; done
cat > "$QEV_TERM_RECEIVED"
)");
  auto [tx, rx] = platform::unbounded_channel<KeyCmd>();
  // The child got its copy of the environment when it was spawned, so the variables can be removed
  // straight after.
  auto translator = spawn_translator(bin, std::move(tx));
  ::unsetenv("QEV_TERM_GO");
  ::unsetenv("QEV_TERM_RECEIVED");
  ASSERT_TRUE(translator);

  // More than the pipe holds: part of the line goes out, then time runs out.
  EXPECT_EQ((*translator)->send(EventMessage{std::string(1 << 20, 'q')}), std::errc::timed_out);
  // The script tests only that the file exists; what is in it does not matter.
  std::ofstream(go).put('\n');  // the binary starts reading
  // Anything written now would be glued onto the half line.
  EXPECT_EQ((*translator)->send(InputMessage{}), std::errc::protocol_error);
  // The refusal lasts: the binary now drains the pipe, yet a later send still fails.
  EXPECT_EQ((*translator)->send(EventMessage{"next"}), std::errc::protocol_error);
  // End of input: cat finishes, and with it the binary's output.
  (*translator)->close_stdin();
  EXPECT_EQ(rx.recv_for(testing::kDeadline).error(), RecvError::kDisconnected);

  std::ifstream in(received, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got.starts_with(R"({"type":"event","envelope":"qqq)")) << got.size() << ": " << got.substr(0, 40);
  // The letters alone would be 1 << 20 bytes, so a smaller total proves the line was cut.
  EXPECT_LT(got.size(), std::size_t{1} << 20);
  // The opening up to the envelope's quote is 28 bytes, so everything from index 28 on must be q.
  // A closing quote or any byte of the two refused messages would show here.
  EXPECT_EQ(got.find_first_not_of('q', 28), std::string::npos) << "more than the half line arrived";
}

TEST(Translator, BinaryThatIgnoresItsInputIsKilledAfterTheGrace) {
  testing::TempDir dir;
  // exec puts sleep in the shell's place, so the kill hits the process that holds the output open.
  // As a child of the shell, sleep could outlive it and delay the disconnect.
  std::string bin = write_script(dir, "stubborn", "exec sleep 1000\n");
  auto [tx, rx] = platform::unbounded_channel<KeyCmd>();
  auto translator = spawn_translator(bin, std::move(tx));
  ASSERT_TRUE(translator);

  // It never reads: a write larger than the pipe gives up after about a
  // second instead of blocking forever.
  auto started = steady_clock::now();
  std::error_code ec = (*translator)->send(EventMessage{std::string(1 << 20, 'q')});
  EXPECT_EQ(ec, std::errc::timed_out);
  EXPECT_GE(steady_clock::now() - started, std::chrono::milliseconds(900));

  started = steady_clock::now();
  (*translator)->shutdown();
  auto took = steady_clock::now() - started;
  // sleep never notices that its input was closed, so shutdown has to wait out the whole grace
  // before it kills. The upper bound is far below the 1000 seconds sleep would take.
  EXPECT_GE(took, kTranslatorExitGrace);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(rx.recv_for(testing::kDeadline).error(), RecvError::kDisconnected);
}

TEST(Translator, BinaryThatExitsAtOnceDisconnectsAndRefusesWrites) {
  testing::TempDir dir;
  std::string bin = write_script(dir, "quitter", "exit 0\n");
  auto [tx, rx] = platform::unbounded_channel<KeyCmd>();
  auto translator = spawn_translator(bin, std::move(tx));
  ASSERT_TRUE(translator);
  EXPECT_EQ(rx.recv_for(testing::kDeadline).error(), RecvError::kDisconnected);
  // The binary's input is gone with it: the write fails (not a signal).
  auto deadline = steady_clock::now() + testing::kDeadline;
  std::error_code ec;
  // The end of output does not prove that the input pipe's reading end is closed yet, so early
  // sends may still succeed. The loop repeats until one fails.
  while (!(ec = (*translator)->send(EventMessage{"x"})) && steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(ec, std::errc::broken_pipe);
}

TEST(Translator, ReaderEndsWhenTheWorkerIsGone) {
  testing::TempDir dir;
  // Where SIGPIPE is ignored, echo fails once nobody reads the output, and the exit then ends the
  // endless loop.
  std::string bin = write_script(dir, "chatty", "while :; do echo '{\"text\":\"x\"}' || exit 0; done\n");
  auto [tx, rx] = platform::unbounded_channel<KeyCmd>();
  auto translator = spawn_translator(bin, std::move(tx));
  ASSERT_TRUE(translator);
  EXPECT_EQ(next(rx), KeyCmd(Text{"x"}));
  rx.reset();  // the reader thread ends and closes the binary's output
  // Nothing is checked after this; the test passes if the reset returns.
  translator->reset();  // last handle: shutdown runs
}

TEST(Translator, MissingBinaryFailsAndLeavesNothing) {
  // Taken before the spawn, so that any pipe end left open by the failed start shows up as new.
  const auto fds = testing::open_fds();
  auto [tx, rx] = platform::unbounded_channel<KeyCmd>();
  auto translator = spawn_translator("/nonexistent/qev-translator", std::move(tx));
  ASSERT_FALSE(translator);
  EXPECT_EQ(translator.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(testing::fds_opened_since(fds), std::vector<std::string>{});
  // try_recv does not wait: the sender moved into the failed call must already be gone.
  EXPECT_EQ(rx.try_recv().error(), RecvError::kDisconnected);
}

}  // namespace
}  // namespace qev::term
