// URLs as the web reads them, and the origin rule for configured services.
//
// `Url::parse` follows the WHATWG URL reading for the special schemes (http,
// https, ws, wss, ftp, file): surrounding C0 controls and blanks are dropped,
// tabs and line breaks removed, scheme and host lower-cased, international
// host names turned into their ASCII form, IPv4 numbers in any of their forms
// and bracketed IPv6 addresses recognised, the scheme's default port dropped,
// dot segments resolved and the characters that need it percent-encoded. Other
// schemes keep their text after ":" as an opaque path and have an opaque origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace edu_gateway {

class Url {
 public:
  enum class HostKind { none, domain, ipv4, ipv6, opaque };

  // An absolute URL, or nothing when the text is not one.
  static std::optional<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host: a lower-case ASCII domain, a dotted IPv4 address, or an
  // IPv6 address in brackets; empty when there is none.
  const std::string& host() const { return host_; }
  HostKind host_kind() const { return host_kind_; }
  // The port when one was written and differs from the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port in use: the written one or the scheme's default.
  std::optional<std::uint16_t> effective_port() const;
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool special() const;

  // The URL serialised again (WHATWG serialisation).
  std::string serialize() const;
  // The ASCII serialisation of the origin; nothing for an opaque origin.
  std::optional<std::string> origin() const;

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  HostKind host_kind_ = HostKind::none;
  std::optional<std::uint16_t> port_;
  bool has_authority_ = false;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// An origin as same-origin checks compare it: scheme and host in lower case,
// and the port as written, empty when it is the scheme's default (80 for http
// and ws, 443 for https and wss, 21 for ftp). Two origins are the same when all
// three parts are equal.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  bool operator==(const Origin&) const = default;
  // scheme "://" host, and ":" port when there is one.
  std::string serialize() const;
};

// The two readings of a URL's origin. They share the tuple and the default
// ports; they differ in how the text is read:
// - `web_origin` takes a URL read the web's way (`Url::parse`: blanks and
//   controls dropped, host decoded, international names and IPv4 number forms
//   normalised, the port read as a number). Only http, https, ws, wss and ftp
//   URLs have one; the origin of every other URL is opaque (none).
// - `written_origin` reads the text as a generic URI, nothing dropped,
//   decoded or normalised but the case of scheme and host: "%6Cocalhost",
//   "127.1" and a port "080" stay as written, text that is not a URI has none,
//   and every scheme has one (for example the asset scheme's "orvella://localhost",
//   whose host counts; a URI without a host has an empty one). The application's
//   access check reads its callers' page addresses this way.
std::optional<Origin> web_origin(const Url& url);
std::optional<Origin> written_origin(std::string_view url);

// Whether the URL is a bare https origin: scheme "https", a domain name as host,
// no user name or password, no query and no fragment (not even empty ones), and
// a path that is empty or "/". Any port.
bool allowed_origin(const Url& url);

// The origin's ASCII serialisation: scheme "://" host, and ":" port when the
// port is not the scheme's default; no trailing slash. Empty for an opaque origin.
std::string origin(const Url& url);

}  // namespace edu_gateway
