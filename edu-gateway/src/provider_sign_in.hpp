// Why a coding-plan sign-in run by the local service failed, as one "EDU_"
// code the front end can explain. The local service reports the failure as an
// error document whose message is the vendor sign-in's own failure text.
#pragma once

#include <string_view>

#include "edu-gateway/src/error.hpp"

namespace edu_gateway::provider_sign_in {

using error::EduError;

// Largest error body that is read.
inline constexpr std::size_t max_body = 16 * 1024;

// The code of the local service's error body; "EDU_OAUTH_FAILED" for anything
// not recognised.
EduError classify(std::string_view body);

}  // namespace edu_gateway::provider_sign_in
