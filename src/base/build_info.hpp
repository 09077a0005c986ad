// Facts fixed when the program is built. The values live in a source the build writes
// (build_info.cpp), so a new commit recompiles that one small file and nothing that includes this.
#pragma once

namespace orvi::build {

extern const char* const kVersion;
extern const char* const kBuildDate;
// The value part of this marker names the distribution channel.
extern const char* const kDistributionChannelMarker;

// The update host and the updater's public key (a base64 minisign key file); settings of the
// build. Without a key no update verifies.
extern const char* const kUpdateHost;
extern const char* const kUpdatePublicKey;

// Whether the front end may take the service address from the settings (a test build's option).
extern const bool kServiceOverride;

}  // namespace orvi::build
