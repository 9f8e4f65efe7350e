// The model catalogue: how each model the student may use is described to the
// local service. The account service may describe models in the credential's
// "catalog"; models it leaves out are described from a built-in table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>
#include <nlohmann/json_fwd.hpp>

namespace edu_gateway::models {

// The request protocol a model speaks upstream.
enum class Api { chat, messages };
BOOST_DESCRIBE_ENUM(Api, chat, messages)

struct ModelSpec {
  std::string name;
  std::uint64_t context = 0;  // context window in tokens
  std::uint64_t output = 0;   // largest output in tokens
  bool image = false;
  bool reasoning = false;
  bool attachment = false;
  Api api = Api::chat;

  bool operator==(const ModelSpec&) const = default;
};
BOOST_DESCRIBE_STRUCT(ModelSpec, (), (name, context, output, image, reasoning, attachment, api))

// Model id -> description, ordered by the bytes of the id.
using Catalog = std::map<std::string, ModelSpec>;

// The edition's built-in default model, shared with the engine configuration.
inline constexpr std::string_view default_model_id = "orvella/orvella-turbo-1.0";

// Largest "catalog" array that is read at all; a longer one is ignored whole.
inline constexpr std::size_t max_catalog_entries = 64;

// Builds the catalogue from the credential's "catalog" value (null or absent:
// none) and the credential's models (repeats already removed). Never fails:
// unusable elements are skipped, the first usable element for an id wins, and
// an array of more than 64 elements is not used at all.
Catalog catalog(const nlohmann::json* value, const std::vector<std::string>& models);

// The built-in description of a model id; ids the table lacks get defaults.
ModelSpec describe(std::string_view id);

// The catalogue's entry for `id` when there is one, else describe(id).
ModelSpec lookup(const Catalog& catalog, std::string_view id);

}  // namespace edu_gateway::models
