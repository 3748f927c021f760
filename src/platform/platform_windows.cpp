// Windows start-up details: APPDATA, rundll32, a UTF-8 console whose lines
// end in a line feed alone.
#include "platform.hpp"
#include "system_library.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <string>

namespace platform {

void* systemProcedure(const wchar_t* library, const char* name) {
    // A DLL already loaded only gains a reference: callers look up once.
    HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
}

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

std::filesystem::path programFolder() {
    // Grown until the name fits: a long path can exceed MAX_PATH.
    std::wstring name(MAX_PATH, L'\0');
    while (true) {
        DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return {};
        if (length < name.size()) {
            name.resize(length);
            return std::filesystem::path(name).parent_path();
        }
        name.resize(name.size() * 2);
    }
}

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
    // In text mode the C runtime turns every line feed written to a pipe or
    // a file into CR LF; the lines are meant to end in a line feed alone.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void writeText(std::FILE* stream, std::string_view text) {
    std::fflush(stream);
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        // A console gets UTF-16: the C runtime would hand it the UTF-8 bytes
        // one at a time, each read as a character of the ANSI code page.
        std::wstring wide = widen(std::string(text));
        for (const wchar_t* rest = wide.data(); rest != wide.data() + wide.size();) {
            DWORD left = static_cast<DWORD>(wide.data() + wide.size() - rest), written = 0;
            if (!WriteConsoleW(handle, rest, left, &written, nullptr) || written == 0) break;
            rest += written;
        }
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stream);  // a pipe or a file: the bytes as they are
    std::fflush(stream);
}

std::string displayPath(const std::filesystem::path& path) { return narrow(path.wstring()); }

std::filesystem::path pathFromUtf8(const std::string& text) { return std::filesystem::path(widen(text)); }

}  // namespace platform
