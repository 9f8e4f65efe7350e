// The asset scheme over the embedded front end: request resolution, content
// types, the policy header with its hashes and nonces, and damaged streams.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "src/config/context.hpp"
#include "tests/harness/built_context.hpp"
#include "support/crypto.hpp"

namespace {

using test_support::built_context;

// The random source is a parameter so that a test can replace it with one that fails, while other
// requests use the system's.
assets::Response get(std::string_view url, const csp::RandomSource& random = csp::system_random()) {
  return assets::serve(*built_context().assets, built_context().config.security, url, random);
}

// Names are compared with exact case and the first match wins. An absent header gives nullopt,
// which keeps it apart from one with an empty value.
std::optional<std::string> header(const assets::Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

// The sources of one directive of a policy header.
std::vector<std::string> directive(const std::string& policy, const std::string& name) {
  // For the policy "default-src 'self'; img-src b" and the name img-src, the first piece is
  // skipped and the second yields {"b"}. A directive that is missing and one without sources both
  // give an empty list.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < policy.size()) {
    auto end = policy.find("; ", at);
    if (end == std::string::npos) end = policy.size();
    std::string piece = policy.substr(at, end - at);
    // The added space keeps script-src from also matching a longer name such as script-src-elem.
    if (piece.starts_with(name + " ")) {
      std::size_t p = name.size() + 1;
      while (p < piece.size()) {
        auto sp = piece.find(' ', p);
        if (sp == std::string::npos) sp = piece.size();
        out.push_back(piece.substr(p, sp - p));
        p = sp + 1;
      }
    }
    // After the last piece this lands beyond the end of the string, which ends the loop.
    at = end + 2;
  }
  return out;
}

std::string hash_source(std::string_view bytes) {
  // The raw digest bytes are encoded, not their hexadecimal form, as a policy source requires. 32
  // bytes become 44 base64 characters; the prefix of 7 and two quotes bring the source to 53, the
  // length checked further down.
  const auto d = support::crypto::sha256(bytes);
  return "'sha256-" + support::crypto::base64_encode({reinterpret_cast<const char*>(d.data()), d.size()}) + "'";
}

TEST(AssetScheme, ResolvesRequestPathsThroughTheFourCandidates) {
  struct Row {
    const char* url;
    const char* served;
    const char* type;
  };
  // A path that fits no asset still answers 200 with the index page, so missing.js arrives as
  // text/html. Index.html gets there the same way, since keys are case-sensitive, whereas
  // %69ndex.html is decoded to index.html and found directly.
  const Row rows[] = {
      {"orvella://localhost/", "/index.html", "text/html"},
      {"orvella://localhost", "/index.html", "text/html"},
      {"orvella://localhost/loading", "/loading.html", "text/html"},
      {"orvella://localhost/voice-orb", "/voice-orb.html", "text/html"},
      {"orvella://localhost/plugins-workspace/", "/plugins-workspace/index.html", "text/html"},
      {"orvella://localhost/plugins-workspace", "/plugins-workspace/index.html", "text/html"},
      {"orvella://localhost/workflow-workspace/missing", "/index.html", "text/html"},
      {"orvella://localhost/?workflow-window=L2hvbWUvYQ", "/index.html", "text/html"},
      {"orvella://localhost/?openDir=%2Fhome%2Fa", "/index.html", "text/html"},
      {"orvella://localhost/#noauto", "/index.html", "text/html"},
      {"orvella://localhost/%69ndex.html", "/index.html", "text/html"},
      {"orvella://localhost/Index.html", "/index.html", "text/html"},
      {"orvella://localhost/missing.js", "/index.html", "text/html"},
      {"orvella://localhost/assets/app-Hk2pL9wZ.js", "/assets/app-Hk2pL9wZ.js", "text/javascript"},
      {"orvella://localhost/assets/page-Tn7rQ2mB.mjs?v=1", "/assets/page-Tn7rQ2mB.mjs", "text/javascript"},
      {"orvella://localhost/assets/app-Qm3vT8xa.css", "/assets/app-Qm3vT8xa.css", "text/css"},
      {"orvella://localhost/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"orvella://localhost/%ff%fe", "/index.html", "text/html"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    const auto res = get(r.url);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.served_key, r.served);
    EXPECT_EQ(res.content_type, r.type);
    // Both sides are truth values, so a script or icon that carries the policy header fails just
    // as an HTML page without it does.
    EXPECT_EQ(header(res, "Content-Security-Policy").has_value(), std::string(r.type) == "text/html");
  }
}

TEST(AssetScheme, RequestPathIsCutDecodedAndStripped) {
  // Query and fragment are cut first, then the outer slashes go, which leaves "a/b".
  EXPECT_EQ(assets::request_path("orvella://localhost/a/b/?q#f"), "a/b");
  EXPECT_EQ(assets::request_path("orvella://localhost/%69ndex.html"), "index.html");
  // The byte ff is not valid UTF-8 and is replaced by the three bytes of U+FFFD, so decoding does
  // not fail.
  EXPECT_EQ(assets::request_path("orvella://localhost/x%ffy"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(assets::request_path("orvella://localhost//"), "");
}

TEST(AssetScheme, EveryHtmlResponseGetsTheBuildsHashesAndAFreshNonce) {
  const auto& store = *built_context().assets;
  // The outer value() is for a stream that could not be read, the inner one for a key that is not
  // in the store.
  const auto script = store.get("/assets/app-Hk2pL9wZ.js").value().value();
  const auto module = store.get("/assets/page-Tn7rQ2mB.mjs").value().value();
  // The lists are compared in order: the configured sources come first, then the hashes of the two
  // script assets.
  const std::vector<std::string> base_script = {"'self'", "'wasm-unsafe-eval'", "blob:", hash_source(script),
                                                hash_source(module)};

  const auto index = get("orvella://localhost/");
  const auto index_policy = header(index, "Content-Security-Policy").value();
  EXPECT_EQ(directive(index_policy, "script-src"), base_script);
  // The index page has no style placeholder, so no nonce is added here. That matters because
  // browsers ignore 'unsafe-inline' once a directive holds a nonce or a hash.
  EXPECT_EQ(directive(index_policy, "style-src"),
            (std::vector<std::string>{"'self'", "'unsafe-inline'", "https://cdn.jsdelivr.net"}));
  EXPECT_EQ(directive(index_policy, "frame-ancestors"), std::vector<std::string>{"'none'"});
  EXPECT_EQ(directive(index_policy, "media-src").back(), "https://account.orvella.app");

  const auto page = store.get("/voice-orb.html").value().value();
  // Eight is the length of "<script>". The hash has to cover exactly the text between the tags,
  // because that is what a browser hashes.
  const auto open = page.find("<script>") + 8;
  const auto inline_script = page.substr(open, page.find("</script>") - open);
  std::string first_nonce;
  // Two requests for the same page are needed to show that the nonce is drawn per response and not
  // kept.
  for (int round = 0; round < 2; ++round) {
    const auto orb = get("orvella://localhost/voice-orb");
    const auto policy = header(orb, "Content-Security-Policy").value();
    auto expected_script = base_script;
    // The page's inline script hash follows the hashes that the index page gets as well.
    expected_script.push_back(hash_source(inline_script));
    EXPECT_EQ(directive(policy, "script-src"), expected_script);
    const auto style = directive(policy, "style-src");
    ASSERT_EQ(style.size(), 4u);
    // The match refers into style[3] and does not own its text, so the vector has to outlive it.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(style[3], m, std::regex("'nonce-([0-9]+)'")));
    // The nonce in the body must equal the one in the header, or the browser would refuse the
    // style block.
    EXPECT_NE(orb.body.find("<style nonce=\"" + m[1].str() + "\">"), std::string::npos);
    EXPECT_EQ(orb.body.find(csp::style_nonce_placeholder), std::string::npos);
    if (round == 0)
      first_nonce = m[1];
    else
      EXPECT_NE(m[1].str(), first_nonce);
  }
}

TEST(AssetScheme, ANonceThatCannotBeDrawnFailsTheResponse) {
  // This source fails whatever number of bytes is asked for, which stands in for a system without
  // randomness.
  const csp::RandomSource broken = [](std::size_t) -> support::Result<std::string> {
    return support::fail("no entropy");
  };
  const auto orb = get("orvella://localhost/voice-orb.html", broken);
  EXPECT_EQ(orb.status, 500);
  EXPECT_EQ(orb.content_type, "text/plain");
  // The error body must not contain the page with its placeholder still unfilled.
  EXPECT_EQ(orb.body.find("__ORVELLA"), std::string::npos);
  // A page without placeholders needs no randomness.
  EXPECT_EQ(get("orvella://localhost/", broken).status, 200);
}

TEST(AssetStore, LooksUpEnumeratesAndSharesIdenticalStreams) {
  const auto& store = *built_context().assets;
  // A key without the leading slash is completed, so both spellings find the same asset.
  EXPECT_EQ(store.get("index.html").value(), store.get("/index.html").value());
  // The lookup itself succeeds and holds an empty optional; a missing asset is not an error.
  EXPECT_FALSE(store.get("/Index.html").value());
  EXPECT_EQ(assets::key_of("index.html"), "/index.html");
  // Keys are plain names: ".." is kept as it stands and not resolved like a file path.
  EXPECT_EQ(assets::key_of("/a/../b"), "/a/../b");

  const auto a = store.stream("/favicon.ico").value();
  const auto b = store.stream("/plugins-workspace/favicon.ico").value();
  const auto c = store.stream("/workflow-workspace/favicon.ico").value();
  // Equal addresses show that the three icons share one stored stream; comparing the bytes would
  // not prove that.
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.data(), c.data());

  const auto all = store.enumerate();
  EXPECT_EQ(all.size(), store.size());
  std::vector<std::string> html;
  for (const auto& e : all) {
    if (e.path.ends_with(".html")) html.emplace_back(e.path);
    // Getting each path also unpacks each asset once, so a stream that cannot be read would
    // surface here.
    EXPECT_NE(e.stream, store.get(e.path).value().value());  // packed, not the file
  }
  EXPECT_EQ(html.size(), 9u);
  // Two of the three hashes are those the index page has too; the third belongs to this page's
  // inline script.
  EXPECT_EQ(store.policy_hashes("/voice-orb.html").size(), 3u);
  EXPECT_EQ(store.policy_hashes("/index.html").size(), 2u);
  EXPECT_EQ(store.policy_hashes("/assets/app-Qm3vT8xa.css").size(), 2u);
  for (const auto& h : store.policy_hashes("/voice-orb.html")) {
    EXPECT_EQ(h.kind, csp::HashKind::script);
    EXPECT_EQ(h.source.size(), 53u);
  }
}

// The damage must lead to status 500. If it were treated as a missing asset, the request would
// fall back to the index page and answer 200.
TEST(AssetStore, ADamagedStreamIsAnErrorNotTheIndexPage) {
  const auto& store = *built_context().assets;
  const auto stream = store.stream("/assets/app-Hk2pL9wZ.js").value();
  // Copy the embedded blob and damage the script's stream inside the copy.
  const auto all = store.enumerate();
  // The store hands out views into its blob but not the blob itself, so its extent is worked out
  // from the lowest and highest address the entries touch.
  const char* lo = all.front().path.data();
  const char* hi = lo;
  for (const auto& e : all) {
    lo = std::min({lo, e.path.data(), e.stream.data()});
    hi = std::max({hi, e.path.data() + e.path.size(), e.stream.data() + e.stream.size()});
  }
  // The tables sit before the data; find the blob's start through its magic.
  const char* start = lo;
  while (std::memcmp(start, "OVASSET1", 8) != 0) --start;
  // The copy runs from the magic to the last byte used by an entry, so offsets measured from the
  // start stay valid in it.
  std::vector<std::byte> copy(reinterpret_cast<const std::byte*>(start), reinterpret_cast<const std::byte*>(hi));
  const auto offset = static_cast<std::size_t>(stream.data() - start);
  // Only the content is overwritten and the length stays, so the tables remain valid and the store
  // still opens. The damage shows only when the asset is read.
  for (std::size_t i = 0; i < stream.size(); ++i) copy[offset + i] = std::byte{0xff};
  auto damaged = assets::Store::from_blob(copy);
  ASSERT_TRUE(damaged) << damaged.error();

  // This is the failed outer result, unlike the empty optional that a missing key gives.
  EXPECT_FALSE(damaged->get("/assets/app-Hk2pL9wZ.js"));
  const auto r = assets::serve(*damaged, built_context().config.security, "orvella://localhost/assets/app-Hk2pL9wZ.js",
                               csp::system_random());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_NE(r.body.find("/assets/app-Hk2pL9wZ.js"), std::string::npos);
  // Other assets of the same store are still served.
  EXPECT_EQ(
      assets::serve(*damaged, built_context().config.security, "orvella://localhost/", csp::system_random()).status,
      200);
}

TEST(AssetStore, RejectsABlobWhoseTablesPointOutside) {
  std::vector<std::byte> tiny(72, std::byte{0});
  std::memcpy(tiny.data(), "OVASSET1", 8);
  tiny[8] = std::byte{1};  // one entry, with its table at offset 0 and zero-length data: out of range
  // 200 lies beyond the 72 bytes of the blob.
  tiny[16] = std::byte{200};
  EXPECT_FALSE(assets::Store::from_blob(tiny));
  std::memcpy(tiny.data(), "NOTASSET", 8);
  EXPECT_FALSE(assets::Store::from_blob(tiny));
}

TEST(ContentSecurityPolicy, NoncesAndHashesFollowTheDirectivesRules) {
  csp::SecuritySettings s;
  // The input holds an empty directive and img-src twice. The expected header drops the empty one,
  // keeps only the later img-src and lists the directives by name.
  s.csp = "default-src 'self'; script-src blob:;  img-src a; img-src b";
  std::uint64_t next = 0;
  // All bytes but the last are zero, so the nonces come out as 1, 2 and so on and the whole header
  // can be compared as text. The index n - 1 needs a request of at least one byte.
  const csp::RandomSource counting = [&](std::size_t n) -> support::Result<std::string> {
    std::string bytes(n, '\0');
    bytes[n - 1] = static_cast<char>(++next);
    return bytes;
  };
  // The same placeholder appears twice and each occurrence draws its own nonce, so both end up in
  // the header.
  const std::string page = std::string("<script nonce=\"") + std::string(csp::script_nonce_placeholder) +
                           "\"></script><script nonce=\"" + std::string(csp::script_nonce_placeholder) + "\"></script>";
  auto out = csp::serve_page(page, s, {{csp::HashKind::style, "'sha256-x'"}}, counting);
  ASSERT_TRUE(out) << out.error();
  // The policy sets no style-src, so the style hash creates one that starts with 'self';
  // script-src lacks 'self' and gains it along with the nonces.
  EXPECT_EQ(out->body, "<script nonce=\"1\"></script><script nonce=\"2\"></script>");
  EXPECT_EQ(*out->header,
            "default-src 'self'; img-src b; script-src blob: 'self' 'nonce-1' 'nonce-2'; style-src 'self' 'sha256-x'");
  // Additions forbidden to a directive leave it as configured and the placeholder in place.
  s.hash_permission.forbidden = {"script-src"};
  out = csp::serve_page(page, s, {}, counting);
  // Neither 'self' nor a nonce is added to the forbidden directive, and with no hashes passed this
  // time no style-src appears.
  EXPECT_EQ(*out->header, "default-src 'self'; img-src b; script-src blob:");
  s.csp.reset();
  // Without a configured policy the page is still served, but no header is made up for it.
  out = csp::serve_page("<p>", s, {}, counting);
  EXPECT_FALSE(out->header);
}

}  // namespace
