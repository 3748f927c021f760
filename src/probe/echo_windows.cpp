// The echo layer on Windows (ping_windows): the ICMP helper
// functions of iphlpapi.dll, loaded from the system directory at the first
// ping. The function types are declared here, after the documented
// signatures, so no ICMP header is needed.
#include "probe/echo.hpp"

#include "platform/system_library.hpp"

#include <windows.h>

#include <cstring>
#include <new>

namespace echo {

struct Handle {
    HANDLE icmp;
};

namespace {

using IcmpCreateFileFn = HANDLE(WINAPI*)();
// (handle, destination in network order, request data, its size, IP
// options or null, reply buffer, its size, time-out in ms) -> replies stored
using IcmpSendEchoFn = DWORD(WINAPI*)(HANDLE, ULONG, LPVOID, WORD, LPVOID, LPVOID, DWORD, DWORD);
using IcmpCloseHandleFn = BOOL(WINAPI*)(HANDLE);

constexpr DWORD replyBufferSize = 128;
constexpr ULONG ipSuccess = 0;
constexpr DWORD errorAccessDenied = 5;
constexpr DWORD errorNotSupported = 50;
constexpr DWORD errorInvalidParameter = 87;

struct Functions {
    IcmpCreateFileFn create = nullptr;
    IcmpSendEchoFn send = nullptr;
    IcmpCloseHandleFn close = nullptr;
};

// Loaded once, thread-safely, at the first ping; kept for the process.
const Functions& functions() {
    static const Functions loaded = [] {
        Functions f;
        f.create = platform::systemFunction<IcmpCreateFileFn>(L"iphlpapi.dll", "IcmpCreateFile");
        f.send = platform::systemFunction<IcmpSendEchoFn>(L"iphlpapi.dll", "IcmpSendEcho");
        f.close = platform::systemFunction<IcmpCloseHandleFn>(L"iphlpapi.dll", "IcmpCloseHandle");
        return f;
    }();
    return loaded;
}

Handle* open() {
    const Functions& f = functions();
    // Without the library or its functions there is no handle to be had.
    if (!f.create || !f.send || !f.close) return nullptr;
    HANDLE icmp = f.create();
    if (icmp == nullptr || icmp == INVALID_HANDLE_VALUE) return nullptr;
    Handle* handle = new (std::nothrow) Handle{icmp};
    if (!handle) f.close(icmp);  // no way to hand it on: closed here
    return handle;
}

Outcome send(Handle* h, Address destination, const std::array<unsigned char, 8>& data,
             std::chrono::milliseconds timeout) {
    // The address laid out first octet first: network order.
    const unsigned char octets[4] = {
        static_cast<unsigned char>(destination >> 24), static_cast<unsigned char>(destination >> 16),
        static_cast<unsigned char>(destination >> 8), static_cast<unsigned char>(destination)};
    ULONG to;
    std::memcpy(&to, octets, sizeof to);

    unsigned char request[8];
    std::memcpy(request, data.data(), sizeof request);
    alignas(8) unsigned char reply[replyBufferSize] = {};

    DWORD replies = functions().send(h->icmp, to, request, sizeof request, nullptr, reply, replyBufferSize,
                                     static_cast<DWORD>(timeout.count()));
    const DWORD error = GetLastError();  // at once, on the same thread
    if (replies > 0) {
        // The first reply opens with the replying address and its status.
        ULONG status;
        std::memcpy(&status, reply + 4, sizeof status);
        return std::memcmp(reply, octets, 4) == 0 && status == ipSuccess ? Outcome::reply : Outcome::noReply;
    }
    switch (error) {
        case errorAccessDenied:
            return Outcome::accessDenied;
        case errorInvalidParameter:
            return Outcome::invalidParameter;
        case errorNotSupported:
            return Outcome::notSupported;
        default:
            return Outcome::otherFailure;  // time-out, unreachable, anything else
    }
}

void close(Handle* h) {
    if (!h) return;
    functions().close(h->icmp);
    delete h;
}

const Layer layer{open, send, close};

}  // namespace

const Layer& native() { return layer; }

}  // namespace echo
