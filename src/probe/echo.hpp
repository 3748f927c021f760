// The ICMP echo layer under `ping`: exactly the operations the ICMP test
// relies on. One implementation per platform (echo_posix.cpp,
// echo_windows.cpp); tests hand `pingWith` a fake one.
#pragma once

#include "address/address.hpp"

#include <array>
#include <chrono>
#include <functional>

namespace echo {

struct Handle;  // the platform's own

// What one echo request came to.
enum class Outcome {
    reply,             // a success reply from the destination itself
    noReply,           // time-out, unreachable, a reply from elsewhere or not a success
    accessDenied,      // sending refused: no rights (Windows error 5)
    invalidParameter,  // sending refused (Windows error 87)
    notSupported,      // sending refused (Windows error 50)
    otherFailure,      // sending failed for any other reason
};

struct Layer {
    // An echo handle, or nullptr when none can be opened. Windows opens one
    // per ping; Linux and macOS hand every ping the process's one socket.
    Handle* (*open)();
    // One IPv4 echo request with `data` to `destination`, waiting at most `timeout`.
    Outcome (*send)(Handle* handle, Address destination, const std::array<unsigned char, 8>& data,
                    std::chrono::milliseconds timeout);
    // Gives the handle back (on Linux and macOS the socket stays open).
    void (*close)(Handle* handle);
    // Sends like `send` but returns at once; `done` gets the outcome later,
    // never inside the call. Null where the platform has no such thing
    // (Windows, whose helper blocks).
    void (*start)(Handle* handle, Address destination, const std::array<unsigned char, 8>& data,
                  std::chrono::milliseconds timeout, std::function<void(Outcome)> done) = nullptr;
};

// This platform's layer.
const Layer& native();

// The 8 bytes of every echo request: "QV1", 0, 4, 3, 2, 1.
inline constexpr std::array<unsigned char, 8> requestData{'Q', 'V', '1', 0x00, 0x04, 0x03, 0x02, 0x01};

}  // namespace echo
