// The application's identity and host configuration, fixed at build time.
#pragma once

namespace orlinde::app_identity {

inline constexpr const char* kProductName = "Orlinde";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kIdentifier = "com.brackwell.orlinde";
inline constexpr const char* kDescription = "Orlinde - AI Desktop Assistant";
inline constexpr const char* kAuthors = "Brackwell";

// The maker's update server does not exist yet; this placeholder host keeps
// the configuration in one place.
inline constexpr const char* kUpdateEndpoint = "https://updates.orlinde.example/updates/update.json";
// Empty until a release key exists: no update passes verification before then.
inline constexpr const char* kUpdatePublicKey = "";

// Download sites of the tool installers.
inline constexpr const char* kPythonDistributionSite = "https://www.python.org";
inline constexpr const char* kNodeDistributionSite = "https://nodejs.org";

}  // namespace orlinde::app_identity
