// Model descriptions: the catalogue that the account service may send with a
// gateway credential.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace edu_gateway::models {

// The request protocol a model speaks: chat completions or messages.
enum class Api { chat, messages };

struct ModelSpec {
  std::string name;
  std::uint64_t context = 0;
  std::uint64_t output = 0;
  bool image = false;
  bool reasoning = false;
  bool attachment = false;
  Api api = Api::chat;

  bool operator==(const ModelSpec&) const = default;
};

// Model id to description, ordered by the bytes of the id.
using Catalog = std::map<std::string, ModelSpec>;

// The catalogue from a credential's "catalog" value (null or absent: none) for
// the credential's models. Never fails: unusable elements are left out, and an
// array of more than 64 elements is not used at all.
Catalog catalog(const nlohmann::json* value, const std::vector<std::string>& models);

}  // namespace edu_gateway::models
