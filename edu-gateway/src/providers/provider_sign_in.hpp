// Why a coding-plan sign-in run by the local service failed, as one "EDU_"
// code the front end can explain. The local service reports the failure as an
// error document whose message is the vendor sign-in's own failure text.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "edu-gateway/src/error.hpp"
#include "support/net/http_client.hpp"

namespace edu_gateway::provider_sign_in {

using error::EduError;

// Largest error body that is read.
inline constexpr std::size_t max_body = 16 * 1024;

// The code of the local service's error body; "EDU_OAUTH_FAILED" for anything
// not recognised.
EduError classify(std::string_view body);

// A sign-in request that got no answer: "EDU_OAUTH_TIMEOUT" for a time-out,
// else "EDU_NETWORK".
EduError transport(const support::http::Error& error);

// An answer whose status is not 2xx: its body, read within `limit` and 16 KiB,
// classified; "EDU_OAUTH_FAILED" when it cannot be read so. The answer is
// consumed.
boost::asio::awaitable<EduError> rejected(std::unique_ptr<support::http::Stream> answer,
                                          std::chrono::milliseconds limit = std::chrono::seconds{2});

}  // namespace edu_gateway::provider_sign_in
