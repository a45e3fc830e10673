/*
 * Checks which peer hellos are accepted and how a hello is written to and read from JSON. The
 * first test passes version and role pairs to check_hello and compares both the error value and
 * its texts. The second compares the written bytes of make_hello's result, then decodes JSON
 * samples into a Hello or an exact failure text.
 */
#include "wire/hello.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qev::wire {
namespace {

// Version is tested before role: version 0 with role Broker reports IncompatibleVersion although
// the role is wrong too. There is a floor of 1 but no ceiling, so 7 and 4294967295 pass.
TEST(Hello, CheckTable) {
  using IV = HandshakeError::IncompatibleVersion;
  using UR = HandshakeError::UnexpectedRole;
  struct Case {
    Hello hello;
    std::optional<HandshakeError> error;
    std::string text;
  } cases[] = {
      {{1, Role::Brain}, std::nullopt, ""},
      {{7, Role::Brain}, std::nullopt, ""},
      {{4294967295u, Role::Brain}, std::nullopt, ""},
      {{0, Role::Brain}, IV{0, 1}, "peer protocol version 0 below minimum supported 1"},
      {{0, Role::Broker}, IV{0, 1}, "peer protocol version 0 below minimum supported 1"},
      {{1, Role::Broker}, UR{Role::Brain, Role::Broker}, "expected peer role Brain, got Broker"},
  };
  for (const auto& c : cases) {
    auto r = check_hello(c.hello, Role::Brain);
    ASSERT_EQ(r.has_value(), !c.error) << c.hello.protocol_version;
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  // The required role comes from the second argument: the hello accepted in the table's first row
  // fails here.
  auto other = check_hello({1, Role::Brain}, Role::Broker);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "expected peer role Broker, got Brain");
  EXPECT_EQ(other.error().debug(), "UnexpectedRole { expected: Broker, got: Brain }");
  EXPECT_EQ(HandshakeError(IV{0, 1}).debug(), "IncompatibleVersion { peer: 0, min_supported: 1 }");
}

TEST(Hello, EncodesAndDecodes) {
  EXPECT_EQ(to_json(make_hello(Role::Brain)).dump(), R"({"protocol_version":1,"role":"brain"})");
  EXPECT_EQ(to_json(make_hello(Role::Broker)).dump(), R"({"protocol_version":1,"role":"broker"})");
  // A role is spelled in lower case on the wire, so Brain is refused even though error texts print
  // it that way. An array in field order and a single-key map holding null decode as well.
  struct Case {
    std::string json, error;  // error empty: decodes
  } cases[] = {
      {R"({"role":"brain","protocol_version":9,"x":[]})", ""},
      {R"([1,"brain"])", ""},
      {R"({"protocol_version":1,"role":{"brain":null}})", ""},
      {R"({"protocol_version":1,"role":"Brain"})", "unknown variant `Brain`, expected `broker` or `brain`"},
      {R"({"protocol_version":1,"role":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"protocol_version":1})", "missing field `role`"},
      {R"({"role":"brain"})", "missing field `protocol_version`"},
      {"null", "invalid type: null, expected struct Hello"},
      {R"("brain")", R"(invalid type: string "brain", expected struct Hello)"},
      {R"({"protocol_version":-3,"role":"brain"})", "invalid value: integer `-3`, expected u32"},
  };
  for (const auto& c : cases) {
    auto h = from_json<Hello>(Json::parse(c.json));
    EXPECT_EQ(h.has_value(), c.error.empty()) << c.json;
    if (!h) {
      EXPECT_EQ(h.error(), c.error) << c.json;
    }
  }
}

}  // namespace
}  // namespace qev::wire
