// The stand-in account service as a small live service rather than a script:
// it knows a few students with user names and passwords, issues and checks
// account tokens, walks a student through new terms, runs the browser sign-in's
// start page and code exchange (with its PKCE check), registers new accounts,
// mails (pretends to mail) e-mail codes, and keeps the invitation graph. The
// program `account-stand-in` serves it; end-to-end tests install it on their
// own stand-in.
//
//   test_support::HttpsStandIn server;
//   test_support::LiveAccounts accounts(server, test_support::seeded_students());
//   ... sign in as "ada" with "ada-password-1" ...
//   server.received("/api/auth/sign-in/username")  // every request stays recorded
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/config/service_origins.hpp"
#include "tests/harness/https_stand_in.hpp"

namespace test_support {

struct LiveStudent {
  std::string id;
  std::string username;
  std::string email;
  std::optional<std::string> password;  // none: signs in through the browser only
  bool terms_accepted = true;           // false: the next credential asks for the current terms
  std::optional<std::string> browser_provider;  // "google" or "github": the browser sign-in lands here
};

// Three students: "ada" (password "ada-password-1"), "grace" (password
// "grace-password-1", has not accepted the current terms yet) and "alan" (no
// password; signs in through the browser with GitHub or Google).
std::vector<LiveStudent> seeded_students();

// The e-mail code that every e-mail-code request "sends".
inline constexpr const char* kLiveEmailCode = "123456";
// The terms version that the service asks students to accept.
inline constexpr const char* kLiveTermsVersion = "2026-09";

class LiveAccounts {
 public:
  // Installs the service's paths on `server`; they keep the service's data
  // alive. Credentials name the model gateway at `gateway_origin` (the
  // application's built-in one unless a test configures another).
  LiveAccounts(HttpsStandIn& server, std::vector<LiveStudent> students,
               std::string gateway_origin = std::string(service_origins::model_gateway_origin));

  // Called with every request after it is answered (the program keeps a record file).
  void on_request(std::function<void(const ReceivedRequest&, int status)> observer);

  // The student a token was issued to, if the token is live.
  std::optional<LiveStudent> holder(const std::string& token) const;

 struct Data;

 private:
  std::shared_ptr<Data> data_;
};

}  // namespace test_support
