// What the local service is started with for a signed-in student: the
// configuration content that replaces its own (the student's models through the
// local gateway as the provider "edu"), the switches, the student's own
// directories and the service addresses, and the student root they live under.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edu-gateway/src/account/credential.hpp"
#include "edu-gateway/src/account/models.hpp"
#include "support/json.hpp"
#include "support/secret.hpp"

namespace edu_gateway::engine {

// The running gateway and the student's credential, as far as the local
// service's configuration needs them.
struct GatewayView {
  std::string base_url;  // the gateway's base URL, "http://127.0.0.1:<port>/v1"
  support::Secret key;   // the gateway's local key
  std::vector<std::string> models;
  models::Catalog catalog;
  std::optional<std::string> default_model;
  std::optional<credential::Images> images;
  bool latex = false;
  bool citation = false;
};

using Variable = std::pair<std::string, std::string>;

// The variables in their fixed order; absent ones are skipped. Path values are
// the path's text with ill-formed UTF-8 replaced by U+FFFD. Cannot fail.
std::vector<Variable> environment(const GatewayView& view, const std::filesystem::path& student_root);

// The configuration content; written compact with keys in byte order.
nlohmann::json config_content(const GatewayView& view);

// data home / "edu" / "students" / 32 hex digits of the first 16 bytes of
// SHA-256 of the student text. Touches no file.
std::filesystem::path student_root(const std::filesystem::path& data_home, std::string_view student);

}  // namespace edu_gateway::engine
