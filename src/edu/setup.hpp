// The education edition's set-up at start.
#pragma once

namespace host {
class App;
}

namespace edu {

// Removes the keys "licenseToken" and "gatewayToken" from the account store
// file and saves it (warnings when it cannot), then installs the education
// session's state. Runs before the account store is loaded, so a token kept
// in that file is never used.
void setup(host::App& app);

}  // namespace edu
