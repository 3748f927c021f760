// Windows start-up details: APPDATA, rundll32, a UTF-8 console.
#include "platform.hpp"

#include <windows.h>

#include <string>

namespace platform {

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

Result<std::filesystem::path> userConfigDir() {
    const wchar_t* appData = _wgetenv(L"APPDATA");
    if (!appData || !*appData) return Error{"%AppData% is not defined"};
    return std::filesystem::path(appData);
}

void openBrowser(const std::string& url) {
    // rundll32 from the system folder, never whatever a search path finds first.
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    std::wstring program = std::wstring(system) + L"\\rundll32.exe";
    std::wstring commandLine = L"\"" + program + L"\" url.dll,FileProtocolHandler " + widen(url);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

void prepareConsole() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

std::string displayPath(const std::filesystem::path& path) { return narrow(path.wstring()); }

std::filesystem::path pathFromUtf8(const std::string& text) { return std::filesystem::path(widen(text)); }

}  // namespace platform
