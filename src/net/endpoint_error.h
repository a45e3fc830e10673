// The endpoint layer's own error: binding the endpoint or connecting failed.
#pragma once

#include <string>

namespace qev::net {

struct EndpointError {
  enum class Kind { kBind = 0, kConnect = 1 };
  Kind kind;
  std::string text;  // the cause's display text

  static EndpointError bind(std::string text) { return {Kind::kBind, std::move(text)}; }
  static EndpointError connect(std::string text) { return {Kind::kConnect, std::move(text)}; }
  // "endpoint bind failed: {text}" or "connect failed: {text}".
  std::string display() const {
    return (kind == Kind::kBind ? "endpoint bind failed: " : "connect failed: ") + text;
  }
};

}  // namespace qev::net
