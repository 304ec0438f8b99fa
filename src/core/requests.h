#pragma once

// The server requests: account, places, place choice, referrals, claims, emergency access,
// the latest version and device registration. Each is one stream to a reserved "mirvak:"
// destination: the body is written, the sending side ended, and the answer read to its end
// under a size and a time limit. The operations are Engine's (engine.h); this header holds
// the parts that need no loop: limits, the registration body and answer, and the errors
// that refusals become.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace mirvak::session {
struct ResetError;
}

namespace mirvak::core {

// Reserved destinations.
inline constexpr std::string_view kDestVersion = "mirvak:version";
inline constexpr std::string_view kDestAccount = "mirvak:account";
inline constexpr std::string_view kDestPlace = "mirvak:place";
inline constexpr std::string_view kDestReferrals = "mirvak:referrals";
inline constexpr std::string_view kDestClaim = "mirvak:claim";
inline constexpr std::string_view kDestEmergency = "mirvak:emergency";
inline constexpr std::string_view kDestRegister = "mirvak:register";

// Answer limits: a longer answer is cut there without an error.
inline constexpr std::size_t kAnswerLimitSmall = 4096;    // version, account, emergency
inline constexpr std::size_t kAnswerLimitLarge = 65536;   // places, referrals, claim, place
inline constexpr std::size_t kAnswerLimitRegister = 5800;

// The fixed errors of refused registration and emergency requests.
inline const base::Error kNoVolume = base::Error::New("no volume");
inline const base::Error kExpired = base::Error::New("expired");
inline const base::Error kLoggedOut = base::Error::New("logged out");
inline const base::Error kEmergencyUsed = base::Error::New("emergency used");
inline const base::Error kOldKey = base::Error::New("old key");
// The identity of every DevicesFull error.
inline const base::Error kDevicesFull = base::Error::New("devices full");

// One registered device, as the server lists it.
struct Device {
  std::string Key;       // "key"
  std::string Model;     // "model"
  std::string Platform;  // "platform"
  std::int64_t Last = 0;  // "last": last use, as the server reports it
};

// The account already has as many devices as it may. The helper hands the devices to the
// app, which can register again naming one of them to replace.
struct DevicesFull {
  std::vector<Device> Devices;  // "devices"
  std::string JSON;             // the raw answer
};

// Reads a registration answer that begins with "{" into a DevicesFull (member names
// matched without regard to case); the JSON error when it does not parse.
base::Result<DevicesFull> ParseDevicesFull(std::string_view answer);

// The error a refused registration or emergency request becomes: a reset with code 5 to 9
// (whichever side reset) gives kNoVolume, kExpired, kLoggedOut, kEmergencyUsed or kOldKey;
// anything else is err itself.
base::Error registerError(const base::Error& err, const std::optional<session::ResetError>& reset);

// The registration body for a register request text ("subscription:secret"): a JSON object
// {"sub","secret","model","platform","choose":true,"replace"} when model or platform is set,
// else the request text itself.
std::string RegisterBody(std::string_view request, std::string_view model,
                         std::string_view platform, std::string_view replace);

}  // namespace mirvak::core
