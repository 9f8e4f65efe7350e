// The education edition's set-up at start.
#pragma once

namespace host {
class App;
}

namespace edu {

namespace session {
struct Config;
}

// The session's settings as this build ships them: the bundle identifier, the
// maker's account service and model gateway. A test (or a run against stand-in
// services) installs its own session::Config as managed state before set-up.
session::Config default_config();

// Removes the keys "licenseToken" and "gatewayToken" from the account store
// file and saves it (warnings when it cannot), then installs the education
// session's state (from the managed session::Config when one is there). Runs
// before the account store is loaded, so a token kept in that file is never
// used.
void setup(host::App& app);

}  // namespace edu
