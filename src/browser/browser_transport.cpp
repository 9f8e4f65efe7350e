/*
 * Reads the JSON records in which a page script's result arrives, either whole or as base64 pieces
 * announced by a header. Parsing sorts a record into a payload, a chunk or a header; a transfer
 * then collects the chunks by sequence number, tells which is missing, and joins them into the
 * UTF-8 text. Joining belongs after the last gap is filled.
 */
#include "src/browser/browser_transport.hpp"

#include <fmt/format.h>

#include "support/crypto.hpp"
#include "support/utf8.hpp"

namespace browser_transport {

namespace {

using Json = support::json::Json;

std::string raw_note(std::string_view body) { return fmt::format(" (raw: {})", body); }

// A JSON number that is a whole number and not negative; 1.0 and -1 are not.
std::optional<std::uint64_t> count_of(const Json& value) {
  // The parser stores non-negative whole numbers as unsigned; the next test covers values held as
  // signed. So 3 gives 3, while -1 and 3.0 give none.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

// Lenient, unlike the payload reader: a missing id or one that is not a string becomes empty text
// instead of a refusal.
std::string id_of(const Json& object) {
  const auto it = object.find("id");
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only "ok" is required. A wrong type in a known field refuses the whole record, and unknown
// fields are ignored.
support::Result<EvalPayload> payload_from(const Json& object) {
  EvalPayload out;
  if (const auto it = object.find("id"); it != object.end()) {
    if (!it->is_string()) return support::fail("id: expected a string");
    out.id = it->get<std::string>();
  }
  const auto ok = object.find("ok");
  if (ok == object.end()) return support::fail("missing field `ok`");
  if (!ok->is_boolean()) return support::fail("ok: expected a boolean");
  out.ok = ok->get<bool>();
  if (const auto it = object.find("result"); it != object.end()) out.result = *it;
  // Null counts the same as a missing key here, so the member stays unset.
  for (const auto& [key, member] : {std::pair{"error", &out.error}, std::pair{"title", &out.title}}) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) continue;
    if (!it->is_string()) return support::fail(fmt::format("{}: expected a string or null", key));
    *member = it->get<std::string>();
  }
  return out;
}

}  // namespace

support::Result<EvalPayload> read_payload(std::string_view text) {
  auto parsed = support::json::parse_strict(text);
  if (!parsed) return support::fail(parsed.error());
  if (!parsed->is_object()) return support::fail("expected a JSON object");
  return payload_from(*parsed);
}

// The first key found decides the kind, in the order "ok", "chunk_b64", "chunks": a record with
// both "ok" and "chunks" is read as a payload. Refusals quote the raw body.
support::Result<Marker> parse_marker(std::string_view body) {
  // The strict reader refuses a key given twice, so a record can never carry
  // two different answers.
  auto parsed = support::json::parse_strict(body, {.max_bytes = kMaxChunkedBytes + 4096, .max_depth = 512});
  if (!parsed) return support::fail(fmt::format("parse marker: {}{}", parsed.error(), raw_note(body)));
  const Json& object = *parsed;
  if (!object.is_object()) return support::fail(fmt::format("marker is not a JSON object{}", raw_note(body)));
  if (object.contains("ok")) {
    auto payload = payload_from(object);
    if (!payload) return support::fail(fmt::format("parse eval result: {}{}", payload.error(), raw_note(body)));
    return Marker(std::move(*payload));
  }
  if (const auto b64 = object.find("chunk_b64"); b64 != object.end()) {
    // For example, chunk_seq 2 with chunk_b64 "QUJD" and id "a" gives the chunk ("a", 2, "QUJD");
    // the text stays encoded until assembly.
    const auto seq = object.find("chunk_seq");
    const auto number = seq == object.end() ? std::nullopt : count_of(*seq);
    if (!number) return support::fail(fmt::format("chunk missing numeric chunk_seq{}", raw_note(body)));
    if (!b64->is_string()) return support::fail(fmt::format("chunk_b64 not a string{}", raw_note(body)));
    return Marker(Chunk{id_of(object), *number, b64->get<std::string>()});
  }
  if (const auto chunks = object.find("chunks"); chunks != object.end()) {
    const auto count = count_of(*chunks);
    if (!count) return support::fail(fmt::format("header chunks not a number{}", raw_note(body)));
    return Marker(Header{id_of(object), *count});
  }
  return support::fail(fmt::format("unrecognized result marker{}", raw_note(body)));
}

// The first text for a slot stays. With three slots, sequence 3 is refused, and so is a second 1,
// leaving the byte count untouched. The size is added before the move empties `text`.
bool ChunkTransfer::store(std::uint64_t seq, std::string text) {
  if (seq >= slots_.size() || slots_[seq]) return false;
  bytes_ += text.size();
  slots_[seq] = std::move(text);
  return true;
}

// Gives the lowest gap: with 0 and 2 stored, the answer is 1. None means complete, which is also
// the answer for a transfer of zero slots.
std::optional<std::size_t> ChunkTransfer::next_missing() const {
  for (std::size_t at = 0; at < slots_.size(); ++at) {
    if (!slots_[at]) return at;
  }
  return std::nullopt;
}

// An empty slot is joined as empty text, not refused, so next_missing must give none before this
// is called.
support::Result<std::string> ChunkTransfer::assemble() const {
  std::string joined;
  joined.reserve(bytes_);
  for (const auto& slot : slots_) joined += slot.value_or("");
  // Decoding waits for the joined text because a piece may end inside a base64 group: "SGV" and
  // "sbG8=" only together give "Hello". UTF-8 is likewise checked on the whole, as a character can
  // span two pieces.
  auto decoded = support::crypto::base64_decode(joined);
  if (!decoded) return support::fail(fmt::format("decode chunked result: {}", decoded.error()));
  if (!support::utf8::valid(*decoded)) {
    return support::fail("chunked result not utf-8: invalid UTF-8 sequence");
  }
  return std::move(*decoded);
}

}  // namespace browser_transport
